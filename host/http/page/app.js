// The web view: log in once per tab, then watch, force, plot and read the
// log through the API. The token lives in this tab's session storage only.
'use strict';

const PLOT_SECONDS = 10;
const KEPT_SECONDS = 20;
const $ = (id) => document.getElementById(id);

const view = {
  token: sessionStorage.getItem('plc-token') || '',
  variables: [],
  watched: [],          // {name, path, type}
  latest: null,         // the newest stream event
  forced: new Set(),    // paths
  series: new Map(),    // name -> [{x, y}]
  stream: null,         // AbortController of the open stream
  timers: [],
  charts: null,
  dirty: false,
};

class Unauthorized extends Error {}

async function api(path, options = {}) {
  const headers = { Authorization: 'Bearer ' + view.token, ...(options.headers || {}) };
  const response = await fetch(path, { ...options, headers, cache: 'no-store' });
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
  view.timers.forEach(clearInterval);
  view.timers = [];
  sessionStorage.removeItem('plc-token');
  view.token = '';
  $('view').hidden = true;
  $('login').hidden = false;
  $('login-error').textContent = message;
  setStatus('not connected');
}

// Every API failure ends here: a refused token asks for a new one.
function failed(e) {
  if (e instanceof Unauthorized) logOut(e.message);
  else setStatus(e.message);
}

// Start-up and polling

async function start() {
  try {
    view.variables = await api('/api/variables');
    const initial = await api('/api/values');
    view.watched = initial.values.map((v) => ({ name: v.name, path: v.path, type: v.type }));
  } catch (e) {
    failed(e);
    return;
  }
  showVariables();
  showWatched();
  makeCharts();
  openStream();
  refreshStatus();
  refreshStats();
  refreshLogs();
  view.timers.push(setInterval(refreshStatus, 1000), setInterval(refreshStats, 1000), setInterval(refreshLogs, 1000));
  view.timers.push(setInterval(render, 100));
}

async function refreshStatus() {
  try {
    const s = await api('/api/status');
    view.forced = new Set(s.forced.map((f) => f.path));
    setStatus(`${s.running ? 'running' : 'stopped'} · PLC_ID ${s.plc_id} · up ${Math.round(s.uptime_s)} s`);
    $('retain').textContent = 'retain ' + s.retain;
    view.dirty = true;
  } catch (e) { failed(e); }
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

async function refreshLogs() {
  try {
    const logs = await api('/api/logs');
    logs.sort((a, b) => a.time - b.time);
    const list = $('logs');
    const atBottom = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
    list.replaceChildren(...logs.slice(-100).map((e) =>
      element('li', `[${e.level}] tick ${e.tick} ${new Date(e.time * 1000).toLocaleTimeString()}  ${e.text}`)));
    if (atBottom) list.scrollTop = list.scrollHeight;
  } catch (e) { failed(e); }
}

// The live stream: Server-Sent Events read through fetch, since the token
// goes in a header (EventSource cannot send one).

async function openStream() {
  if (view.stream) view.stream.abort();
  const abort = new AbortController();
  view.stream = abort;
  const names = view.watched.map((w) => w.name).join(',');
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
        for (const line of block.split('\n'))
          if (line.startsWith('data: ')) receive(JSON.parse(line.slice(6)));
      }
    }
  } catch (e) {
    if (abort.signal.aborted) return;
    if (e instanceof Unauthorized) { logOut(e.message); return; }
  }
  if (!abort.signal.aborted) setTimeout(() => { if (view.stream === abort) openStream(); }, 1000);
}

function receive(event) {
  view.latest = event;
  for (const w of view.watched) {
    const y = event.raw ? event.raw[w.name] : null;
    if (y === null || y === undefined) continue;
    let points = view.series.get(w.name);
    if (!points) view.series.set(w.name, points = []);
    points.push({ x: event.time, y });
    while (points.length && points[0].x < event.time - KEPT_SECONDS) points.shift();
  }
  view.dirty = true;
}

// The watch table

function element(tag, text, className) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (className) e.className = className;
  return e;
}

function button(text, action) {
  const b = element('button', text);
  b.type = 'button';
  b.addEventListener('click', action);
  return b;
}

function showWatched() {
  const rows = view.watched.map((w) => {
    const row = element('tr');
    row.dataset.name = w.name;
    row.dataset.path = w.path;
    const input = element('input', undefined, 'force');
    input.placeholder = w.type === 'BOOL' ? 'TRUE' : 'value';
    input.setAttribute('aria-label', 'force ' + w.name);
    const force = () => forceValue(w.name, input.value);
    input.addEventListener('keydown', (e) => { if (e.key === 'Enter') force(); });
    const forceCell = element('td', undefined, 'force');
    forceCell.append(input, button('force', force));
    const actions = element('td');
    actions.append(button('release', () => release({ name: w.name })), button('×', () => unwatch(w.name)));
    row.append(element('td', w.name, 'name'), element('td', w.type), element('td', '…', 'value'), forceCell, actions);
    return row;
  });
  document.querySelector('#watch tbody').replaceChildren(...rows);
  view.dirty = true;
}

