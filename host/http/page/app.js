// The web view: log in once per tab, then watch, force, plot and read the
// log through the API. The token lives in this tab's session storage only;
// the watch list and each row's number format in the browser's storage.
'use strict';

const REQUEST_MS = 2500;        // a poll that takes longer counts as the server gone
const CHANGE_MS = 6000;         // a force waits until a trace shows it
const WATCHES_KEY = 'plc-watches';
const LEVELS = ['error', 'warning', 'info', 'debug'];
const $ = (id) => document.getElementById(id);

const view = {
  token: sessionStorage.getItem('plc-token') || '',
  variables: [],
  shortNames: new Map(),  // path -> shortest unique name
  watched: [],            // {name, path, type, format}
  latest: null,           // the newest stream event
  forced: [],             // {name, path, value} from /api/status
  uptime: null,
  online: true,
  stream: null,           // AbortController of the stream open or opening; null once it failed
  timers: [],
  dirty: false,
};

class Unauthorized extends Error {}
class Offline extends Error {}

async function api(path, options = {}) {
  const headers = { Authorization: 'Bearer ' + view.token, ...(options.headers || {}) };
  const signal = AbortSignal.timeout(options.method === 'POST' ? CHANGE_MS : REQUEST_MS);
  let response;
  try {
    response = await fetch(path, { ...options, headers, cache: 'no-store', signal });
  } catch (e) {
    throw new Offline('the PLC host does not answer');
  }
  if (response.status === 401) throw new Unauthorized('the token was refused');
  if (response.status === 429) throw new Error('too many failed attempts from here; wait a minute');
  const type = response.headers.get('content-type') || '';
  const body = type.startsWith('application/json') ? await response.json() : await response.text();
  if (!response.ok) throw new Error(body && body.error ? body.error : `${response.status} ${response.statusText}`);
  return body;
}

