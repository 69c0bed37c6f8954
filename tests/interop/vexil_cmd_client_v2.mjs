// The official MCP client of the SDK's second generation
// (@modelcontextprotocol/client) drives vexil-cmd in each of its version
// negotiation modes: 'legacy' (the initialize handshake, no probe), 'auto'
// (a server/discover probe, falling back to initialize) and pinned to
// 2026-07-28 (the modern era or nothing). With TALLOWFEN_CONCURRENT=1,
// vexil-cmd serves both eras, so 'auto' and the pin land in the modern era;
// without it, its bytes are those of 2024-11-05 alone, so 'auto' falls back
// and the pin fails. Each mode lists the tools, runs a command with
// non-ASCII output, follows progress and cancels a call.
//
// Usage: node vexil_cmd_client_v2.mjs <path to vexil-cmd> <npm folder holding node_modules>

import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { check, eol, failures, nonAscii, sameJson, sleep } from "./client_checks.mjs";

const [serverPath, npmDir] = process.argv.slice(2);
if (!serverPath || !npmDir) {
  console.error("usage: node vexil_cmd_client_v2.mjs <vexil-cmd> <npm folder>");
  process.exit(2);
}

// ES module imports do not search NODE_PATH, so resolve from the npm folder.
const requireFromNpm = createRequire(path.join(path.resolve(npmDir), "package.json"));
async function load(specifier) {
  return import(pathToFileURL(requireFromNpm.resolve(specifier)).href);
}
const { Client } = await load("@modelcontextprotocol/client");
const { StdioClientTransport, getDefaultEnvironment } = await load("@modelcontextprotocol/client/stdio");


const expectedSchema = {
  properties: {
    command: { description: "The shell command to execute", type: "string" },
    timeout_secs: { description: "Timeout in seconds. Default: 60", type: "integer" },
    working_dir: { description: "Working directory for the command. Default: system default", type: "string" },
  },
  required: ["command"],
  type: "object",
};

function connectWith(mode, concurrent) {
  const env = { ...getDefaultEnvironment() };
  if (concurrent) env.TALLOWFEN_CONCURRENT = "1";
  const transport = new StdioClientTransport({ command: serverPath, args: [], env, stderr: "inherit" });
  const client = new Client({ name: "interop-check-v2", version: "2.0.0" }, { versionNegotiation: { mode } });
  return { client, connecting: client.connect(transport) };
}

function modeName(mode) {
  return typeof mode === "string" ? mode : `pin ${mode.pin}`;
}

