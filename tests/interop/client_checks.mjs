// What the SDK clients' interop scripts share: each system's shell and line
// end, and failures collected rather than thrown, so a run reports them all.

// The same checks in each system's shell: /bin/sh on Linux, cmd on Windows,
// whose echo ends its line with CR LF.
export const windows = process.platform === "win32";
export const eol = windows ? "\r\n" : "\n";
// Text beyond ASCII that each system's shell echoes unchanged: cmd writes
// in the console's code page, which has no "✓" (it is written as "√").
export const nonAscii = windows ? "café Grüße" : "café Grüße ✓";
export const sleep = (seconds) => (windows ? `ping -n ${seconds + 1} 127.0.0.1 >NUL` : `sleep ${seconds}`);

export const failures = [];
export function check(condition, what) {
  if (!condition) failures.push(what);
}
// The client's schema validation rebuilds objects, so member order is not
// compared here (the byte form is checked by the C++ end-to-end tests).
function canonical(value) {
  if (Array.isArray(value)) return value.map(canonical);
  if (value !== null && typeof value === "object") {
    return Object.fromEntries(Object.keys(value).sort().map((key) => [key, canonical(value[key])]));
  }
  return value;
}
export function sameJson(a, b) {
  return JSON.stringify(canonical(a)) === JSON.stringify(canonical(b));
}