function post(path, body) {
  return api(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
}

function setStatus(text) { $('status').textContent = text; }

// Login

async function logIn(token) {
  view.token = token;
  try {
    await api('/api/status');
  } catch (e) {
    view.token = '';
    sessionStorage.removeItem('plc-token');
    $('login-error').textContent = e.message;
    return;
  }
  sessionStorage.setItem('plc-token', token);
  $('login').hidden = true;
  $('view').hidden = false;
  $('login-error').textContent = '';
  start();
}

function logOut(message) {
  if (view.stream) view.stream.abort();
  view.stream = null;
  view.timers.forEach(clearInterval);
  view.timers = [];
  sessionStorage.removeItem('plc-token');
  view.token = '';
  $('view').hidden = true;
  $('login').hidden = false;
  $('login-error').textContent = message;
  $('forced-count').hidden = true;
  setStatus('not connected');
}

// Every API failure ends here: a refused token asks for a new one, a server
// that does not answer shows the page offline.
function failed(e) {
  if (e instanceof Unauthorized) logOut(e.message);
  else if (e instanceof Offline) setOnline(false);
  else setStatus(e.message);
}

// Offline and back: the status poll goes on every second and notices both.
function setOnline(online) {
  if (online === view.online) return;
  view.online = online;
  document.body.classList.toggle('offline', !online);
  const banner = $('connection');
  banner.hidden = false;
  banner.className = online ? 'online' : 'offline';
  if (online) {
    banner.textContent = `Reconnected at ${clockText(new Date())}.`;
    setTimeout(() => { if (view.online) banner.hidden = true; }, 5000);
    if (!view.stream) openStream();
  } else {
    banner.textContent = `Offline since ${clockText(new Date())}: the PLC host does not answer. ` +
      'The values shown are the last ones received; trying again every second.';
    setStatus('offline');
  }
  view.dirty = true;
}

// Start-up and polling

async function start() {
  try {
    setVariables(await api('/api/variables'));
    view.watched = storedWatches() || defaultWatches((await api('/api/values')).values);
  } catch (e) {
    failed(e);
    return;
  }
  showVariables();
  watchListChanged();
  refreshStatus();
  refreshStats();
  refreshLogs();
  view.timers.push(setInterval(refreshStatus, 1000), setInterval(refreshStats, 1000), setInterval(refreshLogs, 1000));
  view.timers.push(setInterval(render, 100));
}

async function refreshStatus() {
  let s;
  try {
    s = await api('/api/status');
  } catch (e) { failed(e); return; }
  const restarted = view.uptime !== null && s.uptime_s < view.uptime;
  view.uptime = s.uptime_s;
  if (restarted) newRun();
  setOnline(true);
  view.forced = s.forced;
  setStatus(`${s.running ? 'running' : 'stopped'} · PLC_ID ${s.plc_id} · up ${Math.round(s.uptime_s)} s`);
  $('retain').textContent = 'retain ' + s.retain;
  showForced();
  view.dirty = true;
}

// The server restarted: its ticks start again, so the kept samples belong
// to another run.
function newRun() {
  clearSamples();
  openStream();
}

const ms = (ns) => (ns / 1e6).toFixed(3) + ' ms';

async function refreshStats() {
  try {
    const s = await api('/api/stats');
    const rows = [['cycles', s.cycles], ['overruns', s.overruns], ['lateness mean', ms(s.latency_mean_ns)],
      ['lateness max', ms(s.latency_max_ns)], ['execution mean', ms(s.exec_mean_ns)],
      ['execution max', ms(s.exec_max_ns)]];
    $('stats').replaceChildren(...rows.flatMap(([k, v]) => [element('dt', k), element('dd', String(v))]));
  } catch (e) { failed(e); }
}

const pad = (n, width = 2) => String(n).padStart(width, '0');
const clockText = (d) => `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
const levelName = (level) => (typeof level === 'string' ? level : LEVELS[level] || String(level));

async function refreshLogs() {
  let logs;
  try {
    logs = await api('/api/logs');
  } catch (e) { failed(e); return; }
  const shownUpTo = Number($('log-level').value);
  logs = logs.filter((e) => LEVELS.indexOf(levelName(e.level)) <= shownUpTo).sort((a, b) => a.time - b.time);
  const list = $('logs');
  const atBottom = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  const lines = logs.slice(-100).map((e) => {
    const name = levelName(e.level);
    return element('li', `${name.padEnd(7)} tick ${e.tick} ${clockText(new Date(e.time * 1000))}  ${e.text}`, name);
  });
  list.replaceChildren(...(lines.length ? lines : [element('li', 'no messages', 'none')]));
  if (atBottom) list.scrollTop = list.scrollHeight;
}

// The live stream: Server-Sent Events read through fetch, since the token
// goes in a header (EventSource cannot send one). Its first event shows how
// long it was away: the kept trace history fills that stretch.

async function openStream() {
  if (view.stream) view.stream.abort();
  view.stream = null;
  if (!view.watched.length || !view.token) return;
  const abort = new AbortController();
  view.stream = abort;
  const names = view.watched.map((w) => w.name).join(',');
  let first = true;
  try {
    const response = await fetch('/api/stream?names=' + encodeURIComponent(names),
      { headers: { Authorization: 'Bearer ' + view.token }, signal: abort.signal, cache: 'no-store' });
    if (response.status === 401) throw new Unauthorized('the token was refused');
    if (!response.ok) throw new Error('stream: ' + response.status);
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let buffer = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buffer += decoder.decode(value, { stream: true });
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        for (const line of block.split('\n')) {
          if (!line.startsWith('data: ')) continue;
          const event = JSON.parse(line.slice(6));
          if (first) { first = false; fillGap(event); }
          receive(event);
        }
      }
    }
  } catch (e) {
    if (abort.signal.aborted) return;
    if (e instanceof Unauthorized) { logOut(e.message); return; }
  }
  if (abort.signal.aborted) return;
  // Tried again in a second while the server answers; once the page is
  // offline, setOnline opens the one stream when the server is back.
  view.stream = null;
  setTimeout(() => { if (!view.stream && view.online) openStream(); }, 1000);
}

function receive(event) {
  view.latest = event;
  addSample({ tick: event.tick, time: event.time, raw: event.raw });
  view.dirty = true;
}

// Loads from the server's kept traces what the stream did not bring: the
// stretch since the last kept sample for rows already plotted, the whole
// kept span for rows new to the plot.
function fillGap(event) {
  let last = lastSample();
  if (last && event.tick < last.tick) { clearSamples(); last = null; }
  const plotted = view.watched.filter((w) => plotScale(w));
  if (!last) { loadHistory(plotted, KEPT_SECONDS); return; }
  const known = plotted.filter((w) => last.raw[w.name] != null);
  const gap = Math.min(KEPT_SECONDS, Math.ceil(event.time - last.time) + 1);
  if (known.length) loadHistory(known, gap);
  loadHistory(plotted.filter((w) => !known.includes(w)), KEPT_SECONDS);
}

async function loadHistory(watches, seconds) {
  if (!watches.length) return;
  const names = encodeURIComponent(watches.map((w) => w.name).join(','));
  try {
    mergeSamples(parseTraceCsv(await api(`/api/trace.csv?names=${names}&seconds=${seconds}`)));
    view.dirty = true;
  } catch (e) { failed(e); }
}

// The watch list

function element(tag, text, className) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (className) e.className = className;
  return e;
}

function button(text, action, className) {
  const b = element('button', text, className);
  b.type = 'button';
  b.addEventListener('click', action);
  return b;
}

// The shortest dotted suffix of each path that no other path ends with;
// the server resolves it to the same variable.
function setVariables(variables) {
  view.variables = variables;
  const count = new Map();
  const suffixes = (path) => path.split('.').map((_, i, parts) => parts.slice(i).join('.'));
  for (const v of variables) for (const s of suffixes(v.path.toUpperCase())) count.set(s, (count.get(s) || 0) + 1);
  view.shortNames = new Map(variables.map((v) => {
    const unique = suffixes(v.path).reverse().find((s) => count.get(s.toUpperCase()) === 1);
    return [v.path, unique || v.path];
  }));
}

function watchOf(path, format) {
  const v = view.variables.find((x) => x.path === path);
  if (!v) return null;
  return { name: view.shortNames.get(path), path, type: v.type, format: format || 'hex' };
}

function storedWatches() {
  try {
    const stored = JSON.parse(localStorage.getItem(WATCHES_KEY));
    return Array.isArray(stored) ? stored.map((s) => watchOf(s.path, s.format)).filter(Boolean) : null;
  } catch (e) { return null; }
}

const defaultWatches = (values) => values.map((v) => watchOf(v.path)).filter(Boolean);

function watchListChanged() {
  localStorage.setItem(WATCHES_KEY, JSON.stringify(view.watched.map((w) => ({ path: w.path, format: w.format }))));
  showWatched();
  makePlot(view.watched);
  openStream();
}

function showWatched() {
  const rows = view.watched.map((w) => {
    const row = element('tr');
    row.dataset.name = w.name;
    row.dataset.path = w.path;
    const value = element('td', undefined, 'value');
    value.append(element('span', '…', 'text'));
    if (hasFormats(w.type)) value.append(button(w.format, () => toggleFormat(w), 'format'));
    row.append(nameCell(w.name, w.path), element('td', w.type, 'type'), value, forceCell(w), actionsCell(w));
    return row;
  });
  document.querySelector('#watch tbody').replaceChildren(...rows);
  view.dirty = true;
}

function nameCell(name, path) {
  const cell = element('td', name, 'name');
  cell.title = path;
  return cell;
}

function forceCell(w) {
  const input = element('input', undefined, 'force');
  input.placeholder = w.type === 'BOOL' ? 'TRUE' : 'value';
  input.setAttribute('aria-label', 'force ' + w.name);
  const force = () => forceValue(w.name, input.value);
  input.addEventListener('keydown', (e) => { if (e.key === 'Enter') force(); });
  const box = element('div', undefined, 'force-box');
  box.append(input, button('force', force));
  const cell = element('td', undefined, 'force');
  cell.append(box);
  return cell;
}

function actionsCell(w) {
  const cell = element('td', undefined, 'actions');
  const release = button('release', () => releaseForce({ name: w.name }), 'release');
  release.hidden = true;
  cell.append(release, button('×', () => unwatch(w.path), 'unwatch'));
  return cell;
}

function toggleFormat(w) {
  w.format = w.format === 'hex' ? 'dec' : 'hex';
  watchListChanged();
}

// A force or a release; a refusal shows above the watch table.
async function change(path, body) {
  try {
    await post(path, body);
    $('force-error').textContent = '';
    await refreshStatus();
  } catch (e) {
    if (e instanceof Unauthorized || e instanceof Offline) failed(e);
    else $('force-error').textContent = e.message;
  }
}

function forceValue(name, value) {
  if (!value.trim()) { $('force-error').textContent = `${name}: enter a value`; return; }
  change('/api/force', { name, value: value.trim() });
}

const releaseForce = (body) => change('/api/release', body);

function watch(variable) {
  if (view.watched.some((w) => w.path === variable.path)) return;
  view.watched.push(watchOf(variable.path));
  watchListChanged();
}

function unwatch(path) {
  view.watched = view.watched.filter((w) => w.path !== path);
  watchListChanged();
}

// Every force, from whichever front end made it.
function showForced() {
  const rows = view.forced.map((f) => {
    const row = element('tr');
    row.dataset.path = f.path;
    const release = element('td', undefined, 'actions');
    release.append(button('release', () => releaseForce({ name: f.path }), 'release'));
    row.append(nameCell(view.shortNames.get(f.path) || f.name, f.path), element('td', f.value, 'value'), release);
    return row;
  });
  document.querySelector('#forced tbody').replaceChildren(...rows);
  $('no-forces').hidden = rows.length > 0;
  $('release-all').hidden = rows.length === 0;
  const count = $('forced-count');
  count.hidden = false;
  count.textContent = rows.length ? `${rows.length} forced` : 'nothing forced';
  count.classList.toggle('some', rows.length > 0);
}

// The variable browser

function showVariables() {
  const filter = $('filter').value.trim().toLowerCase();
  const shown = view.variables.filter((v) => v.path.toLowerCase().includes(filter)).slice(0, 300);
  $('variables').replaceChildren(...shown.map((v) => {
    const item = element('li');
    item.append(element('span', v.path), element('span', v.type + (v.retained ? ' retained' : ''), 'type'),
      button('watch', () => watch(v)));
    return item;
  }));
}

function render() {
  if (!view.dirty) return;
  view.dirty = false;
  const forced = new Set(view.forced.map((f) => f.path));
  for (const row of document.querySelectorAll('#watch tbody tr')) {
    const w = view.watched.find((x) => x.path === row.dataset.path);
    const literal = view.latest ? view.latest.values[row.dataset.name] : null;
    row.querySelector('.value .text').textContent = w ? tableText(w, literal) : '…';
    row.classList.toggle('forced', forced.has(row.dataset.path));
    row.querySelector('.release').hidden = !forced.has(row.dataset.path);
  }
  if (!plot.frozen) drawPlot();
}

$('login').addEventListener('submit', (e) => { e.preventDefault(); logIn($('token').value.trim()); });
$('filter').addEventListener('input', showVariables);
$('release-all').addEventListener('click', () => releaseForce({ all: true }));
$('log-level').addEventListener('change', refreshLogs);
$('plot-pause').addEventListener('click', pauseOrGoLive);
$('plot-csv').addEventListener('click', downloadShown);
new ResizeObserver(resizePlot).observe($('plot-panel'));
if (view.token) logIn(view.token);
