// The kept history of the watched values: one sample per cycle, oldest
// first, each {tick, time, raw: {name: number or null}}. The stream appends;
// /api/trace.csv fills what the stream has not seen (before login, while the
// stream reopened for a new watch list, while the server was away). Ticks
// identify cycles, so both sources merge into one sample per tick.
'use strict';

const KEPT_SECONDS = 60;
const KEPT_SAMPLES = 20000;

const kept = { samples: [] };

const lastSample = () => kept.samples[kept.samples.length - 1] || null;

function clearSamples() { kept.samples = []; }

function trimSamples() {
  const s = kept.samples;
  if (!s.length) return;
  const from = s[s.length - 1].time - KEPT_SECONDS;
  let drop = Math.max(0, s.length - KEPT_SAMPLES);
  while (drop < s.length && s[drop].time < from) drop++;
  if (drop) kept.samples = s.slice(drop);
}

function addSample(sample) {
  const last = lastSample();
  if (last && sample.tick <= last.tick) { mergeSamples([sample]); return; }
  kept.samples.push(sample);
  if (kept.samples.length % 256 === 0) trimSamples();
}

// Merges samples sorted by tick; a value already kept is not replaced.
function mergeSamples(rows) {
  const a = kept.samples, out = [];
  let i = 0, j = 0;
  while (i < a.length || j < rows.length) {
    if (j >= rows.length || (i < a.length && a[i].tick < rows[j].tick)) out.push(a[i++]);
    else if (i >= a.length || rows[j].tick < a[i].tick) out.push(rows[j++]);
    else {
      const raw = a[i].raw;
      for (const [name, value] of Object.entries(rows[j++].raw)) if (raw[name] == null) raw[name] = value;
      out.push(a[i++]);
    }
  }
  kept.samples = out;
  trimSamples();
}

// /api/trace.csv: "tick,time_s,NAME,..." then plain numbers.
function parseTraceCsv(text) {
  const lines = text.split('\n').filter((l) => l.length);
  if (!lines.length) return [];
  const names = lines[0].split(',').slice(2);
  return lines.slice(1).map((line) => {
    const cells = line.split(',');
    const raw = {};
    names.forEach((name, k) => { const c = cells[k + 2]; raw[name] = c === undefined || c === '' ? null : Number(c); });
    return { tick: Number(cells[0]), time: Number(cells[1]), raw };
  });
}

// Samples as CSV in the form /api/trace.csv has, for the given rows.
function samplesCsv(samples, watches) {
  const cell = (v) => (v === null || v === undefined ? '' : String(v));
  const lines = [['tick', 'time_s', ...watches.map((w) => w.name)].join(',')];
  for (const s of samples) lines.push([s.tick, s.time, ...watches.map((w) => cell(s.raw[w.name]))].join(','));
  return lines.join('\n') + '\n';
}

// Index of the first sample at or after `time`.
function sampleIndex(samples, time) {
  let low = 0, high = samples.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (samples[mid].time < time) low = mid + 1; else high = mid;
  }
  return low;
}
