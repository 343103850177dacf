// The plot (uPlot): BOOLs as logic lanes in one chart, the other values in a
// second with an axis per reading (decimal, hex, duration), both on the PLC's
// time in seconds. Live it follows the last PLOT_SECONDS; pause or a dragged
// range freezes a copy of the kept samples, so what is shown (and downloaded)
// stays put while new samples arrive. The two charts share cursor and range.
'use strict';

const PLOT_SECONDS = 10;
const LANE_HIGH = 0.7;        // lane i runs from i (FALSE) to i + LANE_HIGH (TRUE)
const LANE_PX = 24;
const BUSY_PX = 3;            // edges closer than this (in CSS px) draw as a band
const AXIS_PX = { left: 84, phoneLeft: 64, char: 8.5, gap: 16 };
const BIT_STRING_BYTES = { BYTE: 1, WORD: 2, DWORD: 4, LWORD: 8 };
const COLOURS = ['#2563eb', '#dc2626', '#16a34a', '#9333ea', '#ea580c', '#0891b2', '#be185d', '#4d7c0f'];

const plot = {
  charts: null,   // {logic, number, lanes, numbers}
  frozen: null,   // null while live, else {min, max, samples}
  shown: [],      // the samples on screen
};

// A name cut to fit `px`, keeping its end (where names differ).
function fitName(text, px) {
  const n = Math.max(3, Math.floor((px - AXIS_PX.gap) / AXIS_PX.char));
  return text.length > n ? '…' + text.slice(text.length - n + 1) : text;
}
const laneLevel = (y, lane) => (y > lane + LANE_HIGH / 2 ? 1 : 0);
const secondsText = (s) => (s === null || s === undefined ? '' : s.toFixed(3) + ' s');

// One BOOL lane's path: steps, except that a run of edges closer together
// than BUSY_PX becomes a band between the two levels (with its top and
// bottom lines), so a signal toggling every cycle reads as busy, not TRUE.
function lanePaths(lane) {
  return (u, si, i0, i1) => {
    const xs = u.data[0], ys = u.data[si];
    const busy = BUSY_PX * uPlot.pxRatio;
    const levelY = [u.valToPos(lane, 'lanes', true), u.valToPos(lane + LANE_HIGH, 'lanes', true)];
    const stroke = new Path2D(), fill = new Path2D();
    let i = i0;
    while (i <= i1) {
      while (i <= i1 && ys[i] == null) i++;
      if (i > i1) break;
      // A run without gaps: its edges, then steps and bands along them.
      const edges = [];
      let level = laneLevel(ys[i], lane);
      const startX = u.valToPos(xs[i], 'x', true), startLevel = level;
      let endX = startX;
      for (; i <= i1 && ys[i] != null; i++) {
        const l = laneLevel(ys[i], lane);
        endX = u.valToPos(xs[i], 'x', true);
        if (l !== level) edges.push({ x: endX, level: (level = l) });
      }
      drawLane(stroke, fill, levelY, startX, startLevel, edges, endX, busy);
    }
    return { stroke, fill };
  };
}

function drawLane(stroke, fill, levelY, x, level, edges, endX, busy) {
  stroke.moveTo(x, levelY[level]);
  for (let k = 0; k < edges.length;) {
    let m = k;
    while (m + 1 < edges.length && edges[m + 1].x - edges[m].x < busy) m++;
    const from = edges[k].x, to = edges[m].x;
    stroke.lineTo(from, levelY[level]);
    if (m === k) {
      stroke.lineTo(from, levelY[edges[k].level]);
    } else {
      stroke.lineTo(from, levelY[1 - level]);
      stroke.moveTo(from, levelY[0]); stroke.lineTo(to, levelY[0]);
      stroke.moveTo(from, levelY[1]); stroke.lineTo(to, levelY[1]);
      stroke.moveTo(to, levelY[edges[m].level]);
      fill.rect(from, levelY[1], to - from, levelY[0] - levelY[1]);
    }
    level = edges[m].level;
    k = m + 1;
  }
  stroke.lineTo(endX, levelY[level]);
}

