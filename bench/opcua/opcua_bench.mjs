// OPC UA measurements against the Modbus server and the web view of the
// same process, read by the same client program, and the cost of
// subscribers for the cycle. Each case runs its own opcua_bench_host.
//   node opcua_bench.mjs [seconds per subscription case (10) [rounds (3)]]
import { spawn } from "node:child_process";
import { readFileSync, mkdtempSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import opcua from "node-opcua-client";
import certificateManagerModule from "node-opcua-certificate-manager";
const { AttributeIds, ClientSubscription, ClientMonitoredItem, OPCUAClient, TimestampsToReturn } = opcua;
const { OPCUACertificateManager } = certificateManagerModule;

// Beside this script in the build folder (build/native/bench/opcua).
const here = new URL(".", import.meta.url).pathname;
const harness = join(here, "opcua_bench_host");
const listing = join(here, "..", "..", "PLC_Quelvarinto.variables.csv");
const seconds = Number(process.argv[2] ?? 10);
const certificates = new OPCUACertificateManager({ rootFolder: mkdtempSync(join(tmpdir(), "opcua-bench-")),
                                                  automaticallyAcceptUnknownCertificate: true });
await certificates.initialize();

function startHarness(tickMs, rtPriority = 0) {
  const child = spawn(harness, [String(tickMs), String(rtPriority)], { stdio: ["pipe", "pipe", "inherit"] });
  const running = { child, lines: [] };
  return new Promise((resolve) => {
    createInterface({ input: child.stdout }).on("line", (line) => {
      running.lines.push(line);
      let m;
      if ((m = line.match(/^OPC UA on (opc\.tcp:\/\/\S+):/))) running.url = m[1];
      if ((m = line.match(/^Modbus TCP on [\d.]+:(\d+)/))) running.modbus = Number(m[1]);
      if ((m = line.match(/^web view: (\S+?)\/? token: (\S+)/))) [running.http, running.token] = [m[1], m[2]];
      if ((m = line.match(/^stats (.*)/))) running.stats = Object.fromEntries(m[1].split(" ").map((kv) => kv.split("=").map((x, i) => i ? Number(x) : x)));
      if (running.url && running.modbus && running.http && !running.ready) { running.ready = true; resolve(running); }
    });
    running.end = () => new Promise((done) => { child.on("exit", () => done(running.stats)); child.stdin.end(); });
  });
}

async function session(url) {
  const client = OPCUAClient.create({ endpointMustExist: false, clientCertificateManager: certificates,
                                      connectionStrategy: { maxRetry: 0 }, requestedSessionTimeout: 60000 });
  await client.connect(url);
  const s = await client.createSession();
  return { client, session: s, close: async () => { await s.close(); await client.disconnect(); } };
}

// A minimal Modbus TCP client: read holding registers.
function modbusClient(port) {
  const socket = net.connect(port, "127.0.0.1");
  let pending = null, buffer = Buffer.alloc(0), id = 0;
  socket.on("data", (d) => {
    buffer = Buffer.concat([buffer, d]);
    if (buffer.length >= 6 && buffer.length >= 6 + buffer.readUInt16BE(4)) {
      const frame = buffer.subarray(0, 6 + buffer.readUInt16BE(4));
      buffer = buffer.subarray(frame.length);
      const p = pending; pending = null; p(frame);
    }
  });
  return {
    ready: new Promise((r) => socket.on("connect", r)),
    read: (address, count) => new Promise((resolve) => {
      pending = resolve;
      const f = Buffer.alloc(12);
      f.writeUInt16BE(++id & 0xffff, 0); f.writeUInt16BE(0, 2); f.writeUInt16BE(6, 4);
      f.writeUInt8(1, 6); f.writeUInt8(3, 7); f.writeUInt16BE(address, 8); f.writeUInt16BE(count, 10);
      socket.write(f);
    }),
    close: () => socket.destroy(),
  };
}

async function timed(n, call) {
  for (let i = 0; i < Math.min(50, n); ++i) await call();  // warm-up
  const times = [];
  const start = process.hrtime.bigint();
  for (let i = 0; i < n; ++i) {
    const t = process.hrtime.bigint();
    await call();
    times.push(Number(process.hrtime.bigint() - t) / 1e3);
  }
  const total = Number(process.hrtime.bigint() - start) / 1e9;
  times.sort((a, b) => a - b);
  return { mean: times.reduce((a, b) => a + b, 0) / n, p50: times[n >> 1], p99: times[Math.floor(n * 0.99)],
           perSecond: n / total };
}

const show = (what, r, ref) => console.log(`${what.padEnd(44)} mean ${r.mean.toFixed(0).padStart(6)} us  p50 ${r.p50.toFixed(0).padStart(6)} us  p99 ${r.p99.toFixed(0).padStart(6)} us  ${r.perSecond.toFixed(0).padStart(6)}/s` + (ref ? `  (${(r.mean / ref.mean).toFixed(2)}x the OPC UA mean)` : ""));

async function reads() {
  const h = await startHarness(20);
  const paths = readFileSync(listing, "utf8").trim().split("\n").slice(1).map((l) => l.split(",")[1]);
  const hundred = paths.slice(0, 100);
  const c = await session(h.url);
  const modbus = modbusClient(h.modbus);
  await modbus.ready;
  const headers = { Authorization: `Bearer ${h.token}` };
  const web = (names) => fetch(`${h.http}/api/values?names=${names.join(",")}`, { headers }).then((r) => r.json());
  const gap = "RES0.INSTANCE0.OUT_GAP";
  console.log("reads at a 20 ms tick, one client at a time, sequential requests");
  const one = await timed(2000, () => c.session.read({ nodeId: `ns=1;s=${gap}`, attributeId: AttributeIds.Value }));
  show("OPC UA Read, 1 variable", one);
  show("Modbus read holding registers, 1 register", await timed(2000, () => modbus.read(4, 1)), one);
  show("HTTP GET /api/values, 1 variable", await timed(2000, () => web([gap])), one);
  const many = await timed(500, () => c.session.read(hundred.map((p) => ({ nodeId: `ns=1;s=${p}`, attributeId: AttributeIds.Value }))));
  show("OPC UA Read, 100 variables in one call", many);
  show("Modbus read, 125 registers (a request's most)", await timed(500, () => modbus.read(0, 125)), many);
  show("HTTP GET /api/values, 100 variables", await timed(500, () => web(hundred)), many);
  modbus.close();
  await c.close();
  await h.end();
}

function rssKiB(pid) {
  return Number(readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+)/)[1]);
}

