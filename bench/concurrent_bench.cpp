// The host's concurrent mode (TALLOWFEN_CONCURRENT=1) against its serial
// mode, both timed in the same run against `bench_fast_server` skills whose
// tools are named after their program (FAST_SERVER_NAMED_TOOLS=1):
//   (s) start-up of 16 skills whose server waits 300 ms before answering
//       "initialize": time to the capabilitiesReady line, concurrent and
//       serial, and one such skill alone;
//   (n) eight skills, one 500 ms call ("nap") to each, the eight written at
//       once: time from the first request to the last reply;
//   (p) small calls ("echo") pipelined over four skills, written at once by
//       a thread of their own while the replies are read: calls per second;
//   (e) start-up of 16 skills in concurrent mode with and without probing
//       with "server/discover": manifests without metadata.tallowfen (no
//       probe, "initialize"), with `protocol: modern` on legacy servers (the
//       probe fails and each server is started again for "initialize"), and
//       on modern servers (the probe answers, no handshake).
// Unlike host_bench, it is not pinned to one CPU: (s) and (n) measure waiting
// side by side, and (p) what the second core brings.
// Usage: concurrent_bench [pipelined_calls=20000] [rounds=5] [figures, default snpe]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/driver.h"
#include "testing/helpers.h"
#include "timing.h"

namespace fs = std::filesystem;
using bench::median_seconds;
using test_support::Driver;