async function forceValue(name, value) {
  try {
    await post('/api/force', { name, value: value.trim() });
    $('force-error').textContent = '';
    await refreshStatus();
  } catch (e) {
    if (e instanceof Unauthorized) failed(e);
    else $('force-error').textContent = e.message;
  }
}

async function release(body) {
  try {
    await post('/api/release', body);
    $('force-error').textContent = '';
    await refreshStatus();
  } catch (e) {
    if (e instanceof Unauthorized) failed(e);
    else $('force-error').textContent = e.message;
  }
}

function watch(variable) {
  if (view.watched.some((w) => w.path === variable.path)) return;
  view.watched.push({ name: variable.path, path: variable.path, type: variable.type });
  showWatched();
  makeCharts();
  openStream();
}

function unwatch(name) {
  view.watched = view.watched.filter((w) => w.name !== name);
  view.series.delete(name);
  showWatched();
  makeCharts();
  openStream();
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

// The plot: BOOLs as logic lanes, numbers as steps (Chart.js from Debian).

const COLOURS = ['#2563eb', '#dc2626', '#16a34a', '#9333ea', '#ea580c', '#0891b2', '#be185d', '#4d7c0f'];

function chartOptions(extraY) {
  return {
    animation: false, parsing: false, normalized: true, responsive: true, maintainAspectRatio: false,
    elements: { point: { radius: 0 }, line: { borderWidth: 2, stepped: true } },
    scales: { x: { type: 'linear', title: { display: true, text: 's' } }, y: extraY },
    plugins: { legend: { position: 'bottom', labels: { boxWidth: 12 } } },
  };
}

function makeCharts() {
  if (typeof Chart === 'undefined') return;
  if (view.charts) { view.charts.logic.destroy(); view.charts.number.destroy(); }
  const bools = view.watched.filter((w) => w.type === 'BOOL');
  const numbers = view.watched.filter((w) => w.type !== 'BOOL' && w.type !== 'STRING');
  const dataset = (w, i) => ({ label: w.name, data: [], borderColor: COLOURS[i % COLOURS.length] });
  // Lane i runs from i (FALSE) to i + 0.8 (TRUE), labelled at its middle.
  const laneY = {
    min: -0.1, max: Math.max(bools.length, 1) - 0.1,
    afterBuildTicks: (axis) => { axis.ticks = bools.map((_, i) => ({ value: i + 0.4 })); },
    ticks: { autoSkip: false, callback: (v) => { const b = bools[Math.round(v - 0.4)]; return b ? b.name : ''; } },
    grid: { display: false },
  };
  view.charts = {
    bools, numbers,
    logic: new Chart($('logic-chart'), { type: 'line', data: { datasets: bools.map(dataset) }, options: chartOptions(laneY) }),
    number: new Chart($('number-chart'), { type: 'line', data: { datasets: numbers.map(dataset) }, options: chartOptions({}) }),
  };
  $('logic-box').hidden = bools.length === 0;
  $('number-box').hidden = numbers.length === 0;
}

function updateCharts() {
  const c = view.charts;
  if (!c || !view.latest) return;
  const from = view.latest.time - PLOT_SECONDS;
  c.bools.forEach((w, lane) => {
    c.logic.data.datasets[lane].data = (view.series.get(w.name) || []).map((p) => ({ x: p.x, y: lane + 0.8 * p.y }));
  });
  c.numbers.forEach((w, i) => { c.number.data.datasets[i].data = view.series.get(w.name) || []; });
  for (const chart of [c.logic, c.number]) {
    chart.options.scales.x.min = Math.max(0, from);
    chart.options.scales.x.max = view.latest.time;
    chart.update('none');
  }
}

function render() {
  if (!view.dirty) return;
  view.dirty = false;
  for (const row of document.querySelectorAll('#watch tbody tr')) {
    const value = view.latest ? view.latest.values[row.dataset.name] : null;
    row.querySelector('.value').textContent = value === null || value === undefined ? '…' : value;
    row.classList.toggle('forced', view.forced.has(row.dataset.path));
  }
  updateCharts();
}

$('login').addEventListener('submit', (e) => { e.preventDefault(); logIn($('token').value.trim()); });
$('filter').addEventListener('input', showVariables);
$('release-all').addEventListener('click', () => release({ all: true }));
if (view.token) logIn(view.token);