// Hex ticks fall on powers of two.
function hexSplits(u, axis, min, max) {
  const step = Math.max(1, 2 ** Math.ceil(Math.log2(Math.max(max - min, 1) / 4)));
  const splits = [];
  for (let v = Math.ceil(min / step) * step; v <= max; v += step) splits.push(v);
  return splits;
}

const AXIS_TEXT = {
  number: (v) => String(+v.toPrecision(6)),
  hex: (v) => (v < 0 ? '' : hexText(v)),
  time: durationText,
};

function chartOptions(width, height, series, axes, padRight) {
  return {
    width, height, series, axes,
    padding: [8, padRight, 0, 0],
    scales: { x: { time: false } },
    legend: { live: true },
    cursor: {
      sync: { key: 'plc-plot' },
      drag: { x: true, y: false, setScale: false },
      bind: { dblclick: () => () => goLive() },
      points: { show: false },
    },
    hooks: { setSelect: [zoomToSelection] },
  };
}

// Fresh for each chart: uPlot keeps its state in the option objects.
const xSeries = () => ({ label: 'time', value: (u, v) => secondsText(v) });
const xAxis = () => ({ values: (u, splits) => splits.map((s) => +s.toFixed(3) + ' s') });

function makeLogicChart(box, lanes, width, left, padRight) {
  const series = [xSeries(), ...lanes.map((w, i) => ({
    label: w.name, scale: 'lanes', stroke: COLOURS[i % COLOURS.length], fill: COLOURS[i % COLOURS.length] + '40',
    width: 1.5, paths: lanePaths(i), points: { show: false },
    value: (u, y) => (y == null ? '–' : plotText(w, laneLevel(y, i))),
  }))];
  const axes = [xAxis(), {
    scale: 'lanes', size: left, grid: { show: false },
    splits: () => lanes.map((_, i) => i + LANE_HIGH / 2),
    values: (u, splits) => splits.map((s) => fitName(lanes[Math.round(s - LANE_HIGH / 2)].name, left)),
  }];
  const options = chartOptions(width, lanes.length * LANE_PX + 50, series, axes, padRight);
  options.scales.lanes = { range: () => [-0.3, lanes.length] };
  return new uPlot(options, [[], ...lanes.map(() => [])], box);
}

// The number chart's axes: the first scale in use on the left, the others
// on the right, each as wide as its longest label can be.
function numberAxes(numbers, left) {
  const used = ['number', 'hex', 'time'].filter((s) => numbers.some((w) => plotScale(w) === s));
  const hexBytes = Math.max(0, ...numbers.filter((w) => plotScale(w) === 'hex').map((w) => BIT_STRING_BYTES[w.type]));
  const chars = { number: 8, hex: 3 + 2 * hexBytes, time: 8 };
  return used.map((scale, k) => ({
    scale, side: k === 0 ? 3 : 1, grid: { show: k === 0 },
    size: k === 0 ? left : chars[scale] * AXIS_PX.char + AXIS_PX.gap,
    splits: scale === 'hex' ? hexSplits : undefined,
    values: (u, splits) => splits.map(AXIS_TEXT[scale]),
  }));
}

// A hex axis stays within the bit strings' range.
function hexRange(numbers) {
  const top = Math.max(...numbers.filter((w) => plotScale(w) === 'hex').map((w) => 2 ** (8 * BIT_STRING_BYTES[w.type]) - 1));
  return (u, min, max) => {
    const [low, high] = uPlot.rangeNum(min, max, 0.1, true);
    return [Math.max(0, low), Math.min(top, high)];
  };
}

