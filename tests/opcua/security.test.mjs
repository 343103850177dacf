// The security model: on a loopback address None and anonymous reads, with
// writes for users alone once there is a users file; under the rules for
// other addresses only SignAndEncrypt, only users, and client certificates
// only from pki/trusted. The off-loopback rules are proven on a loopback
// address with --opcua-remote-rules (the tests reach only loopback); that a
// non-loopback address takes those rules is shown by its refusal to start
// without users.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readdirSync, readFileSync, renameSync, statSync } from "node:fs";
import { join } from "node:path";
import opcua from "node-opcua-client";
import { connect, product, runHost, startHost, tempDir } from "./plc_host.mjs";
const { AttributeIds, DataType, MessageSecurityMode, OPCUAClient, SecurityPolicy } = opcua;

const gap = "ns=1;s=RES0.INSTANCE0.OUT_GAP";

function addUsers(file) {
  for (const [name, password, extra] of [["alice", "alice-secret-1", []], ["bob", "bob-secret-1", ["--read-only"]]]) {
    const r = runHost(["opcua-user", "add", name, "--users", file, ...extra], `${password}\n`);
    assert.equal(r.status, 0, r.stderr);
  }
}

async function writeGap(session, value) {
  return (await session.write({ nodeId: gap, attributeId: AttributeIds.Value,
                                value: { value: { dataType: DataType.UInt16, value } } })).name;
}

async function endpoints(url) {
  const client = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 } });
  await client.connect(url);
  const found = await client.getEndpoints();
  await client.disconnect();
  return found;
}

test("off the loopback rules: SignAndEncrypt, users only, client certificates from pki/trusted", async () => {
  const state = tempDir("state");
  const users = join(state, "opcua-users");
  addUsers(users);
  assert.doesNotMatch(readFileSync(users, "utf8"), /secret/);
  const plc = await startHost({ stateDir: state, args: ["--opcua-remote-rules", "--opcua-users", users,
                                                       "--opcua-writable", "OUT_GAP"] });
  try {
    const offered = await endpoints(plc.url);
    assert.ok(offered.every((e) => e.securityMode === MessageSecurityMode.SignAndEncrypt));
    assert.deepEqual(offered.map((e) => e.securityPolicyUri.split("#")[1]).sort(),
                     ["Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss", "Basic256Sha256"]);
    assert.ok(offered.every((e) => e.userIdentityTokens.every((t) => t.tokenType === 1)), "user names only");

    await assert.rejects(connect(plc.url, { mustExist: false }), "None is refused");
    await assert.rejects(connect(plc.url, { secure: true, user: ["alice", "alice-secret-1"] }),
                         "an untrusted client certificate is refused");
    const rejected = join(state, "pki", "rejected");
    const refused = readdirSync(rejected);
    assert.equal(refused.length, 1, "the refused certificate lands in pki/rejected");
    renameSync(join(rejected, refused[0]), join(state, "pki", "trusted", refused[0]));

    // Anonymous is not offered, so the client does not even try.
    await assert.rejects(connect(plc.url, { secure: true }), /BadIdentityToken|ANONYMOUS user token policy/,
                         "anonymous is refused");
    await assert.rejects(connect(plc.url, { secure: true, user: ["alice", "wrong"] }), /BadUserAccessDenied/);
    await assert.rejects(connect(plc.url, { secure: true, user: ["mallory", "alice-secret-1"] }), /BadUserAccessDenied/);
    for (const policy of [SecurityPolicy.Basic256Sha256, SecurityPolicy.Aes128_Sha256_RsaOaep,
                          SecurityPolicy.Aes256_Sha256_RsaPss]) {
      const alice = await connect(plc.url, { secure: true, policy, user: ["alice", "alice-secret-1"] });
      assert.equal(await writeGap(alice.session, 0x4321), "Good", policy);
      await alice.close();
    }
    const bob = await connect(plc.url, { secure: true, user: ["bob", "bob-secret-1"] });
    assert.equal(await writeGap(bob.session, 1), "BadUserAccessDenied", "a read-only user");
    assert.equal((await bob.session.read({ nodeId: gap, attributeId: AttributeIds.Value })).value.value, 0x4321);
    await bob.close();
  } finally {
    await plc.stop();
  }
});

test("on loopback anonymous clients read; with a users file only a user with the write role writes", async () => {
  const state = tempDir("state");
  const users = join(state, "opcua-users");
  addUsers(users);
  const plc = await startHost({ stateDir: state, args: ["--opcua-users", users, "--opcua-writable", "OUT_GAP"] });
  try {
    const anonymous = await connect(plc.url);
    assert.equal(await writeGap(anonymous.session, 7), "BadUserAccessDenied");
    const access = await anonymous.session.read({ nodeId: gap, attributeId: AttributeIds.UserAccessLevel });
    assert.equal(access.value.value & 2, 0, "no CurrentWrite for anonymous");
    await anonymous.close();
    // The password goes encrypted with the server's key, also over None.
    const alice = await connect(plc.url, { user: ["alice", "alice-secret-1"] });
    assert.equal(await writeGap(alice.session, 7), "Good");
    await alice.close();
  } finally {
    await plc.stop();
  }
});

test("an address off the loopback without users is refused before anything is served", () => {
  const r = runHost(["run", "--for", "1s", "--library", product, "--state-dir", tempDir("state"),
                     "--opcua", "0.0.0.0:0"]);
  assert.equal(r.status, 2);
  assert.match(r.stderr, /only users may log in/);
});

test("a port another server serves is refused before the PLC starts", async () => {
  const plc = await startHost({ library: product });
  try {
    const state = tempDir("state");
    const r = runHost(["run", "--for", "1s", "--library", product, "--state-dir", state, "--opcua", `127.0.0.1:${plc.port}`]);
    assert.equal(r.status, 1);
    assert.match(r.stderr, /cannot serve there/);
    assert.ok(!readdirSync(state).some((f) => f.startsWith("retain_buffer_file")), "no retain file written");
  } finally {
    await plc.stop();
  }
});

test("opcua-info names the endpoint, the policies and the certificate the server uses", async () => {
  const state = tempDir("state");
  const r = runHost(["opcua-info", "--state-dir", state, "--opcua", "127.0.0.1:4840"]);
  assert.equal(r.status, 0, r.stderr);
  const certificate = join(state, "opcua-server-cert.der");
  assert.equal(statSync(certificate).mode & 0o777, 0o600);
  assert.equal(statSync(join(state, "opcua-server-key.der")).mode & 0o777, 0o600);
  const digest = createHash("sha256").update(readFileSync(certificate)).digest("hex").toUpperCase().match(/../g).join(":");
  assert.match(r.stdout, /^endpoint: opc\.tcp:\/\/127\.0\.0\.1:4840$/m);
  assert.match(r.stdout, /SecurityPolicy#None/);
  assert.match(r.stdout, /SecurityPolicy#Aes256_Sha256_RsaPss \(SignAndEncrypt\)/);
  assert.ok(r.stdout.includes(digest), r.stdout);
  // The server started on the same folder presents that certificate.
  const plc = await startHost({ stateDir: state });
  try {
    const [endpoint] = await endpoints(plc.url);
    assert.equal(createHash("sha256").update(endpoint.serverCertificate).digest("hex").toUpperCase().match(/../g).join(":"),
                 digest);
  } finally {
    await plc.stop();
  }
});
