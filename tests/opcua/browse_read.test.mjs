// The address space as a generic client browses it, and a read of every
// IEC type, through the real plc-host.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import opcua from "node-opcua-client";
const { AttributeIds, BrowseDirection, DataType, NodeClass } = opcua;
import { connect, product, startHost, typesLibrary } from "./plc_host.mjs";

const ns0 = { Boolean: 1, SByte: 2, Byte: 3, Int16: 4, UInt16: 5, Int32: 6, UInt32: 7, Int64: 8, UInt64: 9,
              Float: 10, Double: 11, String: 12, DateTime: 13, Duration: 290 };

async function browseNames(session, nodeId) {
  // Hierarchical references only: no type definitions.
  const result = await session.browse({ nodeId, browseDirection: BrowseDirection.Forward, referenceTypeId: "i=33",
                                        includeSubtypes: true, resultMask: 63 });
  return result.references;
}

test("the variables lie under Objects/PLC by path, with their types and properties", async () => {
  const plc = await startHost({ library: product });
  const c = await connect(plc.url);
  try {
    // Objects -> PLC -> RES0 -> INSTANCE0 -> TOF1 -> ET
    let node = "i=85";
    for (const name of ["PLC", "RES0", "INSTANCE0", "TOF1", "ET"]) {
      const found = (await browseNames(c.session, node)).find((r) => r.browseName.name === name);
      assert.ok(found, `${name} under ${node}`);
      node = found.nodeId.toString();
    }
    assert.equal(node, "ns=1;s=RES0.INSTANCE0.TOF1.ET");
    const [cls, browse, display, description, type, access] = await c.session.read(
      [AttributeIds.NodeClass, AttributeIds.BrowseName, AttributeIds.DisplayName, AttributeIds.Description,
       AttributeIds.DataType, AttributeIds.AccessLevel].map((attributeId) => ({ nodeId: node, attributeId })));
    assert.equal(cls.value.value, NodeClass.Variable);
    assert.equal(browse.value.value.name, "ET");
    assert.equal(display.value.value.text, "ET");
    assert.equal(description.value.value.text, "TIME");
    assert.equal(type.value.value.value, ns0.Duration);
    assert.equal(access.value.value & 2, 0, "no CurrentWrite");

    const properties = (await browseNames(c.session, node)).map((r) => r.browseName.name).sort();
    assert.deepEqual(properties, ["Forced", "ForcedValue", "Retained"]);
    const [forced, retained, retainedFlag] = await c.session.read([
      { nodeId: `${node}#Forced`, attributeId: AttributeIds.Value },
      { nodeId: `${node}#Retained`, attributeId: AttributeIds.Value },
      { nodeId: "ns=1;s=RES0.INSTANCE0.F_TRIG0.CLK_WAS_LOW#Retained", attributeId: AttributeIds.Value }]);
    assert.equal(forced.value.value, false);
    assert.equal(retained.value.value, false);
    assert.equal(retainedFlag.value.value, true);

    const plcFolder = (await browseNames(c.session, "ns=1;s=PLC")).map((r) => r.browseName.name).sort();
    assert.deepEqual(plcFolder, ["Diagnostics", "RES0", "Release", "ReleaseAll"]);
  } finally {
    await c.close();
    await plc.stop();
  }
});

test("diagnostics show the running cycle and the newest warning", async () => {
  const plc = await startHost({ library: product });
  const c = await connect(plc.url);
  try {
    const names = ["State", "Tick", "Cycles", "Overruns", "LatenessMean", "LatenessMax", "ExecutionMax", "LogWarning"];
    const read = async () => Object.fromEntries((await c.session.read(names.map((n) => (
      { nodeId: `ns=1;s=PLC/Diagnostics/${n}`, attributeId: AttributeIds.Value })))).map((dv, i) => [names[i], dv]));
    const first = await read();
    await new Promise((r) => setTimeout(r, 300));
    const later = await read();
    assert.equal(later.State.value.value, "running");
    assert.ok(later.Cycles.value.value > first.Cycles.value.value, "cycles go on");
    assert.ok(later.Tick.value.value > first.Tick.value.value, "ticks go on");
    assert.ok(later.LatenessMax.value.value >= later.LatenessMean.value.value);
    assert.ok(later.ExecutionMax.value.value > 0);
    // A fresh state folder: the retained values start from defaults, with a warning.
    assert.match(later.LogWarning.value.value, /RETAIN memory invalid/);
  } finally {
    await c.close();
    await plc.stop();
  }
});

