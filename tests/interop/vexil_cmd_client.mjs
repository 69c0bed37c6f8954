// Connects an independent MCP client to vexil-cmd over its standard streams,
// lists the tools, runs commands and checks what comes back (non-ASCII
// output, exit codes, a time-out), also progress reports and a call the
// client cancels. Run by Linux Node against the Linux build, and by Windows
// Node under Wine against the Windows build.
//
// Usage: node vexil_cmd_client.mjs <path to vexil-cmd> <npm folder holding node_modules>

import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { check, eol, failures, sameJson, sleep } from "./client_checks.mjs";

const [serverPath, npmDir] = process.argv.slice(2);
if (!serverPath || !npmDir) {
  console.error("usage: node vexil_cmd_client.mjs <vexil-cmd> <npm folder>");
  process.exit(2);
}

// ES module imports do not search NODE_PATH, so resolve from the npm folder.
const requireFromNpm = createRequire(path.join(path.resolve(npmDir), "package.json"));
async function load(specifier) {
  return import(pathToFileURL(requireFromNpm.resolve(specifier)).href);
}
const { Client } = await load("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = await load("@modelcontextprotocol/sdk/client/stdio.js");


const transport = new StdioClientTransport({ command: serverPath, args: [], stderr: "inherit" });
const client = new Client({ name: "interop-check", version: "1.0.0" });

try {
  await client.connect(transport);
  const info = client.getServerVersion();
  check(info?.name === "vexil-cmd" && info?.version === "0.1.0", `server info: ${JSON.stringify(info)}`);
  check(sameJson(client.getServerCapabilities(), { tools: {} }),
        `capabilities: ${JSON.stringify(client.getServerCapabilities())}`);

  const { tools } = await client.listTools();
  check(Array.isArray(tools) && tools.length === 1, `tool count: ${JSON.stringify(tools)}`);
  const tool = tools[0] ?? {};
  check(tool.name === "run_command", `tool name: ${tool.name}`);
  check(tool.description === "Execute a shell command on the remote host. Returns stdout, stderr, and exit code.",
        `description: ${tool.description}`);
  const expectedSchema = {
    properties: {
      command: { description: "The shell command to execute", type: "string" },
      timeout_secs: { description: "Timeout in seconds. Default: 60", type: "integer" },
      working_dir: { description: "Working directory for the command. Default: system default", type: "string" },
    },
    required: ["command"],
    type: "object",
  };
  check(sameJson(tool.inputSchema, expectedSchema), `schema: ${JSON.stringify(tool.inputSchema)}`);

  const runs = [
    { what: "echo", command: "echo hello", exit_code: 0, stdout: `hello${eol}` },
    { what: "non-ASCII output", command: "echo café Grüße", exit_code: 0, stdout: `café Grüße${eol}` },
    { what: "an exit code", command: "exit 3", exit_code: 3, stdout: "" },
  ];
  for (const run of runs) {
    const result = await client.callTool({ name: "run_command", arguments: { command: run.command } });
    check(result.isError !== true, `${run.what}: isError: ${result.isError}`);
    check(Array.isArray(result.content) && result.content.length === 1 && result.content[0].type === "text",
          `${run.what}: content: ${JSON.stringify(result.content)}`);
    const value = JSON.parse(result.content?.[0]?.text ?? "null");
    check(value?.exit_code === run.exit_code && value?.stdout === run.stdout && value?.stderr === "" &&
            value?.stdout_truncated === false && value?.stderr_truncated === false,
          `${run.what}: result: ${result.content?.[0]?.text}`);
  }

  const late = await client.callTool({ name: "run_command", arguments: { command: sleep(5), timeout_secs: 1 } });
  check(late.isError === true && late.content?.[0]?.text === "command timed out after 1 seconds",
        `time-out: ${JSON.stringify(late)}`);

  const failed = await client.callTool({ name: "run_command", arguments: {} });
  check(failed.isError === true && failed.content?.[0]?.text === "missing required field: command",
        `failed call: ${JSON.stringify(failed)}`);

  // Progress: the client's progress token (its request id, an integer) gets
  // a report at 2 s from a command of 3 s (and one at 4 s should a loaded
  // machine, or Wine, make it that slow).
  const reports = [];
  const slow = await client.callTool({ name: "run_command", arguments: { command: `${sleep(3)} && echo slow` } },
                                     undefined, { onprogress: (report) => reports.push(report) });
  check(JSON.parse(slow.content[0].text).stdout === `slow${eol}`, `slow call: ${JSON.stringify(slow)}`);
  check(reports.length >= 1 &&
          reports.every((report, i) => report.progress === 2 * (i + 1) && report.message === `running for ${2 * (i + 1)} s`),
        `progress: ${JSON.stringify(reports)}`);

  // Cancel: the client aborts a 30 s command and sends notifications/cancelled;
  // the next call is answered long before the command would have ended.
  const abort = new AbortController();
  const cancelled = client.callTool({ name: "run_command", arguments: { command: sleep(30) } }, undefined,
                                    { signal: abort.signal });
  setTimeout(() => abort.abort("changed my mind"), 500);
  const outcome = await cancelled.then(() => "answered", () => "rejected");
  check(outcome === "rejected", `cancelled call: ${outcome}`);
  const next = await client.callTool({ name: "run_command", arguments: { command: "echo next" } }, undefined,
                                     { timeout: 10000 });
  check(JSON.parse(next.content[0].text).stdout === `next${eol}`, `call after the cancel: ${JSON.stringify(next)}`);
} catch (error) {
  failures.push(`error: ${error?.stack ?? error}`);
} finally {
  await client.close().catch((error) => failures.push(`close: ${error}`));
}

if (failures.length > 0) {
  for (const failure of failures) console.error(`FAIL ${failure}`);
  process.exit(1);
}
console.log("interop: ok");
