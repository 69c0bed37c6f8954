#!/usr/bin/env bash
# Set-up, build, run and test in one place.
#   scripts/dev.sh run   install what is missing, build, and run the host on ./skills
#   scripts/dev.sh test  install what is missing, check the format, run clang-tidy on the
#                        product code, build and run every test, then again
#                        under AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer,
#                        then every fuzz target for a short bounded time on its corpus,
#                        then the packages (archive, install, shared libraries, .deb), then cross-built for
#                        Windows under Wine with its zip and install
#   scripts/dev.sh fuzz [SECONDS]
#                        build the fuzz targets and run each for SECONDS (default 300),
#                        keeping what they find in build-fuzz/corpus and build-fuzz/findings
#   scripts/dev.sh console [SKILLS_DIR...]
#                        install what is missing, build, and open the Skill Console (Qt) on
#                        ./skills or the folders given
#   scripts/dev.sh windows  only the Windows cross build and its tests under Wine
#   scripts/dev.sh deb      only the Debian packages' stage of the test command (build-deb/;
#                        installs and removes them with apt)
#   scripts/dev.sh tidy     only the clang-tidy stage of the test command (configures build/)
#   scripts/dev.sh format   rewrite every C++ file in the repository's .clang-format style
#                        (the test command checks it first, and fails on a difference)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# Debian packages the build needs (a fresh Debian 12 machine lacks most of them).
packages=(g++ cmake ninja-build pkg-config ccache nlohmann-json3-dev rapidjson-dev libyaml-dev libspdlog-dev libfmt-dev
          libcli11-dev libgtest-dev libbenchmark-dev)
# The Qt client, the Skill Console and their tests (Linux only: Debian has no
# Qt for MinGW). The tests draw offscreen, with a font to draw text in.
qt_packages=(qt6-base-dev qt6-base-dev-tools fonts-dejavu-core)
# The fuzz targets need clang and its runtime libraries (libFuzzer, the sanitizers).
fuzz_packages=(clang libclang-rt-dev)
# The Windows cross build and its tests: MinGW-w64 with POSIX threads, Wine,
# dpkg-dev to unpack Debian's libyaml source package, and Xvfb, a display
# without a screen, without which Wine gives no working console.
windows_packages=(g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev googletest xvfb)
# The package checks: dpkg-shlibdeps for the .deb's dependencies, lintian
# for Debian's rules, Python for the Python example skill (Node comes with the interop tests' packages).
package_packages=(dpkg-dev python3 lintian)
# The format check uses the clang-format the style file was written for; the
# static check clang-tidy of the same version.
format_packages=(clang-format-14)
tidy_packages=(clang-tidy-14)
install_missing() {  # install_missing with_node|without_node [extra packages...]
  local missing=()
  local wanted=("${packages[@]}" "${@:2}")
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

# Every build goes through ccache: a second run of the test command, or one
# from another clone on the same machine, compiles only what changed. Paths
# are hashed relative to the repository and without the build folder's own
# path, so clones in other folders share it.
export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

# libyaml and GoogleTest built for Windows, once, into DIR/windows-deps:
# libyaml from Debian's own source package, fetched through a private source
# list (the machine's /etc/apt is left untouched), GoogleTest from Debian's
# /usr/src/googletest.
windows_deps() {  # windows_deps DIR
  local deps="$1/windows-deps"
  local prefix="$deps/prefix"
  local toolchain="$root/cmake/mingw-w64-x86_64.cmake"
  if [[ ! -f "$prefix/lib/libyaml.a" ]]; then
    local apt_dir="$deps/apt"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts.d" "$deps/src"
    # The same mirror and suite as the machine's own packages.
    local mirror suite
    mirror="$(apt-get indextargets --format '$(REPO_URI)' 'Created-By: Packages' 2>/dev/null | head -n1)"
    suite="$(apt-get indextargets --format '$(RELEASE)' 'Created-By: Packages' 2>/dev/null | head -n1)"
    mirror="${mirror:-http://deb.debian.org/debian/}"
    suite="${suite:-bookworm}"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" >"$apt_dir/sources.list"
    local apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts.d"
                    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
    apt-get "${apt_opts[@]}" -qq update
    (cd "$deps/src" && apt-get "${apt_opts[@]}" -qq source libyaml >/dev/null)
    local yaml_src
    yaml_src="$(find "$deps/src" -maxdepth 1 -type d -name 'libyaml-*' | head -n1)"
    cmake -S "$yaml_src" -B "$deps/yaml-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
    cmake --build "$deps/yaml-build" -j "$jobs" --target install >/dev/null
  fi
  if [[ ! -f "$prefix/lib/libgtest.a" ]]; then
    cmake -S /usr/src/googletest -B "$deps/gtest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
    cmake --build "$deps/gtest-build" -j "$jobs" --target install >/dev/null
  fi
}

# Wine's first process starts background services that inherit the caller's
# pipes and would keep ctest waiting: start them (and the prefix) first.
wine_ready() {
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # A persistent server may already be running from an earlier stage or run:
  # then -p fails, and that one serves.
  wineserver -p 2>/dev/null || true
  wine cmd /C exit </dev/null >/dev/null 2>&1
}

# Builds the package of build folder DIR, unpacks it, starts the host from
# the unpacked folder as the front-end would (through RUNNER, e.g. wine) and
# checks that it reports run_command and that a tool call runs a command.
package_test() {  # package_test DIR LABEL [RUNNER]
  local dir label="$2" runner="${3:-}"
  dir="$(cd "$1" && pwd)"
  local started=$SECONDS
  (cd "$dir" && timeout 600 cpack >/dev/null)
  local archive
  archive="$(find "$dir" -maxdepth 1 \( -name 'tallowfen-*.zip' -o -name 'tallowfen-*.tar.gz' \) | head -n1)"
  local unpack
  unpack="$(mktemp -d)"
  case "$archive" in
    *.zip) (cd "$unpack" && cmake -E tar xf "$archive") ;;
    *) tar -C "$unpack" -xzf "$archive" ;;
  esac
  local folder
  folder="$(find "$unpack" -mindepth 1 -maxdepth 1 -type d | head -n1)"
  local file
  for file in README.md LICENSE docs/writing-a-skill.md examples/skill-template/CMakeLists.txt \
              lib/cmake/Tallowfen/TallowfenConfig.cmake include/tallowfen/rillwork/server.h; do
    if [[ ! -f "$folder/$file" ]]; then
      echo "package test failed ($label): $(basename "$archive") holds no $file" >&2
      rm -rf "$unpack"
      return 1
    fi
  done
  # Nothing in a package (programs and libraries included) points back into
  # the tree it was built from.
  local leaked
  leaked="$(grep -rl -e "$root" -e "$dir" "$folder" || true)"
  if [[ -n "$leaked" ]]; then
    echo "package test failed ($label): files of $(basename "$archive") name the source or build folder:" >&2
    echo "$leaked" >&2
    rm -rf "$unpack"
    return 1
  fi
  # The programs are stripped of their symbols in the package.
  local program
  for program in "$folder"/tallowfen-skill-host* "$folder"/vexil-cmd* "$folder"/tallowfen-skill-console*; do
    [[ -f "$program" && -f "$dir/bin/$(basename "$program")" ]] || continue
    echo "   $(basename "$program"): $(stat -c %s "$dir/bin/$(basename "$program")") bytes built," \
      "$(stat -c %s "$program") bytes packaged" >&2
  done
  local host=./tallowfen-skill-host
  [[ -f "$folder/tallowfen-skill-host.exe" ]] && host=./tallowfen-skill-host.exe
  local request='{"type":"toolCall","id":"p1","tool":"run_command","args":{"command":"echo packaged-ok"}}'
  local output
  output="$(cd "$folder" && printf '%s\n' "$request" | timeout 120 $runner "$host" 2>"$unpack/stderr.txt")" || true
  # A build with the Skill Console ships it; it must start from the package.
  local console_help="not built"
  if [[ -f "$dir/bin/tallowfen-skill-console" ]]; then
    console_help="$(cd "$folder" && QT_QPA_PLATFORM=offscreen timeout 60 ./tallowfen-skill-console --help 2>&1)" ||
      console_help="failed: $console_help"
  fi
  rm -rf "$unpack"
  if [[ "$console_help" != "not built" && "$console_help" != *"Skills folders"* ]]; then
    echo "package test failed ($label): the Skill Console does not start from $(basename "$archive")" >&2
    echo "$console_help" >&2
    return 1
  fi
  if ! grep -q '"type":"capabilitiesReady"' <<<"$output" || ! grep -q '"name":"run_command"' <<<"$output" ||
     ! grep -q '"id":"p1".*packaged-ok.*"type":"toolResult"' <<<"$output"; then
    echo "package test failed ($label): $(basename "$archive")" >&2
    echo "$output" >&2
    return 1
  fi
  echo "== package $label: $(basename "$archive") works unpacked ($((SECONDS - started)) s)" >&2
}

