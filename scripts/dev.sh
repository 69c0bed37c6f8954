#!/usr/bin/env bash
# Set-up, build, run and test in one place.
#   scripts/dev.sh run   install what is missing, build, and run the host on ./skills
#   scripts/dev.sh test  install what is missing, build and run every test, then again
#                        under AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer,
#                        then every fuzz target for a short bounded time on its corpus
#   scripts/dev.sh fuzz [SECONDS]
#                        build the fuzz targets and run each for SECONDS (default 300),
#                        keeping what they find in build-fuzz/corpus and build-fuzz/findings
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# Debian packages the build needs (a fresh Debian 12 machine lacks most of them).
packages=(g++ cmake ninja-build pkg-config nlohmann-json3-dev rapidjson-dev libyaml-dev libspdlog-dev libfmt-dev
          libcli11-dev libgtest-dev libbenchmark-dev)
# The fuzz targets need clang and its runtime libraries (libFuzzer, the sanitizers).
fuzz_packages=(clang libclang-rt-dev)
install_missing() {  # install_missing with_node|without_node [with_fuzz]
  local missing=()
  local wanted=("${packages[@]}")
  [[ "${2:-}" == with_fuzz ]] && wanted+=("${fuzz_packages[@]}")
  for pkg in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  # The interoperability tests run the official MCP packages from npm; a
  # node and npm installed outside apt serve as well.
  if [[ "$1" == with_node ]]; then
    command -v node >/dev/null || missing+=(nodejs)
    command -v npm >/dev/null || missing+=(npm)
  fi
  [[ ${#missing[@]} -eq 0 ]] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

jobs="$(nproc 2>/dev/null || echo 2)"

build() {  # build DIR [cmake args...]
  local dir="$1"
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_tests() {  # run_tests DIR LABEL
  echo "== tests: $2" >&2
  (cd "$1" && ctest -j "$jobs" --output-on-failure --timeout 600)
}

# Every fuzz target with its seed corpus: build-fuzz/bin/NAME and fuzz/corpus/NAME.
fuzz_targets=(manifest_fuzz json_text_fuzz log_filter_fuzz output_capture_fuzz rillwork_fuzz message_loop_fuzz
              reply_reader_fuzz)

build_fuzz() {
  build "$root/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DTALLOWFEN_BUILD_FUZZ=ON \
    -DTALLOWFEN_BUILD_TESTS=OFF -DTALLOWFEN_BUILD_BENCH=OFF
}

run_fuzz() {  # run_fuzz SECONDS_PER_TARGET
  local seconds="$1" failed=0
  echo "== fuzz: ${#fuzz_targets[@]} targets, ${seconds}s each" >&2
  for name in "${fuzz_targets[@]}"; do
    # New inputs go to the build folder's corpus; the checked-in seeds stay as they are.
    local work="$root/build-fuzz/corpus/$name" findings="$root/build-fuzz/findings/$name"
    local log="$root/build-fuzz/logs/$name.log"
    mkdir -p "$work" "$findings" "$(dirname "$log")"
    local status=0
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$root/build-fuzz/bin/$name" "$work" "$root/fuzz/corpus/$name" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1 || status=$?
    local execs
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    printf '%-20s %10s executions  corpus %5s inputs  findings %s\n' "$name" "${execs:-?}" \
      "$(find "$work" "$root/fuzz/corpus/$name" -type f | wc -l)" "$(find "$findings" -type f | wc -l)" >&2
    if [[ $status -ne 0 ]]; then
      echo "fuzz target $name failed (status $status); its log: $log" >&2
      tail -n 30 "$log" >&2
      failed=1
    fi
  done
  return $failed
}

case "${1:-}" in
  run)
    # Standard output carries the host's protocol lines only: the set-up and
    # the build report on standard error.
    install_missing without_node >&2
    build "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DTALLOWFEN_BUILD_TESTS=OFF -DTALLOWFEN_BUILD_BENCH=OFF >&2
    shift
    exec "$root/build-release/bin/tallowfen-skill-host" "$@"
    ;;
  test)
    install_missing with_node with_fuzz
    build "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    run_tests "$root/build" "plain build"
    build "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DTALLOWFEN_BUILD_BENCH=OFF -DTALLOWFEN_SANITIZE=address,undefined
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_tests "$root/build-asan" "AddressSanitizer + UndefinedBehaviorSanitizer"
    build "$root/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DTALLOWFEN_BUILD_BENCH=OFF -DTALLOWFEN_SANITIZE=thread
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_tests "$root/build-tsan" "ThreadSanitizer"
    # A short bounded run of every fuzz target on its corpus: under two minutes.
    build_fuzz
    run_fuzz 12
    ;;
  fuzz)
    install_missing without_node with_fuzz
    build_fuzz
    run_fuzz "${2:-300}"
    ;;
  *)
    echo "usage: scripts/dev.sh run [host options] | scripts/dev.sh test | scripts/dev.sh fuzz [SECONDS]" >&2
    exit 2
    ;;
esac
