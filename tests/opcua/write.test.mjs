// Writes: refused unless the name is writable; a write is a force the web
// view shows; Release and ReleaseAll undo only the writable names' forces.
// STRING values go there and back as the IEC type holds them.
import { test } from "node:test";
import assert from "node:assert/strict";
import opcua from "node-opcua-client";
const { AttributeIds, DataType } = opcua;
import { connect, product, startHost, typesLibrary, webGet } from "./plc_host.mjs";

const gap = "ns=1;s=RES0.INSTANCE0.OUT_GAP";

async function write(session, nodeId, dataType, value) {
  return (await session.write({ nodeId, attributeId: AttributeIds.Value, value: { value: { dataType, value } } })).name;
}
async function read(session, nodeId) {
  return (await session.read({ nodeId, attributeId: AttributeIds.Value })).value.value;
}
async function webValue(plc, name) {
  return (await webGet(plc, `/api/values?names=${name}`)).values[0];
}
async function call(session, method, inputs = []) {
  const r = await session.call({ objectId: "ns=1;s=PLC", methodId: `ns=1;s=PLC/${method}`, inputArguments: inputs });
  return r.statusCode.name;
}

test("a write to a writable name forces it, seen by the web view, until released", async () => {
  const plc = await startHost({ library: product, args: ["--opcua-writable", "OUT_GAP"] });
  const c = await connect(plc.url);
  try {
    assert.deepEqual((await webGet(plc, "/api/status")).forced, [], "the server writes nothing at start");
    const [gapAccess, ptAccess] = await c.session.read([gap, "ns=1;s=RES0.INSTANCE0.TOF1.PT"].map((nodeId) => (
      { nodeId, attributeId: AttributeIds.AccessLevel })));
    assert.equal(gapAccess.value.value & 3, 3);
    assert.equal(ptAccess.value.value & 3, 1);
    assert.equal(await write(c.session, "ns=1;s=RES0.INSTANCE0.TOF1.PT", DataType.Double, 500), "BadNotWritable");
    assert.equal(await write(c.session, gap, DataType.Int32, 1), "BadTypeMismatch");

    // Each write is answered before a trace may show it; a read on another
    // session right after the answer still finds the written value.
    const other = await connect(plc.url);
    try {
      for (let value = 0x1200; value <= 0x1234; value++) {
        assert.equal(await write(c.session, gap, DataType.UInt16, value), "Good");
        assert.equal(await read(other.session, gap), value, "read after write");
      }
    } finally {
      await other.close();
    }
    assert.equal(await read(c.session, `${gap}#Forced`), true);
    assert.equal(await read(c.session, `${gap}#ForcedValue`), 0x1234);
    const web = await webValue(plc, "OUT_GAP");
    assert.equal(web.forced, true);
    assert.equal(web.value, "16#1234");

    assert.equal(await call(c.session, "Release", [{ dataType: DataType.String, value: "OUT_GAP" }]), "Good");
    assert.equal((await webValue(plc, "OUT_GAP")).forced, false);
    assert.equal(await read(c.session, `${gap}#Forced`), false);

    // A force from the web view on a name OPC UA may not write stays.
    const forced = await fetch(`${plc.http}/api/force`, { method: "POST", body: JSON.stringify({ name: "TOF1.PT", value: "T#2s" }),
      headers: { Authorization: `Bearer ${plc.token}`, "Content-Type": "application/json" } });
    assert.equal(forced.status, 200);
    assert.equal(await read(c.session, "ns=1;s=RES0.INSTANCE0.TOF1.PT#ForcedValue"), 2000);
    assert.equal(await call(c.session, "Release", [{ dataType: DataType.String, value: "TOF1.PT" }]), "BadNotWritable");
    assert.equal(await write(c.session, gap, DataType.UInt16, 0xffff), "Good");
    assert.equal(await call(c.session, "ReleaseAll"), "Good");
    assert.equal((await webValue(plc, "OUT_GAP")).forced, false);
    assert.equal((await webValue(plc, "TOF1.PT")).forced, true);
  } finally {
    await c.close();
    await plc.stop();
  }
});

test("STRING values go there and back as IEC STRINGs of Latin-1 characters", async () => {
  const plc = await startHost({ library: typesLibrary, args: ["--opcua-writable", "TEXT"] });
  const c = await connect(plc.url);
  const text = "ns=1;s=RES0.INSTANCE0.TEXT";
  try {
    for (const value of ["", "x".repeat(126), "Grüße °C ÿ", "quote ' and \" and \\"]) {
      assert.equal(await write(c.session, text, DataType.String, value), "Good", value);
      assert.equal(await read(c.session, text), value);
    }
    for (const value of ["x".repeat(127), "Ωmega", "snow ☃"])
      assert.equal(await write(c.session, text, DataType.String, value), "BadOutOfRange", value);
    assert.equal(await read(c.session, text), "quote ' and \" and \\", "a refused write changes nothing");
  } finally {
    await c.close();
    await plc.stop();
  }
});