# Runs the host HOST (through RUNNER, e.g. wine) from folder CWD on the
# skills folder SKILLS with the request lines REQUEST..., for two minutes at
# most, and prints what it wrote on standard output; its standard error goes
# to LOG.
host_session() {  # host_session LOG CWD RUNNER HOST SKILLS REQUEST...
  local log="$1" cwd="$2" runner="$3" host="$4" skills="$5"
  shift 5
  (cd "$cwd" && printf '%s\n' "$@" | timeout 120 $runner "$host" --skills-dir "$skills" 2>"$log") || true
}

# Fails with LABEL unless OUTPUT holds each LINE as a whole line.
expect_lines() {  # expect_lines LABEL OUTPUT LOG LINE...
  local label="$1" output="$2" log="$3"
  shift 3
  local line
  for line in "$@"; do
    if ! grep -qxF -- "$line" <<<"$output"; then
      echo "$label: the host did not answer" >&2
      echo "  $line" >&2
      echo "its output:" >&2
      echo "$output" >&2
      echo "its log:" >&2
      cat "$log" >&2 || true
      return 1
    fi
  done
}

# Fails unless no text file under PREFIX names the source or build folder:
# an installed package must not point back into the tree it was built from.
no_build_paths() {  # no_build_paths LABEL PREFIX BUILD_DIR
  local leaked
  leaked="$(grep -rIl -e "$root" -e "$3" "$2" || true)"
  if [[ -n "$leaked" ]]; then
    echo "install test failed ($1): installed files name the source or build folder:" >&2
    echo "$leaked" >&2
    grep -rIn -e "$root" -e "$3" "$2" | head -n 20 >&2
    return 1
  fi
  if ! compgen -G "$2/*/cmake/Tallowfen/TallowfenTargets.cmake" >/dev/null &&
     ! compgen -G "$2/*/*/cmake/Tallowfen/TallowfenTargets.cmake" >/dev/null; then
    echo "install test failed ($1): no TallowfenTargets.cmake under $2" >&2
    return 1
  fi
}

# The requests and answers of the template skill (examples/skill-template),
# the same on every system.
template_requests=(
  '{"type":"toolCall","id":"t1","tool":"echo","args":{"text":"héllo from the template"}}'
  '{"type":"toolCall","id":"t2","tool":"summarize_numbers","args":{"numbers":[1,2.5,4],"precision":1,"label":"demo"}}'
  '{"type":"toolCall","id":"t3","tool":"summarize_numbers","args":{"numbers":[1,2],"include_mean":false,"precision":0}}'
  '{"type":"toolCall","id":"t4","tool":"summarize_numbers","args":{"numbers":[]}}'
)
template_answers=(
  '{"id":"t1","result":"héllo from the template","type":"toolResult"}'
  '{"id":"t2","result":"{\n  \"count\": 3,\n  \"label\": \"demo\",\n  \"max\": 4.0,\n  \"mean\": 2.5,\n  \"min\": 1.0,\n  \"sum\": 7.5\n}","type":"toolResult"}'
  '{"id":"t3","result":"{\n  \"count\": 2,\n  \"max\": 2.0,\n  \"min\": 1.0,\n  \"sum\": 3.0\n}","type":"toolResult"}'
  '{"id":"t4","result":"numbers must be a non-empty array of numbers","type":"toolResult"}'
)

# Fails unless CMake, configuring a project that asks for the Tallowfen
# package with COMPONENTS... from folder PACKAGE_DIR (with CMake options
# OPTIONS), stops with a message naming WORD.
expect_package_refused() {  # expect_package_refused LABEL WORD PACKAGE_DIR "COMPONENTS..." [OPTIONS...]
  local label="$1" word="$2" package_dir="$3" components="$4"
  shift 4
  local work
  work="$(mktemp -d)"
  cat >"$work/CMakeLists.txt" <<EOF_CMAKE
cmake_minimum_required(VERSION 3.20)
project(asks_for_tallowfen LANGUAGES CXX)
find_package(Tallowfen 0.1 CONFIG REQUIRED COMPONENTS $components)
EOF_CMAKE
  local output status=0
  output="$(timeout 120 cmake -S "$work" -B "$work/build" -G Ninja -DTallowfen_DIR="$package_dir" "$@" 2>&1)" || status=$?
  rm -rf "$work"
  if [[ $status -eq 0 || "$output" != *"$word"* ]]; then
    echo "install test failed ($label): find_package(Tallowfen COMPONENTS $components) did not fail naming $word:" >&2
    echo "$output" >&2
    return 1
  fi
}

