#!/usr/bin/env bash
# Set-up, build, run and test in one place.
#   scripts/dev.sh run   install what is missing, build, and run the host on ./skills
#   scripts/dev.sh test  install what is missing, build and run every test, then again
#                        under AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# Debian packages the build needs (a fresh Debian 12 machine lacks most of them).
packages=(g++ cmake ninja-build pkg-config nlohmann-json3-dev rapidjson-dev libyaml-dev libspdlog-dev libfmt-dev
          libcli11-dev libgtest-dev libbenchmark-dev)
install_missing() {  # install_missing with_node
  local missing=()
  for pkg in "${packages[@]}"; do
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
    install_missing with_node
    build "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    run_tests "$root/build" "plain build"
    build "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DTALLOWFEN_BUILD_BENCH=OFF -DTALLOWFEN_SANITIZE=address,undefined
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_tests "$root/build-asan" "AddressSanitizer + UndefinedBehaviorSanitizer"
    build "$root/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DTALLOWFEN_BUILD_BENCH=OFF -DTALLOWFEN_SANITIZE=thread
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_tests "$root/build-tsan" "ThreadSanitizer"
    ;;
  *)
    echo "usage: scripts/dev.sh run [host options] | scripts/dev.sh test" >&2
    exit 2
    ;;
esac
