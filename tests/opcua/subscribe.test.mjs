// A subscription sees OUT_GAP's rhythm as the program makes it: 16#FFFF for
// 1 s after each 3 s phase of OUT_T or OUT_F (application/Res0.cpp), so 0
// for 3 s, 16#FFFF for 1 s, at a 20 ms cycle.
import { test } from "node:test";
import assert from "node:assert/strict";
import opcua from "node-opcua-client";
const { AttributeIds, ClientSubscription, ClientMonitoredItem, TimestampsToReturn } = opcua;
import { connect, product, startHost } from "./plc_host.mjs";

test("a monitored item sees OUT_GAP alternate between 0 and 16#FFFF at the program's rhythm", async () => {
  const plc = await startHost({ library: product });
  const c = await connect(plc.url);
  try {
    const subscription = ClientSubscription.create(c.session, {
      requestedPublishingInterval: 50, requestedMaxKeepAliveCount: 20, requestedLifetimeCount: 600,
      maxNotificationsPerPublish: 100, publishingEnabled: true });
    await new Promise((resolve) => subscription.on("started", resolve));
    const changes = [];
    const item = ClientMonitoredItem.create(subscription,
      { nodeId: "ns=1;s=RES0.INSTANCE0.OUT_GAP", attributeId: AttributeIds.Value },
      { samplingInterval: 0, discardOldest: false, queueSize: 100 }, TimestampsToReturn.Both);
    item.on("changed", (dv) => changes.push([dv.value.value, dv.sourceTimestamp.getTime()]));
    await new Promise((resolve) => item.on("initialized", resolve));
    // 0 ms (as fast as possible) is revised to the cycle period.
    assert.equal(item.monitoringParameters.samplingInterval, 20);
    await new Promise((r) => setTimeout(r, 10500));
    await subscription.terminate();

    assert.ok(changes.every(([v]) => v === 0 || v === 0xffff), JSON.stringify(changes));
    for (let i = 1; i < changes.length; ++i) assert.notEqual(changes[i][0], changes[i - 1][0], "only changes notified");
    // Whole phases: from the first rise on.
    const phases = [];
    const first = changes.findIndex(([v]) => v === 0xffff);
    for (let i = first; i + 1 < changes.length; ++i)
      phases.push([changes[i][0], (changes[i + 1][1] - changes[i][1]) / 1000]);
    assert.ok(phases.filter(([v]) => v === 0xffff).length >= 2, JSON.stringify(phases));
    for (const [value, seconds] of phases) {
      const [low, high] = value === 0xffff ? [0.95, 1.1] : [2.9, 3.1];
      assert.ok(seconds >= low && seconds <= high, `${value} for ${seconds} s: ${JSON.stringify(phases)}`);
    }
  } finally {
    await c.close();
    await plc.stop();
  }
});