# The guide's transcript of a start and a call ("> " the host, "< " the
# server) must be what the installed HOST and the template SERVER write: a
# skill whose server is SERVER behind two tees runs in WORK, and each side's
# lines are compared, in order, with the guide's.
guide_transcript() {  # guide_transcript WORK HOST SERVER
  local work="$1/transcript" guide="$root/docs/writing-a-skill.md"
  mkdir -p "$work/skills/skill-template"
  sed 's/package: skill-template/package: traced/' "$root/examples/skill-template/SKILL.md" \
    >"$work/skills/skill-template/SKILL.md"
  printf '#!/bin/sh\ntee "%s/host.txt" | "%s" | tee "%s/server.txt"\n' "$work" "$3" "$work" \
    >"$work/skills/skill-template/traced"
  chmod +x "$work/skills/skill-template/traced"
  sed -n 's/^> \({.*"jsonrpc".*\)$/\1/p' "$guide" >"$work/guide-host.txt"
  sed -n 's/^< \({.*"jsonrpc".*\)$/\1/p' "$guide" >"$work/guide-server.txt"
  host_session "$work/host.log" "$work" "" "$2" "$work/skills" \
    '{"type":"toolCall","id":1,"tool":"echo","args":{"text":"hello"}}' >/dev/null
  # The host does not wait for its servers: give the tees a moment to finish.
  local side tries
  for side in host server; do
    tries=0
    while [[ $tries -lt 100 && $(cat "$work/$side.txt" 2>/dev/null | wc -l) -lt $(wc -l <"$work/guide-$side.txt") ]]; do
      sleep 0.1
      tries=$((tries + 1))
    done
    if [[ ! -s "$work/guide-$side.txt" ]] || ! diff -u "$work/guide-$side.txt" "$work/$side.txt" >&2; then
      echo "install test failed: the transcript in docs/writing-a-skill.md is not what the $side writes (above)" >&2
      return 1
    fi
  done
}

# Makes skill folder DIR with a SKILL.md of the LINE... given (the first
# line of the file first).
skill_folder() {  # skill_folder DIR LINE...
  mkdir -p "$1"
  printf '%s\n' "${@:2}" >"$1/SKILL.md"
}

# The log lines of the guide's troubleshooting table must be what the
# installed HOST writes: skills that fail each way (SERVER, the template
# server, for the ones that start) are loaded, and for each the first code
# text of the table row holding its key, read as a pattern (`...` and the
# capitalised placeholders standing for any text), must match a line of the
# host's log.
guide_error_table() {  # guide_error_table WORK HOST SERVER
  local work="$1/errors" host="$2" server="$3" guide="$root/docs/writing-a-skill.md"
  local skills="$work/skills"
  local -a head=('---' 'name: NAME' 'description: A skill that fails.' 'metadata:' '  openclaw:')
  mkdir -p "$skills"
  skill_folder "$skills/blank-first-line" '' '---' 'name: blank-first-line' 'description: d' '---'
  skill_folder "$skills/no-metadata" '---' 'name: no-metadata' 'description: d' '---'
  skill_folder "$skills/no-name" '---' 'description: d' 'metadata:' '  openclaw:' '    install:' \
    '      - id: x' '        kind: binary' '        package: x' '---'
  skill_folder "$skills/no-install" "${head[@]/NAME/no-install}" '    install: []' '---'
  skill_folder "$skills/no-server" "${head[@]/NAME/no-server}" '    install:' '      - id: x' '        kind: binary' \
    '        package: no-such-server' '---'
  skill_folder "$skills/other-os" "${head[@]/NAME/other-os}" '    os: [win32]' '    install:' '      - id: x' \
    '        kind: binary' '        package: x' '---'
  skill_folder "$skills/missing-bins" "${head[@]/NAME/missing-bins}" '    requires:' '      bins: [no-such-program-xq]' \
    '    install:' '      - id: x' '        kind: npm' '        package: x' '---'
  skill_folder "$skills/odd-kind" "${head[@]/NAME/odd-kind}" '    install:' '      - id: x' '        kind: Binary' \
    '        package: /no/such/program' '---'
  skill_folder "$skills/exits-at-once" "${head[@]/NAME/exits-at-once}" '    install:' '      - id: x' \
    '        kind: binary' '        package: server' '---'
  printf '#!/bin/sh\nexit 0\n' >"$skills/exits-at-once/server"
  skill_folder "$skills/no-interpreter" "${head[@]/NAME/no-interpreter}" '    install:' '      - id: x' \
    '        kind: binary' '        package: server' '---'
  printf '#!/no/such/python3\n' >"$skills/no-interpreter/server"
  skill_folder "$skills/no-env-interpreter" "${head[@]/NAME/no-env-interpreter}" '    install:' '      - id: x' \
    '        kind: binary' '        package: server' '---'
  printf '#!/usr/bin/env no-such-interpreter-xq\n' >"$skills/no-env-interpreter/server"
  skill_folder "$skills/not-executable" "${head[@]/NAME/not-executable}" '    install:' '      - id: x' \
    '        kind: binary' '        package: server' '---'
  printf '#!/bin/sh\nexit 0\n' >"$skills/not-executable/server"
  skill_folder "$skills/banner" "${head[@]/NAME/banner}" '    install:' '      - id: x' '        kind: binary' \
    '        package: server' '---'
  printf '#!/bin/sh\necho "starting up"\nexec "%s"\n' "$server" >"$skills/banner/server"
  chmod +x "$skills/exits-at-once/server" "$skills/no-interpreter/server" "$skills/no-env-interpreter/server" \
    "$skills/banner/server"
  (cd "$work" && NO_COLOR=1 timeout 120 "$host" --skills-dir "$skills" --skills-dir "$work/no-such-folder" \
    </dev/null >"$work/output.txt" 2>"$work/host.log") || true
  # Each failure, the key of its row in the table, and what its log line
  # holds to tell it from the others (the folder's name unless given).
  local -a rows=(
    "blank-first-line|does not start with ---"
    "no-metadata|no openclaw metadata"
    "no-name|missing field \`name\`"
    "no-install|no install step"
    "no-server|not found in 'DIR'"
    "other-os|does not support OS"
    "missing-bins|missing dependencies"
    "odd-kind|unknown install kind|'Binary'"
    "exits-at-once|the server exited"
    "no-interpreter|names by its path does not exist"
    "no-env-interpreter|not on the \`PATH\`"
    "not-executable|not executable"
    "banner|invalid JSON from server"
    "no-such-folder|skills directory not found"
  )
  local row case key mark line text pattern failed=0
  for row in "${rows[@]}"; do
    IFS='|' read -r case key mark <<<"$row"
    mark="${mark:-$case}"
    line="$(grep -F -- "$key" "$guide" | grep '^| `' | head -n1)"
    if [[ -z "$line" ]]; then
      echo "install test failed: docs/writing-a-skill.md has no troubleshooting row for: $key" >&2
      failed=1
      continue
    fi
    # The code texts of the row's first cell, each a log line it promises
    # (``...`` when the text holds a `); one of them must be in the log.
    local cell="${line#'| '}" found=0
    cell="${cell%% | *}"
    local -a texts=()
    if [[ "$cell" == '``'* ]]; then
      texts=("$(sed -E 's/^``(.*)``.*$/\1/' <<<"$cell")")
    else
      mapfile -t texts < <(grep -o '`[^`]*`' <<<"$cell" | sed 's/^`//; s/`$//')
    fi
    for text in "${texts[@]}"; do
      pattern="$(sed -E -e 's/[][\\.^$*+?(){}|/]/\\&/g' -e 's/\\\.\\\.\\\./.*/g' \
        -e 's/\b(DIR|NAME|KEY|ERROR|TEXT|TOOL|KIND|PACKAGE|PROGRAM|L|C|N)\b/.*/g' <<<"$text")"
      grep -E -- "$pattern" "$work/host.log" | grep -q -F -- "$mark" && found=1
    done
    if [[ $found -eq 0 ]]; then
      echo "install test failed: for the skill '$case' the host does not log what docs/writing-a-skill.md says:" >&2
      printf '  %s\n' "${texts[@]}" >&2
      failed=1
    fi
  done
  if [[ $failed -ne 0 ]]; then
    echo "its log:" >&2
    cat "$work/host.log" >&2
    return 1
  fi
}

