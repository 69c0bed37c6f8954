// (f) of host_bench: the official TypeScript SDK client calls the "echo" tool
// of bench_fast_server directly over its standard streams and prints the
// median time per call in microseconds on one line.
//
// Usage: node sdk_client.mjs <bench_fast_server> <npm folder holding node_modules> [calls]

import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [serverPath, npmDir, callsText] = process.argv.slice(2);
const calls = Number(callsText ?? 500);

const requireFromNpm = createRequire(path.join(path.resolve(npmDir), "package.json"));
async function load(specifier) {
  return import(pathToFileURL(requireFromNpm.resolve(specifier)).href);
}
const { Client } = await load("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = await load("@modelcontextprotocol/sdk/client/stdio.js");

const client = new Client({ name: "bench", version: "0" });
await client.connect(new StdioClientTransport({ command: serverPath, args: [], stderr: "inherit" }));
for (let i = 0; i < 100; ++i) await client.callTool({ name: "echo", arguments: {} });
const rounds = [];
for (let r = 0; r < 5; ++r) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < calls; ++i) {
    const result = await client.callTool({ name: "echo", arguments: {} });
    if (result.content[0].text !== "hello") throw new Error("unexpected result");
  }
  rounds.push(Number(process.hrtime.bigint() - start) / 1000 / calls);
}
rounds.sort((a, b) => a - b);
console.log(rounds[2].toFixed(2));
await client.close();
