#!/usr/bin/env bash
# Runs a test program under Wine (the build's emulator, given first) with
# its output in a file, printed once the program has ended, so that ctest
# waits for the program and not for its pipes. When a console program is
# ended while Wine starts its console, Wine can leave that console's host
# process (conhost.exe --headless) running for good, holding every file
# descriptor the program had: with the test's output pipe among them,
# ctest would wait past the test's time-out for an end of output that
# never comes. Descriptors past the three standard ones are closed first
# for the same reason. The exit status is the program's.
#
#   wine_output_to_file.sh EMULATOR... PROGRAM ARG...
set -uo pipefail
for fd in /proc/$$/fd/*; do
  fd="${fd##*/}"
  [[ "$fd" =~ ^[0-9]+$ && "$fd" -gt 2 && "$fd" -ne 255 ]] && eval "exec $fd>&-" 2>/dev/null
done
output="$(mktemp)"
trap 'rm -f "$output"' EXIT
status=0
"$@" >"$output" 2>&1 || status=$?
cat "$output"
exit $status
