#!/usr/bin/env bash
# System calls and context switches per call of the host and of the relay
# (the floor), for a small call and a 1 MiB result, counted by `perf stat` on
# the middle process alone (all its threads) while CALLS calls pass through it.
# Pinned to one CPU like run.sh. Needs perf (Debian: linux-perf) and the
# right to trace (root, or kernel.perf_event_paranoid <= 1).
#   bench/counts.sh [calls=2000]   (after bench/run.sh has built build-bench/)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bench="$root/build-bench/bin/host_bench"
calls="${1:-2000}"
command -v perf >/dev/null || { echo "counts.sh: perf is not installed" >&2; exit 1; }
pin=()
command -v taskset >/dev/null && pin=(taskset -c 0)

count() {
  local middle=$1 kind=$2 n=$3 out
  out=$(mktemp)
  coproc BENCH { "${pin[@]}" "$bench" count "$middle" "$kind" "$n"; }
  local pid
  read -r pid <&"${BENCH[0]}"
  perf stat -x, -e raw_syscalls:sys_enter,context-switches,task-clock -p "$pid" -o "$out" &
  local perf_pid=$!
  sleep 0.5
  echo go >&"${BENCH[1]}"
  local line
  read -r line <&"${BENCH[0]}"
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
  echo end >&"${BENCH[1]}"
  wait "$BENCH_PID" || true
  awk -F, -v n="$n" -v what="$middle $kind" '
    /raw_syscalls/ {s=$1} /context-switches/ {c=$1} /task-clock/ {t=$1}
    END {printf "%-12s system calls %6.2f  context switches %6.2f  CPU %8.2f us  per call\n", what, s/n, c/n, t*1000/n}' "$out"
  rm -f "$out"
}

for kind in small blob; do
  n=$calls
  [[ $kind == blob ]] && n=$(( calls / 10 > 50 ? calls / 10 : 50 ))
  count host "$kind" "$n"
  count relay "$kind" "$n"
done
