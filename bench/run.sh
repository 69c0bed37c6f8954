#!/usr/bin/env bash
# Builds the benchmarks in build-bench/ (Release) and runs them all, pinned to
# one CPU: one command for every figure of bench/README.md.
#   bench/run.sh [round_trips=2000]
# The SDK client of (f) is installed from npm into build-bench/npm the first
# time (the same package.json as the interop tests); without node and npm,
# (f) is skipped.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
round_trips="${1:-2000}"

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWFEN_BUILD_TESTS=OFF \
  "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target host_bench vexil_cmd_bench json_bench concurrent_bench >&2
# The Qt client's bench exists only where Qt 6 is found.
if cmake --build "$build" --target help | grep -q '^qt_lines_bench:'; then
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target qt_lines_bench >&2
fi

npm_dir=""
if command -v node >/dev/null && command -v npm >/dev/null; then
  npm_dir="$build/npm"
  if [[ ! -d "$npm_dir/node_modules/@modelcontextprotocol/sdk" ]]; then
    mkdir -p "$npm_dir"
    cp "$root/tests/interop/package.json" "$npm_dir/package.json"
    (cd "$npm_dir" && npm install --no-audit --no-fund --no-package-lock --loglevel=error >&2)
  fi
fi

# Pinned, every process of a figure shares one CPU: a ratio is then the work
# each path does, not the luck of cross-CPU wake-ups.
pin=()
command -v taskset >/dev/null && pin=(taskset -c 0)

"${pin[@]}" "$build/bin/host_bench" "$round_trips" ${npm_dir:+"$npm_dir"}
echo
"${pin[@]}" "$build/bin/vexil_cmd_bench"
echo
"${pin[@]}" "$build/bin/json_bench"
if [[ -x "$build/bin/qt_lines_bench" ]]; then
  echo
  "${pin[@]}" "$build/bin/qt_lines_bench"
fi
echo
# Not pinned: these figures measure work done side by side.
"$build/bin/concurrent_bench"
if [[ -n "$npm_dir" ]]; then
  servers_dir="$build/npm-servers"
  if [[ ! -d "$servers_dir/node_modules/@modelcontextprotocol/server-memory" ]]; then
    mkdir -p "$servers_dir"
    echo '{"name":"npm-servers","private":true}' >"$servers_dir/package.json"
    (cd "$servers_dir" && npm install --no-audit --no-fund --no-package-lock --loglevel=error \
      @modelcontextprotocol/server-memory@2026.8.31 @modelcontextprotocol/server-sequential-thinking@2026.8.31 >&2)
  fi
  echo
  node "$root/bench/npm_startup.mjs" "$build/bin/tallowfen-skill-host" "$servers_dir"
fi