// One mode against vexil-cmd serving both eras: what it negotiates, then the
// whole round of list, call, progress and cancel.
async function driveBothEras(mode, era, version) {
  const name = modeName(mode);
  const { client, connecting } = connectWith(mode, true);
  try {
    await connecting;
    check(client.getProtocolEra() === era, `${name}: era ${client.getProtocolEra()}, expected ${era}`);
    check(client.getNegotiatedProtocolVersion() === version,
          `${name}: version ${client.getNegotiatedProtocolVersion()}, expected ${version}`);
    const info = client.getServerVersion();
    check(info?.name === "vexil-cmd" && info?.version === "0.1.0", `${name}: server info ${JSON.stringify(info)}`);
    check(sameJson(client.getServerCapabilities(), { tools: {} }),
          `${name}: capabilities ${JSON.stringify(client.getServerCapabilities())}`);
    if (era === "modern") {
      const discover = client.getDiscoverResult();
      check(Array.isArray(discover?.supportedVersions) && discover.supportedVersions.includes("2026-07-28") &&
              discover.supportedVersions.includes("2024-11-05"),
            `${name}: discover ${JSON.stringify(discover)}`);
    }

    const { tools } = await client.listTools();
    check(Array.isArray(tools) && tools.length === 1 && tools[0].name === "run_command" &&
            sameJson(tools[0].inputSchema, expectedSchema),
          `${name}: tools ${JSON.stringify(tools)}`);

    const result = await client.callTool({ name: "run_command", arguments: { command: `echo ${nonAscii}` } });
    const value = JSON.parse(result.content?.[0]?.text ?? "null");
    check(result.isError !== true && value?.exit_code === 0 && value?.stdout === `${nonAscii}${eol}`,
          `${name}: non-ASCII call ${JSON.stringify(result)}`);

    // Progress: a report at 2 s from a command of 3 s (one at 4 s too on a
    // slow machine), each before the reply.
    const reports = [];
    const slow = await client.callTool({ name: "run_command", arguments: { command: `${sleep(3)} && echo slow` } },
                                       { onprogress: (report) => reports.push(report) });
    check(JSON.parse(slow.content?.[0]?.text ?? "null")?.stdout === `slow${eol}`,
          `${name}: slow call ${JSON.stringify(slow)}`);
    check(reports.length >= 1 &&
            reports.every((report, i) => report.progress === 2 * (i + 1) &&
                                         report.message === `running for ${2 * (i + 1)} s`),
          `${name}: progress ${JSON.stringify(reports)}`);

    // Cancel: the client aborts a 30 s command; the next call is answered
    // long before that command would have ended.
    const abort = new AbortController();
    const cancelled = client.callTool({ name: "run_command", arguments: { command: sleep(30) } },
                                      { signal: abort.signal });
    setTimeout(() => abort.abort("changed my mind"), 500);
    const outcome = await cancelled.then(() => "answered", () => "rejected");
    check(outcome === "rejected", `${name}: cancelled call ${outcome}`);
    const started = Date.now();
    const next = await client.callTool({ name: "run_command", arguments: { command: "echo next" } },
                                       { timeout: 20000 });
    check(JSON.parse(next.content?.[0]?.text ?? "null")?.stdout === `next${eol}` && Date.now() - started < 20000,
          `${name}: call after the cancel ${JSON.stringify(next)}`);

    // The modern era's list-change stream: accepted, honouring nothing
    // (vexil-cmd's one tool never changes), and closed by the client.
    if (era === "modern") {
      const subscription = await client.listen({ toolsListChanged: true });
      check(sameJson(subscription.honoredFilter, {}), `${name}: honoured ${JSON.stringify(subscription.honoredFilter)}`);
      await subscription.close();
      check((await subscription.closed) === "local", `${name}: subscription end`);
      const again = await client.listTools({}, { cache: "bypass" });
      check(again.tools?.length === 1, `${name}: list after the subscription ${JSON.stringify(again)}`);
    }
  } catch (error) {
    failures.push(`${name}: error: ${error?.stack ?? error}`);
  } finally {
    await client.close().catch((error) => failures.push(`${name}: close: ${error}`));
  }
}

// vexil-cmd in its default mode speaks 2024-11-05 alone: 'auto' falls back
// to it, a pin on 2026-07-28 is refused.
async function driveDefault() {
  {
    const { client, connecting } = connectWith("auto", false);
    try {
      await connecting;
      check(client.getProtocolEra() === "legacy" && client.getNegotiatedProtocolVersion() === "2024-11-05",
            `default auto: ${client.getProtocolEra()} ${client.getNegotiatedProtocolVersion()}`);
      const { tools } = await client.listTools();
      check(tools?.length === 1 && tools[0].name === "run_command", `default auto: tools ${JSON.stringify(tools)}`);
    } catch (error) {
      failures.push(`default auto: error: ${error?.stack ?? error}`);
    } finally {
      await client.close().catch((error) => failures.push(`default auto: close: ${error}`));
    }
  }
  {
    const { client, connecting } = connectWith({ pin: "2026-07-28" }, false);
    const outcome = await connecting.then(() => "connected", (error) => `refused: ${error?.message ?? error}`);
    check(outcome.startsWith("refused"), `default pin: ${outcome}`);
    await client.close().catch(() => {});
  }
}

await driveBothEras("legacy", "legacy", "2025-11-25");
await driveBothEras("auto", "modern", "2026-07-28");
await driveBothEras({ pin: "2026-07-28" }, "modern", "2026-07-28");
await driveDefault();

if (failures.length > 0) {
  for (const failure of failures) console.error(`FAIL ${failure}`);
  process.exit(1);
}
console.log("interop (SDK 2.x client, legacy, auto, pinned 2026-07-28): ok");