namespace {

// Skills conc00... in `dir`, each a link to the fast server under its own
// name, so that its tools are conc00_echo, conc00_nap...
// With `protocol`, their manifests ask for that MCP era.
void make_skills(const fs::path& dir, int count, const std::string& protocol = "") {
  fs::remove_all(dir);
  const std::string era = protocol.empty() ? std::string() : "  tallowfen:\n    protocol: " + protocol + "\n";
  for (int i = 0; i < count; ++i) {
    const std::string name = fmt::format("conc{:02}", i);
    test_support::write_file(dir / name / "SKILL.md",
                             fmt::format("---\nname: {0}\nmetadata:\n{1}  openclaw:\n    install:\n      - id: f\n"
                                         "        kind: binary\n        package: {0}\n---\n",
                                         name, era));
    fs::create_symlink(test_support::bin_dir() / "bench_fast_server", dir / name / name);
  }
}

std::unique_ptr<Driver> start_host(const fs::path& skills, bool concurrent, int init_delay_ms, bool modern = false) {
  std::vector<std::string> env{"NO_COLOR=1", "FAST_SERVER_NAMED_TOOLS=1",
                               fmt::format("FAST_SERVER_INIT_DELAY_MS={}", init_delay_ms),
                               modern ? "FAST_SERVER_MODERN=1" : "-FAST_SERVER_MODERN",
                               concurrent ? "TALLOWFEN_CONCURRENT=1" : "-TALLOWFEN_CONCURRENT"};
  return std::make_unique<Driver>(std::vector<std::string>{(test_support::bin_dir() / "tallowfen-skill-host").string(),
                                                           "--skills-dir", skills.string()},
                                  std::nullopt, std::move(env), platform::Stdio::null);
}

std::string call_line(int id, const std::string& tool) {
  return fmt::format(R"({{"args":{{}},"id":{},"tool":"{}","type":"toolCall"}})", id, tool) + "\n";
}

// Seconds from writing `requests` to the last of `count` replies, each of
// which must be a result: a figure of error replies would be worthless.
double all_replies(Driver& host, const std::string& requests, int count) {
  const auto start = bench::Clock::now();
  std::thread writer([&] { host.send_raw(requests); });
  std::string line;
  bool all_results = true;
  for (int i = 0; i < count; ++i) {
    host.take_line(&line);
    all_results = all_results && line.find(R"("type":"toolResult")") != std::string::npos;
  }
  const double seconds = bench::seconds_since(start);
  writer.join();
  if (!all_results) throw std::runtime_error("a call failed: " + line);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_broken_pipe_signal();
  const int pipelined = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string figures = argc > 3 ? argv[3] : "snpe";
  const fs::path work = fs::temp_directory_path() / "tallowfen-concurrent-bench";
  try {
    if (figures.find('s') != std::string::npos) {
      make_skills(work / "sixteen", 16);
      make_skills(work / "one", 1);
      const auto startup = [&](const fs::path& skills, bool concurrent) {
        return median_seconds(rounds, [&] {
          auto host = start_host(skills, concurrent, 300);
          host->take_line();
        });
      };
      const double one = startup(work / "one", true);
      const double concurrent = startup(work / "sixteen", true);
      const double serial = startup(work / "sixteen", false);
      std::printf(
          "(s) start-up, 16 skills answering initialize after 300 ms: concurrent %.0f ms, serial %.0f ms, "
          "one skill alone %.0f ms; concurrent / one alone = %.2f (goal <= 2), serial / concurrent = %.1f\n",
          concurrent * 1e3, serial * 1e3, one * 1e3, concurrent / one, serial / concurrent);
    }
    if (figures.find('n') != std::string::npos) {
      make_skills(work / "eight", 8);
      std::string requests;
      for (int i = 0; i < 8; ++i) requests += call_line(i, fmt::format("conc{:02}_nap", i));
      double times[2] = {0, 0};
      for (const bool concurrent : {true, false}) {
        auto host = start_host(work / "eight", concurrent, 0);
        host->take_line();
        times[concurrent ? 0 : 1] = median_seconds(rounds, [&] { all_replies(*host, requests, 8); });
      }
      std::printf(
          "(n) 8 calls of 500 ms over 8 skills, written at once, first request to last reply: "
          "concurrent %.0f ms (goal <= 750), serial %.0f ms\n",
          times[0] * 1e3, times[1] * 1e3);
    }
    if (figures.find('p') != std::string::npos) {
      make_skills(work / "four", 4);
      std::string requests;
      for (int i = 0; i < pipelined; ++i) requests += call_line(i, fmt::format("conc{:02}_echo", i % 4));
      double rates[2] = {0, 0};
      // Alternated, so that both modes meet the same machine state.
      std::vector<double> samples[2];
      auto concurrent_host = start_host(work / "four", true, 0);
      auto serial_host = start_host(work / "four", false, 0);
      concurrent_host->take_line();
      serial_host->take_line();
      for (int r = 0; r < rounds; ++r) {
        samples[0].push_back(pipelined / all_replies(*concurrent_host, requests, pipelined));
        samples[1].push_back(pipelined / all_replies(*serial_host, requests, pipelined));
      }
      for (int m = 0; m < 2; ++m) {
        std::sort(samples[m].begin(), samples[m].end());
        rates[m] = samples[m][samples[m].size() / 2];
      }
      std::printf(
          "(p) %d small calls pipelined over 4 skills: concurrent %.0f calls/s, serial %.0f calls/s, "
          "concurrent / serial = %.2f (goal >= 1)\n",
          pipelined, rates[0], rates[1], rates[0] / rates[1]);
    }
    if (figures.find('e') != std::string::npos) {
      make_skills(work / "unmarked", 16);
      make_skills(work / "probed", 16, "modern");
      // Alternated round by round, so that the three meet the same machine
      // state; each start-up must load all 16 skills.
      std::vector<double> samples[3];
      const auto startup = [&](const fs::path& skills, bool modern) {
        const auto start = bench::Clock::now();
        auto host = start_host(skills, true, 0, modern);
        std::string report;
        host->take_line(&report);
        const double seconds = bench::seconds_since(start);
        if (report.find("conc15_echo") == std::string::npos || report.find("conc00_echo") == std::string::npos) {
          throw std::runtime_error("a skill did not start: " + report);
        }
        return seconds;
      };
      for (int r = 0; r < rounds; ++r) {
        samples[0].push_back(startup(work / "unmarked", false));
        samples[1].push_back(startup(work / "probed", false));
        samples[2].push_back(startup(work / "probed", true));
      }
      double medians[3];
      for (int m = 0; m < 3; ++m) {
        std::sort(samples[m].begin(), samples[m].end());
        medians[m] = samples[m][samples[m].size() / 2];
      }
      std::printf(
          "(e) concurrent start-up, 16 skills: no probe (initialize) %.0f ms; probe on legacy servers (discover "
          "fails, second start, initialize) %.0f ms = %.2f x; probe on modern servers (discover, no handshake) "
          "%.0f ms = %.2f x\n",
          medians[0] * 1e3, medians[1] * 1e3, medians[1] / medians[0], medians[2] * 1e3, medians[2] / medians[0]);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "concurrent_bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
