#!/usr/bin/env bash
# Runs a Windows program under Wine with a display, in a Wine prefix of its
# own: Wine gives a program a working console (one that WriteConsoleW writes
# to and ReadConsoleOutputCharacterW reads back) only when its desktop has a
# display. The display is a private Xvfb, ended with Wine's server when the
# program has ended.
#   wine_display.sh PREFIX PROGRAM [ARG...]
set -euo pipefail

prefix="$1"
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$(dirname "$prefix")"

work="$(mktemp -d)"
xvfb_pid=""
finish() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

# Xvfb picks a free display and writes its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" </dev/null >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -s "$work/display" ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[[ -s "$work/display" ]] || { echo "Xvfb gave no display in 10 s" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

# A server left from an earlier run knows another display. The first
# program starts the prefix's background services, which must not hold the
# caller's pipes.
wineserver -k </dev/null >/dev/null 2>&1 || true
wineserver -w </dev/null >/dev/null 2>&1 || true
wine cmd /C exit </dev/null >/dev/null 2>&1
wine "$@"