async function subscribers(count, rtPriority) {
  const h = await startHarness(1, rtPriority);
  const rssBefore = rssKiB(h.child.pid);
  const sessions = [];
  for (let i = 0; i < count; ++i) sessions.push(await session(h.url));
  // Per session: notifications, samplings missed, values the server's queue
  // dropped (the overflow bit). The server samples on a grid of the sampling
  // interval and Tick changes every cycle: between two notifications sampled
  // `gap` ms apart (server timestamps) with Tick `ticks` apart,
  // min(floor(gap / sampling), ticks) - 1 samplings that would have seen a
  // change are missing. A cycle that did not run changes nothing to sample.
  const seen = sessions.map(() => ({ n: 0, missed: 0, overflows: 0, tick: null, time: 0 }));
  let counting = false;
  const subscriptions = [];
  let revised = 0;
  await Promise.all(sessions.map(async (s, i) => {
    const sub = ClientSubscription.create(s.session, { requestedPublishingInterval: 10, requestedMaxKeepAliveCount: 50,
      requestedLifetimeCount: 500, maxNotificationsPerPublish: 1000, publishingEnabled: true });
    await new Promise((r) => sub.on("started", r));
    const item = ClientMonitoredItem.create(sub, { nodeId: "ns=1;s=PLC/Diagnostics/Tick", attributeId: AttributeIds.Value },
      { samplingInterval: 0, queueSize: 100, discardOldest: true }, TimestampsToReturn.Server);
    await new Promise((r) => item.on("initialized", r));
    revised = item.monitoringParameters.samplingInterval;
    subscriptions.push(sub);
    item.on("changed", (value) => {
      if (!counting) return;
      const s = seen[i], tick = Number(value.value.value), time = value.serverTimestamp.getTime();
      if (s.tick !== null) {
        ++s.n;
        s.missed += Math.max(0, Math.min(Math.floor((time - s.time) / revised), tick - s.tick) - 1);
      }
      [s.tick, s.time] = [tick, time];
      if (value.statusCode.hasOverflowBit) ++s.overflows;
    });
  }));
  counting = true;
  const started = Date.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  counting = false;
  const elapsed = (Date.now() - started) / 1000;
  const rss = rssKiB(h.child.pid);
  for (const s of sessions) await s.close();
  const stats = await h.end();
  const sum = (f) => seen.reduce((a, s) => a + f(s), 0);
  const got = sum((s) => s.n), lost = sum((s) => s.missed), overflows = sum((s) => s.overflows);
  const perSession = count ? got / count / elapsed : 0;
  return { count, revised, perSession, lost, overflows, expectedTotal: got + lost, stats, rss, rssBefore };
}

await reads();
// Rounds of every case in turn, so that the machine's other load falls on all
// of them alike; the median of each case's rounds is shown.
const rounds = Number(process.argv[3] ?? 3);
console.log(`\nsubscribers at a 1 ms tick, ${seconds} s a case, median of ${rounds} rounds: one monitored item` +
            " (PLC/Diagnostics/Tick, sampling 0) per session; lost: samplings missed while the value changed");
const median = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1];
for (const [name, rtPriority] of [["normal", 0], ["SCHED_FIFO 50", 50]]) {
  const results = new Map([0, 1, 10, 50].map((n) => [n, []]));
  for (let round = 0; round < rounds; ++round)
    for (const count of results.keys()) results.get(count).push(await subscribers(count, rtPriority));
  const of = (count, f) => median(results.get(count).map(f));
  const mean = (r) => r.stats.lateness_mean_ns, max = (r) => r.stats.lateness_max_ns;
  for (const count of results.keys()) {
    const ratio = (f) => (of(count, f) / of(0, f)).toFixed(2);
    console.log(`${name.padEnd(13)} sessions ${String(count).padStart(2)}  sampling ${of(count, (r) => r.revised) || "-"} ms` +
                `  notifications/s per session ${of(count, (r) => r.perSession).toFixed(1).padStart(6)}` +
                `  lost ${of(count, (r) => r.lost)} of ${of(count, (r) => r.expectedTotal)}` +
                ` (queue overflows ${of(count, (r) => r.overflows)})` +
                `  lateness mean ${(of(count, mean) / 1e3).toFixed(1)} us (${ratio(mean)}x)` +
                `  max ${(of(count, max) / 1e3).toFixed(1)} us (${ratio(max)}x)  overruns ${of(count, (r) => r.stats.overruns)}` +
                `  RSS ${(of(count, (r) => r.rss) / 1024).toFixed(1)} MiB`);
  }
}
process.exit(0);
