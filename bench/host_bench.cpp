// The host against the pipe floor, each pair timed in the same run against
// the byte-moving server `bench_fast_server`, by clients that only move
// bytes:
//   (a) a 1 MiB text result through the host, against straight from the server;
//   (b) a small call through the host, against the same call direct;
//   (r) both of these through the host, against `bench_relay`, which makes
//       the host's hand-offs and nothing else (the floor of the design);
//   (d) start-up with 50 trivial skills, against 50 bare spawn-and-handshake
//       rounds;
//   (f) the official TypeScript SDK client calling the server directly,
//       against the front-end calling it through the host.
// Run it pinned to one CPU (bench/run.sh does): every figure is then the work
// each path does, not the luck of cross-CPU wake-ups.
// Usage: host_bench [round_trips=2000] [npm folder holding the SDK, or -]
//                   [figures to run, default abrdf]
//        host_bench count host|relay small|blob CALLS   (see count_mode)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/driver.h"
#include "testing/helpers.h"
#include "timing.h"

namespace fs = std::filesystem;
using bench::alternate;
using bench::median_seconds;
using bench::report;
using test_support::Driver;

namespace {

constexpr std::string_view k_initialize =
    R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
    R"("clientInfo":{"name":"bench","version":"0"},"protocolVersion":"2024-11-05"}})"
    "\n";
constexpr std::string_view k_initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})"
                                           "\n";
constexpr std::string_view k_list = R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})"
                                    "\n";
constexpr std::string_view k_direct_echo =
    R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"echo"}})"
    "\n";
constexpr std::string_view k_direct_blob =
    R"({"id":4,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"blob"}})"
    "\n";
constexpr std::string_view k_host_echo = R"({"args":{},"id":1,"tool":"echo","type":"toolCall"})"
                                         "\n";
constexpr std::string_view k_host_blob = R"({"args":{},"id":2,"tool":"blob","type":"toolCall"})"
                                         "\n";

void handshake(Driver& peer) {
  peer.round_trip(k_initialize);
  peer.send_raw(k_initialized);
  peer.round_trip(k_list);
}

void make_skills(const fs::path& dir, int count) {
  fs::remove_all(dir);
  for (int i = 0; i < count; ++i) {
    const auto folder = dir / fmt::format("fast{:02}", i);
    test_support::write_file(
        folder / "SKILL.md",
        fmt::format("---\nname: fast{:02}\nmetadata:\n  openclaw:\n    install:\n      - id: f\n        kind: binary\n"
                    "        package: bench_fast_server\n---\n",
                    i));
    fs::create_symlink(test_support::bin_dir() / "bench_fast_server", folder / "bench_fast_server");
  }
}

std::vector<std::string> host_argv() {
  return {"/usr/bin/env", "NO_COLOR=1", (test_support::bin_dir() / "tallowfen-skill-host").string()};
}

// (f): the SDK client's time per call, as printed by bench/sdk_client.mjs.
double sdk_seconds_per_call(const fs::path& npm_dir, int calls) {
  const fs::path script = fs::path(BENCH_SOURCE_DIR) / "sdk_client.mjs";
  Driver node({"node", script.string(), (test_support::bin_dir() / "bench_fast_server").string(), npm_dir.string(),
               std::to_string(calls)},
              std::nullopt, {}, platform::Stdio::inherit);
  node.close_stdin();
  std::string line;
  node.take_line(&line);
  return std::strtod(line.c_str(), nullptr) / 1e6;
}

}  // namespace

// For bench/counts.sh, which counts what the middle process does with a
// system tool: `host_bench count host|relay small|blob CALLS` starts the host
// (or the relay), prints its process id, waits for a line on its own input,
// makes CALLS calls, prints "done" and waits for another line.
int count_mode(const std::string& middle, const std::string& kind, int calls) {
  const fs::path work = fs::temp_directory_path() / "tallowfen-host-bench-count";
  const std::string server = (test_support::bin_dir() / "bench_fast_server").string();
  make_skills(work / "skills", 1);
  const std::vector<std::string> argv =
      middle == "host" ? host_argv()
                       : std::vector<std::string>{(test_support::bin_dir() / "bench_relay").string(), server};
  Driver peer(argv, work, {}, platform::Stdio::null);
  std::string ready;
  peer.take_line(&ready);
  if (ready.find("\"blob\"") == std::string::npos) throw std::runtime_error("the " + middle + " did not start");
  const std::string_view request = kind == "blob" ? k_host_blob : k_host_echo;
  for (int i = 0; i < 20; ++i) peer.round_trip(request);
  std::printf("%ld\n", peer.pid());
  std::fflush(stdout);
  char go[16];
  if (std::fgets(go, sizeof go, stdin) == nullptr) return 1;
  for (int i = 0; i < calls; ++i) peer.round_trip(request);
  std::printf("done\n");
  std::fflush(stdout);
  if (std::fgets(go, sizeof go, stdin) == nullptr) return 1;
  return 0;
}