function makeNumberChart(box, numbers, width, left) {
  const series = [xSeries(), ...numbers.map((w, i) => ({
    label: w.name, scale: plotScale(w), stroke: COLOURS[(i + 3) % COLOURS.length], width: 1.5,
    paths: uPlot.paths.stepped({ align: 1 }), points: { show: false }, value: (u, v) => plotText(w, v),
  }))];
  const options = chartOptions(width, 200, series, [xAxis(), ...numberAxes(numbers, left)], 0);
  if (numbers.some((w) => plotScale(w) === 'hex')) options.scales.hex = { range: hexRange(numbers) };
  return new uPlot(options, [[], ...numbers.map(() => [])], box);
}

function makePlot(watched) {
  if (typeof uPlot === 'undefined') return;
  if (plot.charts) { plot.charts.logic?.destroy(); plot.charts.number?.destroy(); }
  const lanes = watched.filter((w) => plotScale(w) === 'lanes');
  const numbers = watched.filter((w) => plotScale(w) && plotScale(w) !== 'lanes');
  const width = $('plot-panel').clientWidth - 24;
  const left = width < 500 ? AXIS_PX.phoneLeft : AXIS_PX.left;
  const rightPx = numberAxes(numbers, left).slice(1).reduce((sum, axis) => sum + axis.size, 0);
  plot.charts = {
    lanes, numbers,
    logic: lanes.length ? makeLogicChart($('logic-box'), lanes, width, left, rightPx) : null,
    number: numbers.length ? makeNumberChart($('number-box'), numbers, width, left) : null,
  };
  $('logic-box').hidden = !lanes.length;
  $('number-box').hidden = !numbers.length;
  drawPlot();
}

function resizePlot() {
  const c = plot.charts;
  if (!c) return;
  const width = $('plot-panel').clientWidth - 24;
  for (const chart of [c.logic, c.number]) if (chart && chart.width !== width) chart.setSize({ width, height: chart.height });
}

function drawPlot() {
  const c = plot.charts;
  if (!c) return;
  const live = !plot.frozen;
  const samples = live ? kept.samples : plot.frozen.samples;
  const newest = samples.length ? samples[samples.length - 1].time : 0;
  const from = live ? Math.max(0, newest - PLOT_SECONDS) : plot.frozen.min;
  const to = live ? Math.max(newest, PLOT_SECONDS) : plot.frozen.max;
  plot.shown = samples.slice(sampleIndex(samples, from), sampleIndex(samples, to + 1e-9));
  const xs = plot.shown.map((s) => s.time);
  const column = (w, map) => plot.shown.map((s) => { const v = s.raw[w.name]; return v == null ? null : map(v); });
  if (c.logic) c.logic.setData([xs, ...c.lanes.map((w, i) => column(w, (v) => i + LANE_HIGH * v))]);
  if (c.number) c.number.setData([xs, ...c.numbers.map((w) => column(w, (v) => v))]);
  for (const chart of [c.logic, c.number]) if (chart) chart.setScale('x', { min: from, max: to });
  $('plot-range').textContent = `${from.toFixed(1)}–${to.toFixed(1)} s${live ? '' : ' (paused)'}`;
  $('plot-pause').textContent = live ? 'pause' : 'live';
}

function freezePlot(min, max) {
  const samples = plot.frozen ? plot.frozen.samples : kept.samples.slice();
  plot.frozen = { min, max, samples };
  drawPlot();
}

function goLive() {
  plot.frozen = null;
  drawPlot();
}

function pauseOrGoLive() {
  if (plot.frozen) { goLive(); return; }
  const newest = lastSample();
  const to = newest ? Math.max(newest.time, PLOT_SECONDS) : PLOT_SECONDS;
  freezePlot(to - PLOT_SECONDS, to);
}

function zoomToSelection(u) {
  const { left, width } = u.select;
  if (width < 3) return;
  const min = u.posToVal(left, 'x'), max = u.posToVal(left + width, 'x');
  u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
  freezePlot(min, max);
}

function downloadShown() {
  const c = plot.charts;
  if (!c) return;
  const blob = new Blob([samplesCsv(plot.shown, [...c.lanes, ...c.numbers])], { type: 'text/csv' });
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = 'plc-plot.csv';
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 1000);
}
