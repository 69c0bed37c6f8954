// Start-up with real MCP servers from npm: six skills of kind npm (the
// official memory and sequential-thinking servers, three each, started
// through npx) until capabilitiesReady, the host in serial mode against the
// same host in concurrent mode, alternated in one run.
// Usage: node npm_startup.mjs HOST DIR [rounds=5]
// DIR holds node_modules with both servers installed (bench/run.sh puts them
// there); the host runs in DIR, so npx finds them there.

import { spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { performance } from "node:perf_hooks";

const [hostArg, dirArg, roundsText] = process.argv.slice(2);
if (!hostArg || !dirArg) {
  console.error("usage: node npm_startup.mjs HOST DIR [rounds]");
  process.exit(2);
}
const host = resolve(hostArg);
const dir = resolve(dirArg);
const rounds = Number(roundsText ?? 5);
const packages = ["@modelcontextprotocol/server-memory", "@modelcontextprotocol/server-sequential-thinking"];

const skills = join(dir, "startup-skills");
for (let i = 0; i < 6; ++i) {
  const name = `npm-skill-${i}`;
  mkdirSync(join(skills, name), { recursive: true });
  writeFileSync(
    join(skills, name, "SKILL.md"),
    `---\nname: ${name}\nmetadata:\n  openclaw:\n    install:\n      - id: main\n        kind: npm\n` +
      `        package: "${packages[i % 2]}"\n---\n# ${name}\n`,
  );
}

// Milliseconds from the host's start to its first line, which must report
// the tools of all six servers.
function startUp(concurrent) {
  return new Promise((resolve, reject) => {
    const env = { ...process.env, NO_COLOR: "1" };
    delete env.TALLOWFEN_LOG;
    if (concurrent) env.TALLOWFEN_CONCURRENT = "1";
    else delete env.TALLOWFEN_CONCURRENT;
    const started = performance.now();
    const child = spawn(host, ["--skills-dir", skills], { cwd: dir, env, stdio: ["pipe", "pipe", "ignore"] });
    let output = "";
    let elapsed = null;
    child.stdout.on("data", (chunk) => {
      output += chunk;
      const newline = output.indexOf("\n");
      if (elapsed !== null || newline < 0) return;
      elapsed = performance.now() - started;
      const report = JSON.parse(output.slice(0, newline));
      if (report.type !== "capabilitiesReady" || report.tools.length < 6) {
        reject(new Error(`not every server started: ${output.slice(0, newline)}`));
      }
      child.stdin.end();
    });
    child.on("error", reject);
    child.on("exit", () => (elapsed === null ? reject(new Error("the host ended without a report")) : resolve(elapsed)));
  });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
await startUp(true); // warms the file cache
const serial = [];
const concurrent = [];
for (let i = 0; i < rounds; ++i) {
  serial.push(await startUp(false));
  concurrent.push(await startUp(true));
}
const s = median(serial);
const c = median(concurrent);
console.log(
  `real npm servers, 6 skills, start-up to capabilitiesReady, medians of ${rounds}: ` +
    `serial ${s.toFixed(0)} ms, concurrent ${c.toFixed(0)} ms, concurrent / serial ${(c / s).toFixed(2)}`,
);
