// plc-host as a user runs it, and node-opcua clients for it. The programs
// come from the environment CTest sets: PLC_HOST, PLC_LIBRARY (the product)
// and PLC_TYPES_LIBRARY (the test application with every type).
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import opcua from "node-opcua-client";
import certificateManagerModule from "node-opcua-certificate-manager";
const { OPCUAClient, MessageSecurityMode, SecurityPolicy } = opcua;
const { OPCUACertificateManager } = certificateManagerModule;

export const host = process.env.PLC_HOST;
export const product = process.env.PLC_LIBRARY;
export const typesLibrary = process.env.PLC_TYPES_LIBRARY;

// Folders of the run, removed at its end.
const made = [];
process.on("exit", () => made.forEach((dir) => rmSync(dir, { recursive: true, force: true })));
export function tempDir(name) {
  made.push(mkdtempSync(join(tmpdir(), `plc-opcua-${name}-`)));
  return made.at(-1);
}

// Windows: plc-host.exe under Wine, which has no web view (run instead of serve).
const underWine = process.env.PLC_HOST_WINE === "1";

// `plc-host serve` with an OPC UA server and the web view on free loopback
// ports, resolved once it announces both.
export function startHost({ library = product, args = [], seconds = 120, stateDir } = {}) {
  const state = stateDir ?? tempDir("state");
  const common = ["--for", `${seconds}s`, "--library", library, "--state-dir", state, "--opcua", "127.0.0.1:0", ...args];
  const command = underWine ? [host, "run", ...common] : ["serve", ...common, "--http", "127.0.0.1:0"];
  const child = spawn(underWine ? "wine" : host, command, { stdio: ["ignore", "pipe", "pipe"] });
  const output = [];
  const running = { child, state, output };
  running.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  running.stop = async () => {
    child.kill("SIGTERM");
    return running.exited;
  };
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    createInterface({ input: child.stderr }).on("line", (line) => output.push(line));
    lines.on("line", (line) => {
      output.push(line);
      const opcua = line.match(/^OPC UA on (opc\.tcp:\/\/[\d.]+:(\d+))/);
      if (opcua) Object.assign(running, { url: opcua[1], port: Number(opcua[2]) });
      // Piped, plc-host names the token's file rather than printing the token.
      const web = line.match(/^web view: (http:\/\/\S+?)\/? token(?:: (\S+)| in (\S+))/);
      if (web) Object.assign(running, { http: web[1], token: web[2] ?? readFileSync(web[3], "utf8").trim() });
      if (running.url && (running.http || underWine)) resolve(running);
    });
    running.exited.then((e) => reject(new Error(`plc-host ended (${e.code ?? e.signal}): ${output.join("\n")}`)));
  });
}

// Runs plc-host to its end: { status, stdout, stderr }.
export function runHost(args, input) {
  const r = spawnSync(host, args, { input, encoding: "utf8" });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

// One client certificate for the whole run (made once, in its own folder).
const pkiRoot = join(tempDir("client"), "pki");
mkdirSync(pkiRoot, { recursive: true });
let certificates;
async function certificateManager() {
  if (!certificates) {
    certificates = new OPCUACertificateManager({ rootFolder: pkiRoot, automaticallyAcceptUnknownCertificate: true });
    await certificates.initialize();
  }
  return certificates;
}
export const clientCertificateFile = join(pkiRoot, "own", "certs", "client_certificate.pem");

// A connected client and a session on it; `close` ends both.
export async function connect(url, { secure = false, policy = SecurityPolicy.Basic256Sha256, user, mustExist = true,
                                     certificateFile, privateKeyFile } = {}) {
  const client = OPCUAClient.create({
    applicationName: "plc-host-tests",
    applicationUri: "urn:plc-host-tests",
    clientCertificateManager: await certificateManager(),
    certificateFile, privateKeyFile,
    securityMode: secure ? MessageSecurityMode.SignAndEncrypt : MessageSecurityMode.None,
    securityPolicy: secure ? policy : SecurityPolicy.None,
    endpointMustExist: mustExist,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    requestedSessionTimeout: 20000,
  });
  try {
    await client.connect(url);
    const session = await client.createSession(user ? { type: 1, userName: user[0], password: user[1] } : undefined);
    return { client, session, close: async () => { await session.close(); await client.disconnect(); } };
  } catch (e) {
    await client.disconnect();
    throw e;
  }
}

// The web view's answer to GET `path`.
export async function webGet(running, path) {
  const r = await fetch(`${running.http}${path}`, { headers: { Authorization: `Bearer ${running.token}` } });
  return r.json();
}