# Installs build folder DIR into PREFIX; fails with LABEL when an installed
# file names the source or build folder.
install_checked() {  # install_checked LABEL DIR PREFIX
  timeout 300 cmake --install "$2" --prefix "$3" >/dev/null || {
    echo "install test failed ($1): cmake --install $2 failed" >&2
    return 1
  }
  no_build_paths "$1" "$3" "$2"
}

# Installs build folder DIR into a temporary prefix and uses it as the people
# who build on it do: the template skill built out of tree with find_package
# and served by the installed host with the Python and Node examples beside
# it, and the README's Qt example built against the installed Qt client and
# run against the installed host. Linux.
install_test() {  # install_test DIR
  local dir started=$SECONDS
  dir="$(cd "$1" && pwd)"
  local work
  work="$(mktemp -d)"
  local prefix="$work/prefix"
  install_checked "Linux install" "$dir" "$prefix" || return 1
  expect_package_refused "Linux install" "no component 'Frobnicate'" "$prefix/lib/cmake/Tallowfen" "Rillwork Frobnicate" || return 1
  PKG_CONFIG_PATH="$prefix/lib/pkgconfig" package_consumers "install test failed (Linux install)" \
    -DCMAKE_PREFIX_PATH="$prefix" || return 1
  # The build folder is a package too.
  PKG_CONFIG_PATH="$prefix/lib/pkgconfig" package_consumers "install test failed (build folder $dir)" \
    -DTallowfen_DIR="$dir" || return 1

  timeout 300 cmake -S "$prefix/examples/skill-template" -B "$work/template" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" >"$work/template.log" 2>&1 &&
    timeout 600 cmake --build "$work/template" >>"$work/template.log" 2>&1 &&
    cmake --install "$work/template" --prefix "$work/skills" >>"$work/template.log" 2>&1 || {
      echo "install test failed: the skill template does not build against the installed package" >&2
      cat "$work/template.log" >&2
      return 1
    }
  cp -R "$prefix/examples/python-skill" "$prefix/examples/node-skill" "$work/skills/"
  local output
  output="$(host_session "$work/host.log" "$work" "" "$prefix/tallowfen-skill-host" "$work/skills" \
    "${template_requests[@]}" \
    '{"type":"toolCall","id":"p1","tool":"word_count","args":{"text":"one two  three"}}' \
    '{"type":"toolCall","id":"n1","tool":"reverse_text","args":{"text":"stressed"}}')"
  if grep -q '"type":"skillLoadFailed"' <<<"$output" || ! grep -q '"type":"capabilitiesReady"' <<<"$output"; then
    echo "install test failed: a skill did not load" >&2
    echo "$output" >&2
    cat "$work/host.log" >&2
    return 1
  fi
  expect_lines "install test (skill template)" "$output" "$work/host.log" "${template_answers[@]}" || return 1
  expect_lines "install test (Python and Node examples)" "$output" "$work/host.log" \
    '{"id":"p1","result":"3","type":"toolResult"}' '{"id":"n1","result":"desserts","type":"toolResult"}' || return 1

  guide_transcript "$work" "$prefix/tallowfen-skill-host" "$work/skills/skill-template/skill-template" || return 1
  guide_error_table "$work" "$prefix/tallowfen-skill-host" "$work/skills/skill-template/skill-template" || return 1

  # The README's embedding example, as a Qt developer builds it.
  if [[ -f "$dir/bin/embed_host" ]]; then
    mkdir -p "$work/embed"
    cp "$root/qt/examples/embed_host.cpp" "$work/embed/"
    cat >"$work/embed/CMakeLists.txt" <<'EOF_CMAKE'
cmake_minimum_required(VERSION 3.20)
project(embed_host LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(Tallowfen 0.1 CONFIG REQUIRED COMPONENTS QtClient)
add_executable(embed_host embed_host.cpp)
target_link_libraries(embed_host PRIVATE Tallowfen::QtClient)
EOF_CMAKE
    timeout 300 cmake -S "$work/embed" -B "$work/embed/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/embed.log" 2>&1 &&
      timeout 600 cmake --build "$work/embed/build" >>"$work/embed.log" 2>&1 || {
        echo "install test failed: qt/examples/embed_host.cpp does not build against the installed Qt client" >&2
        cat "$work/embed.log" >&2
        return 1
      }
    output="$(QT_QPA_PLATFORM=offscreen timeout 120 "$work/embed/build/embed_host" "$prefix/tallowfen-skill-host" \
      "$prefix/skills" 2>&1)" || true
    if [[ "$output" != *"1 tool(s) ready"* || "$output" != *'"stdout": "hello from a skill\n"'* ]]; then
      echo "install test failed: the embedding example against the installed host" >&2
      echo "$output" >&2
      return 1
    fi
  fi
  rm -rf "$work"
  echo "== install Linux: template, Python and Node skills and the Qt example work installed ($((SECONDS - started)) s)" >&2
}

# The CMake package and the pkg-config files as their consumers use them,
# each project built out of tree (with CMake options OPTIONS, e.g. the
# prefix) and run: one still on C++14 (the package raises it to the standard
# its headers need), one on C++20 using the project-named include paths and
# the shorter ones, a shared plugin linking the libraries (which must be
# position-independent for that, and complete: no undefined symbols), and a
# program built with pkg-config alone (and run with the library folder it
# names, for shared libraries outside the system's). PKG_CONFIG_PATH as the
# caller sets it.
package_consumers() {  # package_consumers LABEL [OPTIONS...]
  local label="$1" work
  shift
  work="$(mktemp -d)"
  cat >"$work/consumer.cpp" <<'EOF_CPP'
#include <tallowfen/rillwork/server.h>
#include <tallowfen/platform/os.h>
#include <tallowfen/result.h>
#include <tallowfen/version.h>
#include <rillwork/server.h>

#include <cstdio>
#include <string>

// Asks a one-tool server for its tools, as a host does; 0 when it lists it.
extern "C" int consumer_lists_tools() {
  rillwork::McpServer server("consumer", "1.0", {rillwork::ToolDefinition{"noop", "Does nothing.", rillwork::Json::object()}},
                             [](std::string, rillwork::Json) -> tallowfen::Result<rillwork::Json> { return rillwork::Json("ok"); });
  auto reply = server.handle(rillwork::Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  return reply && reply->dump().find("\"noop\"") != std::string::npos ? 0 : 1;
}

#ifndef CONSUMER_PLUGIN
int main() {
  const int status = consumer_lists_tools();
  std::printf("%s\n", status == 0 ? "consumer-ok" : "consumer-failed");
  return status;
}
#endif
EOF_CPP
  local name standard
  for name in cxx14 cxx20 plugin; do
    mkdir -p "$work/$name"
    standard=20
    [[ $name == cxx14 ]] && standard=14
    {
      echo 'cmake_minimum_required(VERSION 3.20)'
      echo "project(consumer_$name LANGUAGES CXX)"
      echo "set(CMAKE_CXX_STANDARD $standard)"
      echo 'find_package(Tallowfen 0.1 CONFIG REQUIRED COMPONENTS Rillwork)'
      if [[ $name == plugin ]]; then
        echo 'add_library(consumer MODULE ../consumer.cpp)'
        echo 'target_compile_definitions(consumer PRIVATE CONSUMER_PLUGIN)'
        echo 'target_link_options(consumer PRIVATE LINKER:--no-undefined)'
      else
        echo 'add_executable(consumer ../consumer.cpp)'
      fi
      echo 'target_link_libraries(consumer PRIVATE Tallowfen::Rillwork)'
    } >"$work/$name/CMakeLists.txt"
    if ! { timeout 300 cmake -S "$work/$name" -B "$work/$name/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" &&
           timeout 600 cmake --build "$work/$name/build"; } >"$work/$name.log" 2>&1; then
      echo "$label: the $name consumer of the CMake package does not build:" >&2
      cat "$work/$name.log" >&2
      return 1
    fi
    if [[ $name != plugin && "$("$work/$name/build/consumer" 2>&1)" != consumer-ok ]]; then
      echo "$label: the $name consumer of the CMake package does not work" >&2
      return 1
    fi
  done
  local flags
  if ! flags="$(pkg-config --cflags --libs tallowfen-rillwork 2>&1)" ||
     ! g++ -std=c++20 -o "$work/pc-consumer" "$work/consumer.cpp" $flags >"$work/pc.log" 2>&1 ||
     [[ "$(LD_LIBRARY_PATH="$(pkg-config --variable=libdir tallowfen-rillwork)" "$work/pc-consumer" 2>&1)" != consumer-ok ]]; then
    echo "$label: a program built with pkg-config --cflags --libs tallowfen-rillwork ($flags) does not build or work:" >&2
    cat "$work/pc.log" >&2
    return 1
  fi
  rm -rf "$work"
}

# The libraries built shared (TALLOWFEN_SHARED) in build folder DIR,
# installed into a temporary prefix: the host started there serves
# run_command with the libraries beside it, and the package's consumers
# build and run against it.
shared_test() {  # shared_test DIR
  local dir="$1" started=$SECONDS
  build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLOWFEN_SHARED=ON -DTALLOWFEN_BUILD_TESTS=OFF \
    -DTALLOWFEN_BUILD_BENCH=OFF -DTALLOWFEN_BUILD_QT=OFF
  dir="$(cd "$dir" && pwd)"
  local work
  work="$(mktemp -d)"
  local prefix="$work/prefix"
  install_checked "shared libraries" "$dir" "$prefix" || return 1
  if ! compgen -G "$prefix/lib/librillwork.so.*" >/dev/null; then
    echo "install test failed (shared libraries): no librillwork.so.* in $prefix/lib" >&2
    return 1
  fi
  local output
  output="$(host_session "$work/host.log" "$prefix" "" "$prefix/tallowfen-skill-host" skills \
    '{"type":"toolCall","id":"s1","tool":"run_command","args":{"command":"echo shared-ok"}}')"
  if ! grep -q '"id":"s1".*shared-ok.*"type":"toolResult"' <<<"$output"; then
    echo "install test failed (shared libraries): the installed host does not serve run_command" >&2
    echo "$output" >&2
    cat "$work/host.log" >&2
    return 1
  fi
  PKG_CONFIG_PATH="$prefix/lib/pkgconfig" package_consumers "install test failed (shared libraries)" \
    -DCMAKE_PREFIX_PATH="$prefix" || return 1
  rm -rf "$work"
  echo "== install shared libraries: the host and the package's consumers work ($((SECONDS - started)) s)" >&2
}

# The Debian packages of a system-layout build, as people get them:
#   tallowfen-skill-host     the host, vexil-cmd and the bundled skill
#   libtallowfen-dev         libraries, headers, CMake and pkg-config files
#   tallowfen-skill-console  the Skill Console (a build with Qt 6)
deb_packages=(tallowfen-skill-host libtallowfen-dev tallowfen-skill-console)

# Builds the packages of build folder DIR (system layout) and checks each
# with lintian (any error or warning fails; overrides only inside a package,
# each with its reason), then installs them with apt in the order people
# do: the host alone first (it works, and nothing it pulls in is a -dev
# package), then the libraries and the console; then removes them all, also
# on failure, and checks that nothing of them is left.
deb_test() {  # deb_test DIR
  local dir="$1" started=$SECONDS
  build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLOWFEN_INSTALL_LAYOUT=system -DCMAKE_INSTALL_PREFIX=/usr \
    -DTALLOWFEN_BUILD_TESTS=OFF -DTALLOWFEN_BUILD_BENCH=OFF
  dir="$(cd "$dir" && pwd)"
  rm -f "$dir"/*.deb
  (cd "$dir" && timeout 600 cpack -G DEB >"$dir/cpack-deb.log" 2>&1) || {
    echo "deb test failed: cpack -G DEB failed:" >&2
    cat "$dir/cpack-deb.log" >&2
    return 1
  }
  local -A debs=()
  local package deb
  for package in "${deb_packages[@]}"; do
    deb="$(find "$dir" -maxdepth 1 -name "${package}_*.deb" | head -n1)"
    if [[ -z "$deb" ]]; then
      [[ $package == tallowfen-skill-console && ! -f "$dir/bin/tallowfen-skill-console" ]] && continue
      echo "deb test failed: cpack made no $package package in $dir" >&2
      return 1
    fi
    debs[$package]="$deb"
  done
  # Every file the install makes is in one of the packages: CPack leaves
  # out a file installed without a component.
  local staged="$dir/deb-staged"
  rm -rf "$staged"
  DESTDIR="$staged" cmake --install "$dir" >/dev/null
  local unpackaged
  unpackaged="$(comm -23 <(cd "$staged" && find . ! -type d | sed 's|^\.||' | sort) \
    <(for deb in "${debs[@]}"; do dpkg-deb -c "$deb"; done | awk '$1 !~ /^d/ {print $6}' | sed 's|^\.||' | sort))"
  rm -rf "$staged"
  if [[ -n "$unpackaged" ]]; then
    echo "deb test failed: installed files that no package holds (an install rule without a component):" >&2
    echo "$unpackaged" >&2
    return 1
  fi
  for package in "${!debs[@]}"; do
    deb_lint "${debs[$package]}" || return 1
  done
  local sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  for package in tallowfen "${deb_packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      echo "deb test failed: $package is installed already; remove it first (apt-get remove $package)" >&2
      return 1
    fi
  done
  local status=0 host_input
  deb_install "$dir" "${debs[tallowfen-skill-host]}" && deb_check_runtime "$dir" || status=1
  if [[ $status -eq 0 ]]; then
    local rest=("${debs[libtallowfen-dev]}")
    [[ -n "${debs[tallowfen-skill-console]:-}" ]] && rest+=("${debs[tallowfen-skill-console]}")
    deb_install "$dir" "${rest[@]}" && deb_check_dev "$dir" || status=1
  fi
  # A host started before the packages go keeps serving after they went.
  local running="" fifo="$dir/running-host.in" host_pid=""
  if [[ $status -eq 0 ]]; then
    running="$(mktemp -d)"
    rm -f "$fifo" && mkfifo "$fifo"
    (cd "$running" && NO_COLOR=1 timeout 300 tallowfen-skill-host --skills-dir /usr/share/tallowfen/skills \
      <"$fifo" >"$running/output.txt" 2>"$running/host.log") &
    host_pid=$!
    exec {host_input}>"$fifo"
    # The report line comes once the bundled skill is started.
    local tries=0
    while [[ $tries -lt 300 ]] && ! grep -q capabilitiesReady "$running/output.txt" 2>/dev/null; do
      sleep 0.1
      tries=$((tries + 1))
    done
  fi
  deb_remove_all "$dir" || status=1
  if [[ -n "$running" ]]; then
    echo '{"type":"toolCall","id":"r1","tool":"run_command","args":{"command":"echo still-serving"}}' >&"$host_input"
    exec {host_input}>&-
    wait "$host_pid" || true
    rm -f "$fifo"
    if ! grep -q '"id":"r1".*still-serving.*"type":"toolResult"' "$running/output.txt"; then
      echo "deb test failed: a host started before the packages were removed stopped serving:" >&2
      cat "$running/output.txt" "$running/host.log" >&2
      status=1
    fi
    rm -rf "$running"
  fi
  [[ $status -eq 0 ]] &&
    echo "== package .deb: ${!debs[*]} pass lintian, install, work and go ($((SECONDS - started)) s)" >&2
  return $status
}

# lintian on one package: any error or warning fails.
deb_lint() {  # deb_lint DEB
  local output status=0
  output="$(timeout 600 lintian --fail-on error,warning --display-level '>=warning' "$1" 2>&1)" || status=$?
  if [[ $status -ne 0 ]]; then
    echo "deb test failed: lintian finds fault with $(basename "$1"):" >&2
    echo "$output" >&2
    return 1
  fi
}

deb_install() {  # deb_install DIR DEB...
  local dir="$1" sudo=""
  shift
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  if ! DEBIAN_FRONTEND=noninteractive timeout 600 $sudo apt-get install -y -qq --no-install-recommends "$@" \
       >"$dir/apt-install.log" 2>&1; then
    echo "deb test failed: apt-get install $* failed:" >&2
    cat "$dir/apt-install.log" >&2
    return 1
  fi
}

# Removes (purges) every package of ours that is installed, then fails if
# a file or folder of theirs is still there.
deb_remove_all() {  # deb_remove_all DIR
  local dir="$1" sudo="" installed=() package
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  for package in "${deb_packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      installed+=("$package")
      dpkg -L "$package" >>"$dir/deb-files.txt"
    fi
  done
  [[ ${#installed[@]} -eq 0 ]] && return 0
  if ! DEBIAN_FRONTEND=noninteractive timeout 300 $sudo apt-get purge -y -qq "${installed[@]}" \
       >"$dir/apt-remove.log" 2>&1; then
    echo "deb test failed: apt-get purge ${installed[*]} failed:" >&2
    cat "$dir/apt-remove.log" >&2
    return 1
  fi
  # Every file, and every folder that no other package shares, is gone.
  local left=() path
  while IFS= read -r path; do
    [[ -z "$path" || "$path" == "/." ]] && continue
    if [[ -d "$path" ]]; then
      [[ "$path" == *tallowfen* ]] && left+=("$path")
    elif [[ -e "$path" || -L "$path" ]]; then
      left+=("$path")
    fi
  done < <(sort -u "$dir/deb-files.txt")
  rm -f "$dir/deb-files.txt"
  if [[ ${#left[@]} -gt 0 ]]; then
    echo "deb test failed: left behind after apt-get purge ${installed[*]}:" >&2
    printf '  %s\n' "${left[@]}" >&2
    return 1
  fi
}

# The packages' files name neither the source nor the build folder.
deb_no_build_paths() {  # deb_no_build_paths DIR PACKAGE
  local leaked
  leaked="$(dpkg -L "$2" | while IFS= read -r file; do [[ -f "$file" ]] && printf '%s\n' "$file"; done |
            xargs -d '\n' grep -l -e "$root" -e "$1" || true)"
  if [[ -n "$leaked" ]]; then
    echo "deb test failed: files of $2 name the source or build folder:" >&2
    echo "$leaked" >&2
    return 1
  fi
}

# Fails unless each FILE exists.
expect_files() {  # expect_files LABEL FILE...
  local label="$1" file
  shift
  for file in "$@"; do
    if [[ ! -e "$file" ]]; then
      echo "$label: no $file" >&2
      return 1
    fi
  done
}

# The host package installed alone: its files, nothing from -dev packages
# among what it depends on, the host serving the bundled vexil-cmd from its
# own folder, and a "binary" skill that names a system program refused.
deb_check_runtime() {  # deb_check_runtime DIR
  local dir="$1" work
  work="$(mktemp -d)"
  expect_files "deb test failed: tallowfen-skill-host installed" /usr/bin/tallowfen-skill-host \
    /usr/lib/tallowfen/vexil-cmd /usr/share/tallowfen/skills/vexil-cmd/SKILL.md \
    /usr/share/man/man1/tallowfen-skill-host.1.gz /usr/share/man/man1/vexil-cmd.1.gz \
    /usr/share/doc/tallowfen-skill-host/copyright /usr/share/doc/tallowfen-skill-host/changelog.Debian.gz || return 1
  if [[ -e /usr/bin/vexil-cmd ]]; then
    echo "deb test failed: vexil-cmd is in /usr/bin; it belongs in /usr/lib/tallowfen" >&2
    return 1
  fi
  deb_no_build_paths "$dir" tallowfen-skill-host || return 1
  # What the host needs at run time, all the way down, holds no -dev package.
  local wanted
  wanted="$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
            --no-enhances tallowfen-skill-host 2>/dev/null | grep -E '^ *[|]?(Pre)?Depends:' |
            sed -E 's/.*Depends: <?([^ >]+)>?.*/\1/' | sort -u)"
  if [[ -z "$wanted" ]] || grep -e '-dev$' -e '-dev:' <<<"$wanted" >&2; then
    echo "deb test failed: tallowfen-skill-host pulls in the -dev packages above (or apt-cache lists nothing)" >&2
    return 1
  fi
  # The bundled skill beside one whose server is "binary" cat: cat is in
  # /usr/bin beside the host, but only the skill folder and the host's own
  # server folder are searched.
  mkdir -p "$work/skills/sys-cat"
  cp -R /usr/share/tallowfen/skills/vexil-cmd "$work/skills/"
  printf '%s\n' '---' 'name: sys-cat' 'description: A system program as a skill server.' 'metadata:' \
    '  openclaw:' '    install:' '      - id: cat' '        kind: binary' '        package: cat' '---' \
    >"$work/skills/sys-cat/SKILL.md"
  local output
  output="$(NO_COLOR=1 host_session "$work/host.log" "$work" "" tallowfen-skill-host "$work/skills" \
    '{"type":"toolCall","id":"d1","tool":"run_command","args":{"command":"echo installed-ok"}}')"
  if ! grep -q '"name":"run_command"' <<<"$output" || ! grep -q '"id":"d1".*installed-ok.*"type":"toolResult"' <<<"$output"; then
    echo "deb test failed: the installed host does not serve the installed vexil-cmd" >&2
    echo "$output" >&2
    cat "$work/host.log" >&2
    return 1
  fi
  if ! cat - "$work/host.log" <<<"$output" |
       grep -qF "binary 'cat' not found in '$work/skills/sys-cat' or skill-host directory"; then
    echo "deb test failed: the installed host took /usr/bin/cat for the server of a \"binary\" skill" >&2
    echo "$output" >&2
    cat "$work/host.log" >&2
    return 1
  fi
  # Started from /usr/bin by name, as a front-end does.
  output="$(cd "$work" && echo '{"type":"listTools","id":"l1"}' |
            NO_COLOR=1 timeout 60 tallowfen-skill-host --skills-dir /usr/share/tallowfen/skills 2>"$work/host.log")"
  if ! grep -q '"id":"l1".*"name":"run_command"' <<<"$output"; then
    echo "deb test failed: tallowfen-skill-host --skills-dir /usr/share/tallowfen/skills lists no run_command" >&2
    echo "$output" >&2
    cat "$work/host.log" >&2
    return 1
  fi
  # Every option of the host's help is in its manual page.
  deb_man_has_options tallowfen-skill-host "$(tallowfen-skill-host --help)" || return 1
  rm -rf "$work"
}

# Fails unless the installed manual page of PROGRAM names each option of
# its HELP text.
deb_man_has_options() {  # deb_man_has_options PROGRAM HELP
  local page option
  page="$(zcat "/usr/share/man/man1/$1.1.gz" | sed 's/\\-/-/g')"
  for option in $(grep -o -e '--[a-z][a-z-]*' <<<"$2" | sort -u); do
    if ! grep -qF -- "$option" <<<"$page"; then
      echo "deb test failed: the manual page of $1 does not describe $option of its --help" >&2
      return 1
    fi
  done
}

# The libraries and the console installed over the host: their files, the
# template built against the installed package and served by the installed
# host, the consumers of the CMake package, the console starting.
deb_check_dev() {  # deb_check_dev DIR
  local dir="$1" work
  work="$(mktemp -d)"
  expect_files "deb test failed: libtallowfen-dev installed" /usr/include/tallowfen/rillwork/server.h \
    /usr/share/doc/libtallowfen-dev/README.md /usr/share/doc/libtallowfen-dev/docs/writing-a-skill.md \
    /usr/share/doc/libtallowfen-dev/copyright /usr/share/doc/libtallowfen-dev/changelog.Debian.gz || return 1
  deb_no_build_paths "$dir" libtallowfen-dev || return 1
  if [[ -f "$dir/bin/tallowfen-skill-console" ]]; then
    expect_files "deb test failed: tallowfen-skill-console installed" /usr/bin/tallowfen-skill-console \
      /usr/share/man/man1/tallowfen-skill-console.1.gz /usr/share/doc/tallowfen-skill-console/copyright || return 1
    local help
    help="$(QT_QPA_PLATFORM=offscreen timeout 60 tallowfen-skill-console --help 2>&1)" || true
    if [[ "$help" != *"Skills folders"* ]]; then
      echo "deb test failed: the installed Skill Console does not start:" >&2
      echo "$help" >&2
      return 1
    fi
    deb_man_has_options tallowfen-skill-console "$help" || return 1
  fi
  timeout 300 cmake -S /usr/share/doc/libtallowfen-dev/examples/skill-template -B "$work/template" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release >"$work/template.log" 2>&1 &&
    timeout 600 cmake --build "$work/template" >>"$work/template.log" 2>&1 &&
    cmake --install "$work/template" --prefix "$work/skills" >>"$work/template.log" 2>&1 || {
      echo "deb test failed: the skill template does not build against the installed package" >&2
      cat "$work/template.log" >&2
      return 1
    }
  local output
  output="$(host_session "$work/host.log" "$work" "" tallowfen-skill-host "$work/skills" "${template_requests[@]}")"
  expect_lines "deb test (skill template)" "$output" "$work/host.log" "${template_answers[@]}" || return 1
  package_consumers "deb test failed" || return 1
  rm -rf "$work"
}

# The Windows install: the template cross-built against it out of tree and
# served by the installed tallowfen-skill-host.exe under Wine; asking it for
# the Qt client, which a Windows build has not, fails naming it.
windows_install_test() {  # windows_install_test DIR
  local dir started=$SECONDS
  dir="$(cd "$1" && pwd)"
  local work
  work="$(mktemp -d)"
  local prefix="$work/prefix"
  install_checked "Windows install" "$dir" "$prefix" || return 1
  local package_dir="$prefix/lib/cmake/Tallowfen"
  local toolchain="$package_dir/mingw-w64-x86_64.cmake"
  expect_package_refused "Windows install" QtClient "$package_dir" "Rillwork QtClient" -DCMAKE_TOOLCHAIN_FILE="$toolchain" || return 1
  # Without the toolchain file the Windows package refuses a Linux project,
  # naming the file.
  expect_package_refused "Windows install" "-DCMAKE_TOOLCHAIN_FILE=$toolchain" "$package_dir" Rillwork || return 1
  timeout 300 cmake -S "$prefix/examples/skill-template" -B "$work/template" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTallowfen_DIR="$package_dir" >"$work/template.log" 2>&1 &&
    timeout 600 cmake --build "$work/template" >>"$work/template.log" 2>&1 &&
    cmake --install "$work/template" --prefix "$work/skills" >>"$work/template.log" 2>&1 || {
      echo "install test failed: the skill template does not cross-build against the Windows install" >&2
      cat "$work/template.log" >&2
      return 1
    }
  if [[ ! -f "$work/skills/skill-template/skill-template.exe" ]]; then
    echo "install test failed: the template's install gave no skill-template/skill-template.exe" >&2
    return 1
  fi
  # Wine reads a relative skills folder from the current folder.
  local output
  output="$(host_session "$work/host.log" "$work" wine "$prefix/tallowfen-skill-host.exe" skills "${template_requests[@]}")"
  expect_lines "install test (skill template under Wine)" "$output" "$work/host.log" "${template_answers[@]}" || return 1
  rm -rf "$work"
  echo "== install Windows: the template cross-built against it runs under Wine ($((SECONDS - started)) s)" >&2
}

windows_build_and_test() {  # windows_build_and_test DIR
  local dir="$1"
  local started=$SECONDS
  windows_deps "$dir"
  echo "== windows dependencies: $((SECONDS - started)) s" >&2
  started=$SECONDS
  build "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DTALLOWFEN_WINDOWS_DEPS="$dir/windows-deps/prefix" -DTALLOWFEN_BUILD_BENCH=OFF
  echo "== windows build: $((SECONDS - started)) s" >&2
  started=$SECONDS
  wine_ready
  # Wine now and then fails a test program's start or its exit (no output in
  # 0.02 s; a process that printed PASSED and never ended), with nothing of
  # ours running: a case that fails there gets one more try, and both tries
  # show in the output.
  run_tests "$dir" "Windows build under Wine" --repeat until-pass:2
  echo "== windows tests: $((SECONDS - started)) s" >&2
  package_test "$dir" "Windows zip" wine
  windows_install_test "$dir"
}

configure() {  # configure DIR [cmake args...]
  local dir="$1"
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
}

build() {  # build DIR [cmake args...]
  configure "$@"
  cmake --build "$1" -j "$jobs"
}

run_tests() {  # run_tests DIR LABEL [more ctest options...]
  echo "== tests: $2" >&2
  (cd "$1" && ctest -j "$jobs" --output-on-failure --timeout 600 "${@:3}")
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

# Every C++ source and header under version control.
cxx_files() {
  git -C "$root" ls-files -- '*.cpp' '*.h' | grep -v '^fuzz/corpus/'
}

format_check() {
  echo "== format check: clang-format-14, .clang-format" >&2
  local files
  mapfile -t files < <(cxx_files)
  if ! clang-format-14 --dry-run --Werror "${files[@]}"; then
    echo "files differ from .clang-format: run scripts/dev.sh format" >&2
    return 1
  fi
}

# clang-tidy with the repository's .clang-tidy over the product code in the
# compile database of the configured build folder DIR (g++'s commands: clang
# is told to let g++-only warning options pass). Not the tests, benchmarks,
# fuzz targets or test helpers; the Windows-only sources are not in a Linux
# build's database. Every finding is an error; the findings show only then.
tidy_check() {  # tidy_check DIR
  local dir started=$SECONDS status=0
  dir="$(cd "$1" && pwd)"
  echo "== clang-tidy: .clang-tidy on the product code" >&2
  local log="$dir/clang-tidy.log"
  local escaped_root
  escaped_root="$(sed 's/[][\\.^$*+?(){}|]/\\&/g' <<<"$root")"
  run-clang-tidy-14 -p "$dir" -j "$jobs" -quiet -extra-arg=-Wno-unknown-warning-option \
    "^$escaped_root/(common|platform|host|rillwork|skills|qt/client|qt/console)/" >"$log" 2>&1 || status=$?
  local checked
  checked=$(grep -c '^clang-tidy-14 ' "$log" || true)
  if [[ $status -ne 0 || $checked -eq 0 ]]; then
    # The findings, without run-clang-tidy's colours, command lines and counts.
    sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -v -e '^clang-tidy-14 ' -e ' warnings\? generated\.$' >&2 || true
    echo "clang-tidy failed on the product code ($checked files checked); its log: $log" >&2
    return 1
  fi
  echo "== clang-tidy: $checked files, no findings ($((SECONDS - started)) s)" >&2
}

case "${1:-}" in
  run)
    # Standard output carries the host's protocol lines only: the set-up and
    # the build report on standard error.
    install_missing without_node >&2
    build "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DTALLOWFEN_BUILD_TESTS=OFF -DTALLOWFEN_BUILD_BENCH=OFF \
      -DTALLOWFEN_BUILD_QT=OFF >&2
    shift
    exec "$root/build-release/bin/tallowfen-skill-host" "$@"
    ;;
  console)
    install_missing without_node "${qt_packages[@]}" >&2
    build "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DTALLOWFEN_BUILD_TESTS=OFF -DTALLOWFEN_BUILD_BENCH=OFF \
      -DTALLOWFEN_BUILD_QT=ON >&2
    shift
    exec "$root/build-release/bin/tallowfen-skill-console" "$@"
    ;;
  windows)
    install_missing with_node "${windows_packages[@]}"
    windows_build_and_test "$root/build-win"
    ;;
  test)
    install_missing with_node "${qt_packages[@]}" "${format_packages[@]}" "${tidy_packages[@]}" "${fuzz_packages[@]}" \
      "${windows_packages[@]}" "${package_packages[@]}"
    format_check
    # clang-tidy needs only the configured build's compile database.
    configure "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    tidy_check "$root/build"
    build "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    run_tests "$root/build" "plain build"
    package_test "$root/build" "Linux tar.gz"
    install_test "$root/build"
    shared_test "$root/build-shared"
    deb_test "$root/build-deb"
    build "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DTALLOWFEN_BUILD_BENCH=OFF -DTALLOWFEN_SANITIZE=address,undefined
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_tests "$root/build-asan" "AddressSanitizer + UndefinedBehaviorSanitizer"
    build "$root/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DTALLOWFEN_BUILD_BENCH=OFF -DTALLOWFEN_SANITIZE=thread
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_tests "$root/build-tsan" "ThreadSanitizer"
    # A short bounded run of every fuzz target on its corpus: under two minutes.
    build_fuzz
    run_fuzz 12
    windows_build_and_test "$root/build-win"
    ;;
  deb)
    install_missing without_node "${qt_packages[@]}" "${package_packages[@]}"
    deb_test "$root/build-deb"
    ;;
  tidy)
    install_missing without_node "${qt_packages[@]}" "${tidy_packages[@]}"
    configure "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    tidy_check "$root/build"
    ;;
  format)
    install_missing without_node "${format_packages[@]}"
    mapfile -t files < <(cxx_files)
    clang-format-14 -i "${files[@]}"
    ;;
  fuzz)
    install_missing without_node "${fuzz_packages[@]}"
    build_fuzz
    run_fuzz "${2:-300}"
    ;;
  *)
    echo "usage: scripts/dev.sh run [host options] | scripts/dev.sh console [skills folders] | scripts/dev.sh test | scripts/dev.sh fuzz [SECONDS] | scripts/dev.sh windows | scripts/dev.sh deb | scripts/dev.sh tidy | scripts/dev.sh format" >&2
    exit 2
    ;;
esac