int main(int argc, char** argv) {
  platform::ignore_broken_pipe_signal();
  if (argc == 5 && std::string_view(argv[1]) == "count") {
    try {
      return count_mode(argv[2], argv[3], std::atoi(argv[4]));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "host_bench count failed: %s\n", e.what());
      return 1;
    }
  }
  const int round_trips = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::optional<fs::path> npm_dir =
      argc > 2 && std::string_view(argv[2]) != "-" ? std::optional<fs::path>(argv[2]) : std::nullopt;
  const std::string figures = argc > 3 ? argv[3] : "abrdf";
  const auto wanted = [&](char figure) { return figures.find(figure) != std::string::npos; };
  const fs::path work = fs::temp_directory_path() / "tallowfen-host-bench";
  const std::string server = (test_support::bin_dir() / "bench_fast_server").string();

  try {
    make_skills(work / "one" / "skills", 1);
    Driver front_end(host_argv(), work / "one", {}, platform::Stdio::null);
    std::string ready;
    front_end.take_line(&ready);
    if (ready.find("\"blob\"") == std::string::npos) throw std::runtime_error("the host did not start the skill");
    Driver direct({server}, std::nullopt, {}, platform::Stdio::null);
    handshake(direct);

    // Both replies carry the same 1 MiB text.
    std::string check;
    front_end.round_trip(k_host_blob, &check);
    if (check.size() < (1u << 20) || check.find("toolResult") == std::string::npos) {
      throw std::runtime_error("unexpected reply through the host");
    }
    for (int i = 0; i < 50; ++i) {
      front_end.round_trip(k_host_echo);
      direct.round_trip(k_direct_echo);
    }

    std::printf("host benchmarks: medians of 7 alternating timings\n");
    const int blob_calls = std::max(10, round_trips / 40);
    if (wanted('a')) {
      report("(a) 1 MiB text result, per call", "host",
             alternate(
                 7, blob_calls, [&] { front_end.round_trip(k_host_blob); }, [&] { direct.round_trip(k_direct_blob); }),
             "ms", 1e3, "<= 3");
    }
    if (wanted('b')) {
      report("(b) small call, per call", "host",
             alternate(
                 7, round_trips, [&] { front_end.round_trip(k_host_echo); }, [&] { direct.round_trip(k_direct_echo); }),
             "us", 1e6, "floor: see (r)");
    }

    if (wanted('r')) {
      // The relay answers the front-end's lines with the server's own reply
      // lines: the same bytes moved, the same hand-offs, no JSON.
      Driver relay({(test_support::bin_dir() / "bench_relay").string(), server}, std::nullopt, {},
                   platform::Stdio::null);
      std::string tools;
      relay.take_line(&tools);
      if (tools.find("\"blob\"") == std::string::npos) throw std::runtime_error("the relay did not start");
      relay.round_trip(k_host_blob, &check);
      if (check.size() < (1u << 20)) throw std::runtime_error("unexpected reply through the relay");
      for (int i = 0; i < 50; ++i) relay.round_trip(k_host_echo);
      report("(r) 1 MiB text result, host vs floor", "host",
             alternate(
                 7, blob_calls, [&] { front_end.round_trip(k_host_blob); }, [&] { relay.round_trip(k_host_blob); }),
             "ms", 1e3, "<= 1.25", "floor ");
      report("(r) small call, host vs floor", "host",
             alternate(
                 7, round_trips, [&] { front_end.round_trip(k_host_echo); }, [&] { relay.round_trip(k_host_echo); }),
             "us", 1e6, "<= 1.1", "floor ");
    }

    // (d) From spawning the host to its capabilitiesReady line with 50
    // skills, against 50 spawns, each with initialize, initialized and
    // tools/list, one after another. Both leave the servers running until
    // the timing ends.
    make_skills(work / "fifty" / "skills", 50);
    std::vector<double> host_start;
    std::vector<double> bare_start;
    for (int r = 0; r < 5 && wanted('d'); ++r) {
      {
        const auto start = bench::Clock::now();
        Driver host(host_argv(), work / "fifty", {}, platform::Stdio::null);
        std::string line;
        host.take_line(&line);
        host_start.push_back(bench::seconds_since(start));
        if (std::count(line.begin(), line.end(), '{') < 100) throw std::runtime_error("not every skill started");
      }
      {
        const auto start = bench::Clock::now();
        std::vector<std::unique_ptr<Driver>> peers;
        for (int i = 0; i < 50; ++i) {
          peers.push_back(std::make_unique<Driver>(std::vector<std::string>{server}, std::nullopt,
                                                   std::vector<std::string>{}, platform::Stdio::null));
          handshake(*peers.back());
        }
        bare_start.push_back(bench::seconds_since(start));
      }
    }
    if (wanted('d')) {
      std::sort(host_start.begin(), host_start.end());
      std::sort(bare_start.begin(), bare_start.end());
      report("(d) start-up with 50 skills", "host", {host_start[2], bare_start[2]}, "ms", 1e3, "<= 1.1");
    }

    if (!wanted('f')) {
    } else if (npm_dir) {
      // Alternated like the other figures: three SDK runs, each followed by
      // as many calls through the host; the median of each.
      const int sdk_calls = std::max(200, round_trips / 4);
      std::vector<double> sdk;
      std::vector<double> host;
      for (int r = 0; r < 3; ++r) {
        sdk.push_back(sdk_seconds_per_call(*npm_dir, sdk_calls));
        host.push_back(median_seconds(1,
                                      [&] {
                                        for (int i = 0; i < sdk_calls; ++i) front_end.round_trip(k_host_echo);
                                      }) /
                       sdk_calls);
      }
      std::sort(sdk.begin(), sdk.end());
      std::sort(host.begin(), host.end());
      std::printf("%-44s host %9.2f us  SDK    %9.2f us  SDK/host %5.2f  (goal >= 4)\n",
                  "(f) small call: SDK client direct vs host", host[1] * 1e6, sdk[1] * 1e6, sdk[1] / host[1]);
    } else {
      std::printf("(f) skipped: no npm folder with @modelcontextprotocol/sdk given\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "host_bench failed: %s\n", e.what());
    return 1;
  }
  fs::remove_all(work);
  return 0;
}
