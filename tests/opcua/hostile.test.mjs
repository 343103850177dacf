// Bad input and load over raw TCP and many sessions: each hostile
// connection is dropped, or left to its own, and the server keeps serving
// others while the cycle keeps its pace.
import { test } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import opcua from "node-opcua-client";
import { connect, product, startHost } from "./plc_host.mjs";
const { AttributeIds, OPCUAClient } = opcua;

const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32LE(n >>> 0); return b; };
const text = (s) => Buffer.concat([u32(Buffer.byteLength(s)), Buffer.from(s)]);
const none = Buffer.from([0xff, 0xff, 0xff, 0xff]);  // a null string or byte string
const frame = (type, body, size = 8 + body.length) => Buffer.concat([Buffer.from(type), u32(size), body]);
const hello = (url) => frame("HELF", Buffer.concat([u32(0), u32(65535), u32(65535), u32(0), u32(0), text(url)]));

// OpenSecureChannel with SecurityPolicy None, encoded by hand.
const openNone = () => frame("OPNF", Buffer.concat([
  u32(0), text("http://opcfoundation.org/UA/SecurityPolicy#None"), none, none, u32(1), u32(1),
  Buffer.from([0x01, 0x00, 0xbe, 0x01]),                                 // OpenSecureChannelRequest
  Buffer.from([0x00, 0x00]), Buffer.alloc(8), u32(1), u32(0), none, u32(10000), Buffer.from([0x00, 0x00, 0x00]),
  u32(0), u32(0), u32(1), none, u32(600000)]));

// The channel and token ids of an OpenSecureChannel response.
function channelOf(response) {
  let at = 12;
  const skipBytes = () => { const n = response.readInt32LE(at); at += 4 + Math.max(n, 0); };
  const channel = response.readUInt32LE(8);
  skipBytes(); skipBytes(); skipBytes();            // policy, certificate, thumbprint
  at += 8 + 4;                                      // sequence and request numbers, type id
  at += 8 + 4 + 4 + 1 + 4 + 3;                      // response header, empty diagnostics and tables
  at += 4 + 4;                                      // protocol version, the token's channel id
  return { channel, token: response.readUInt32LE(at) };
}

// Connects, sends `steps` in turn (each waits for an answer when asked),
// and tells whether the server closed the connection within `limit_ms`.
function hostile(port, steps, limit_ms = 3000) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    let answer = Buffer.alloc(0), waiting = null;
    const timer = setTimeout(() => { socket.destroy(); resolve(false); }, limit_ms);
    socket.on("data", (d) => { answer = Buffer.concat([answer, d]); if (waiting) { const w = waiting; waiting = null; w(); } });
    socket.on("error", () => {});
    socket.on("close", () => { clearTimeout(timer); resolve(true); });
    socket.on("connect", async () => {
      for (const step of steps) {
        if (typeof step === "function") {
          if (!answer.length) await new Promise((r) => { waiting = r; });
          const data = step(answer);
          answer = Buffer.alloc(0);
          for (const chunk of [].concat(data)) socket.write(chunk);
        } else {
          socket.write(step);
        }
      }
    });
  });
}

// MSG chunks on an open channel: `count` intermediate chunks of `bytes`.
const chunks = (count, bytes) => ({ channel, token }) =>
  Array.from({ length: count }, (_, i) => frame("MSGC", Buffer.concat([u32(channel), u32(token), u32(2 + i), u32(2),
                                                                         Buffer.alloc(bytes)])));

async function cycles(session) {
  return (await session.read({ nodeId: "ns=1;s=PLC/Diagnostics/Cycles", attributeId: AttributeIds.Value })).value.value;
}

test("malformed and oversized messages close their connection and nothing else", async () => {
  const plc = await startHost({ library: product });
  const url = plc.url;
  const cases = [
    // [what, steps, closed]
    ["a truncated Hello", [frame("HELF", Buffer.alloc(10), 60)], null],
    ["a message size of 0", [frame("HELF", Buffer.alloc(0), 0)], true],
    ["a message size of 2^31", [frame("HELF", Buffer.alloc(64), 2 ** 31)], true],
    ["a wrong message type", [frame("XYZF", Buffer.alloc(16))], true],
    ["a message before the Hello", [openNone()], true],
    // The same channel with fewer chunks waits for the final one: the limits, not the opening, drop the others.
    ["chunks within the limits", [hello(url), () => openNone(), (a) => chunks(10, 100)(channelOf(a))], false],
    ["more chunks than the limit", [hello(url), () => openNone(), (a) => chunks(70, 100)(channelOf(a))], true],
    ["a message beyond the size limit", [hello(url), () => openNone(), (a) => chunks(40, 65000)(channelOf(a))], true],
  ];
  const c = await connect(url);
  try {
    const before = await cycles(c.session);
    for (const [what, steps, closes] of cases) {
      const closed = await hostile(plc.port, steps);
      if (closes !== null) assert.equal(closed, closes, what);
      const value = await c.session.read({ nodeId: "ns=1;s=RES0.INSTANCE0.OUT_GAP", attributeId: AttributeIds.Value });
      assert.equal(value.statusCode.name, "Good", `served after ${what}`);
    }
    assert.ok(await cycles(c.session) > before, "the cycle went on");
  } finally {
    await c.close();
    assert.equal(plc.child.exitCode, null, "plc-host runs");
    await plc.stop();
  }
});

test("idle connections and more sessions than the limit leave room for a client", async () => {
  const plc = await startHost({ library: product });
  const idle = [];
  try {
    // 100 connections that never speak, beyond the secure channel limit.
    for (let i = 0; i < 100; ++i) {
      const s = net.connect(plc.port, "127.0.0.1");
      s.on("error", () => {});
      idle.push(s);
    }
    await new Promise((r) => setTimeout(r, 300));
    const c = await connect(plc.url);
    assert.equal((await c.session.read({ nodeId: "ns=1;s=PLC/Diagnostics/State", attributeId: AttributeIds.Value }))
      .value.value, "running");
    await c.close();

    // 100 sessions on one channel: the limit's worth made, the rest refused.
    const client = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 } });
    await client.connect(plc.url);
    const sessions = [], refused = [];
    for (let i = 0; i < 100; ++i) {
      try {
        sessions.push(await client.createSession());
      } catch (e) {
        refused.push(e.message);
      }
    }
    assert.equal(sessions.length, 64);
    assert.ok(refused.every((m) => /BadTooManySessions/.test(m)), refused[0]);
    for (const s of sessions) await s.close();
    const again = await client.createSession();
    await again.close();
    await client.disconnect();
  } finally {
    for (const s of idle) s.destroy();
    await plc.stop();
  }
});