// The test application's values (tests/opcua/types_app), one row a type.
const typeRows = [
  ["FLAG", "BOOL", ns0.Boolean, DataType.Boolean, true],
  ["S8", "SINT", ns0.SByte, DataType.SByte, -128],
  ["S16", "INT", ns0.Int16, DataType.Int16, -32768],
  ["S32", "DINT", ns0.Int32, DataType.Int32, -2147483648],
  ["S64", "LINT", ns0.Int64, DataType.Int64, -9007199254740993n],
  ["U8", "USINT", ns0.Byte, DataType.Byte, 255],
  ["U16", "UINT", ns0.UInt16, DataType.UInt16, 65535],
  ["U32", "UDINT", ns0.UInt32, DataType.UInt32, 4294967295],
  ["U64", "ULINT", ns0.UInt64, DataType.UInt64, 18446744073709551615n],
  ["B8", "BYTE", ns0.Byte, DataType.Byte, 0xa5],
  ["W16", "WORD", ns0.UInt16, DataType.UInt16, 0xbeef],
  ["D32", "DWORD", ns0.UInt32, DataType.UInt32, 0xdeadbeef],
  ["L64", "LWORD", ns0.UInt64, DataType.UInt64, 0x0123456789abcdefn],
  ["R32", "REAL", ns0.Float, DataType.Float, Math.fround(-1.5e-3)],
  ["R64", "LREAL", ns0.Double, DataType.Double, 6.02214076e23],
  ["DELAY", "TIME", ns0.Duration, DataType.Double, 90250],
  ["BACK", "TIME", ns0.Duration, DataType.Double, -1500],
  ["TEXT", "STRING", ns0.String, DataType.String, "Grüße °C"],
  ["DAY", "DATE", ns0.DateTime, DataType.DateTime, new Date("2024-01-31T00:00:00Z")],
  ["CLOCK", "TOD", ns0.Duration, DataType.Double, 45000500],
  ["STAMP", "DT", ns0.DateTime, DataType.DateTime, new Date("2024-01-31T12:30:00Z")],
];

// node-opcua gives 64-bit integers as [high, low] 32-bit words.
function asBigInt(value, signed) {
  if (!Array.isArray(value)) return BigInt(value);
  const n = (BigInt(value[0] >>> 0) << 32n) | BigInt(value[1] >>> 0);
  return signed ? BigInt.asIntN(64, n) : n;
}

test("every IEC type reads as its OPC UA type", async () => {
  const plc = await startHost({ library: typesLibrary });
  const c = await connect(plc.url);
  try {
    for (const [name, iec, dataTypeNode, variantType, expected] of typeRows) {
      const nodeId = `ns=1;s=RES0.INSTANCE0.${name}`;
      const [value, type, description] = await c.session.read([AttributeIds.Value, AttributeIds.DataType,
        AttributeIds.Description].map((attributeId) => ({ nodeId, attributeId })));
      assert.equal(value.statusCode.name, "Good", name);
      assert.equal(type.value.value.value, dataTypeNode, `${name} DataType`);
      assert.equal(description.value.value.text, iec, `${name} Description`);
      assert.equal(value.value.dataType, variantType, `${name} variant type`);
      const got = value.value.value;
      if (typeof expected === "bigint") assert.equal(asBigInt(got, expected < 0n), expected, name);
      else if (expected instanceof Date) assert.equal(got.getTime(), expected.getTime(), name);
      else assert.equal(got, expected, name);
    }
  } finally {
    await c.close();
    await plc.stop();
  }
});
