// vexil-cmd against the floor of running the same command in-process, each
// pair timed in the same run by a client that only moves bytes:
//   (c) run_command returning 2 x 512 KiB (stdout and stderr) through
//       vexil-cmd, against /bin/sh -c with both pipes drained in-process;
//   (e) run_command "true", against starting /bin/sh -c true directly;
//   and the drain rate and peak memory of a long stream cut at the limit;
//   (i) eight run_command "sleep 1" calls written at once, to the last
//       reply, with TALLOWFEN_CONCURRENT=1 (eight at once) against without
//       (one at a time);
//   (o) with the path of another vexil-cmd (an earlier build), (c) and (e)
//       through this one against that one, alternated in the same run.
// Usage: vexil_cmd_bench [calls=300] [drain_bytes=268435456] [other_vexil_cmd]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"
#include "testing/driver.h"
#include "timing.h"

using bench::report;
using test_support::Driver;

namespace {

std::string call_line(std::string_view command, int id = 1) {
  return fmt::format(R"({{"id":{},"jsonrpc":"2.0","method":"tools/call","params":{{"arguments":{{"command":"{}"}},)"
                     R"("name":"run_command"}}}})"
                     "\n",
                     id, command);
}

// Writes `calls` "sleep 1" calls at once and reads every reply: seconds
// from the first write to the last reply.
double sleep_calls(Driver& server, int calls) {
  std::string requests;
  for (int id = 1; id <= calls; ++id) requests += call_line("sleep 1", id);
  const auto start = bench::Clock::now();
  server.send_raw(requests);
  std::string reply;
  for (int i = 0; i < calls; ++i) {
    server.take_line(&reply);
    if (reply.find("isError") != std::string::npos) throw std::runtime_error("sleep call failed: " + reply);
  }
  return bench::seconds_since(start);
}

// Starts /bin/sh -c TEXT as the server does (null stdin, both outputs piped
// and drained into memory) and waits for it; the bytes seen on both.
std::size_t run_direct(const std::string& command, std::string& out, std::string& err) {
  platform::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", command};
  options.stdin_mode = platform::Stdio::null;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::pipe;
  auto child = platform::spawn(options);
  if (!child) throw std::runtime_error("spawn failed: " + child.error());
  out.clear();
  err.clear();
  auto code = child->drain_and_wait(
      std::nullopt, [&](std::string_view chunk) { out.append(chunk); },
      [&](std::string_view chunk) { err.append(chunk); });
  if (!code || code->timed_out() || code->exit_code != 0) throw std::runtime_error("direct command failed");
  return out.size() + err.size();
}

// A line of /proc/<pid>/status in KiB, such as VmHWM; -1 where there is none.
long status_kib(long pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_broken_pipe_signal();
  const int calls = argc > 1 ? std::atoi(argv[1]) : 300;
  const std::uint64_t drain_bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : (std::uint64_t{1} << 28);
  const std::string other = argc > 3 ? argv[3] : "";
  try {
    Driver server({VEXIL_CMD_PATH}, std::nullopt, {"-TALLOWFEN_CONCURRENT"}, platform::Stdio::null);
    std::string reply;
    std::string out;
    std::string err;

    // 512 KiB of text on each stream: the limit, returned whole.
    const std::string both = "head -c 524288 /dev/zero | tr '\\\\000' x; head -c 524288 /dev/zero | tr '\\\\000' y >&2";
    const std::string both_direct =
        "head -c 524288 /dev/zero | tr '\\000' x; head -c 524288 /dev/zero | tr '\\000' y >&2";
    const std::string big_call = call_line(both);
    server.round_trip(big_call, &reply);
    if (reply.size() < (1u << 20) || reply.find("\"stdout_truncated\\\": false") == std::string::npos ||
        reply.find("isError") != std::string::npos) {
      throw std::runtime_error("unexpected reply: " + reply.substr(0, 200));
    }
    if (run_direct(both_direct, out, err) != (1u << 20)) throw std::runtime_error("direct command lost bytes");

    const std::string true_call = call_line("true");
    for (int i = 0; i < 20; ++i) {
      server.round_trip(true_call);
      run_direct("true", out, err);
    }
    std::printf("vexil-cmd benchmarks: medians of %d alternating calls\n", calls);
    report("(c) run_command 2 x 512 KiB, per call", "vexil-cmd",
           bench::alternate(
               std::max(20, calls / 5), 1, [&] { server.round_trip(big_call); },
               [&] { run_direct(both_direct, out, err); }),
           "ms", 1e3, "<= 1.5");
    report("(e) run_command \"true\", per call", "vexil-cmd",
           bench::alternate(
               calls, 1, [&] { server.round_trip(true_call); }, [&] { run_direct("true", out, err); }),
           "us", 1e6, "<= 1.1");

    // (i): the same eight calls to a server that runs them side by side and
    // to one that runs them one at a time, alternated.
    {
      Driver side_by_side({VEXIL_CMD_PATH}, std::nullopt, {"TALLOWFEN_CONCURRENT=1"}, platform::Stdio::null);
      Driver one_at_a_time({VEXIL_CMD_PATH}, std::nullopt, {"-TALLOWFEN_CONCURRENT"}, platform::Stdio::null);
      std::vector<double> concurrent_times;
      std::vector<double> serial_times;
      for (int round = 0; round < 3; ++round) {
        concurrent_times.push_back(sleep_calls(side_by_side, 8));
        serial_times.push_back(sleep_calls(one_at_a_time, 8));
      }
      std::sort(concurrent_times.begin(), concurrent_times.end());
      std::sort(serial_times.begin(), serial_times.end());
      report("(i) 8 x \"sleep 1\" at once, to the last reply", "concurrent", {concurrent_times[1], serial_times[1]},
             "s", 1.0, "concurrent <= 1.5 s", "serial");
    }

    // (o): this build against another one, on the default path.
    if (!other.empty()) {
      Driver old_server({other}, std::nullopt, {"-TALLOWFEN_CONCURRENT"}, platform::Stdio::null);
      for (int i = 0; i < 20; ++i) old_server.round_trip(true_call);
      old_server.round_trip(big_call);
      report("(o) run_command 2 x 512 KiB, per call", "this",
             bench::alternate(
                 std::max(20, calls / 5), 1, [&] { server.round_trip(big_call); },
                 [&] { old_server.round_trip(big_call); }),
             "ms", 1e3, "~1.0", "other");
      report("(o) run_command \"true\", per call", "this",
             bench::alternate(
                 calls, 1, [&] { server.round_trip(true_call); }, [&] { old_server.round_trip(true_call); }),
             "us", 1e6, "~1.0", "other");
    }

    // A long stream cut at the limit: the whole stream is drained, 512 KiB of
    // it returned.
    if (drain_bytes > 0) {
      const std::string command = fmt::format("dd if=/dev/zero bs=1048576 count={} status=none", drain_bytes >> 20);
      const auto start = bench::Clock::now();
      server.round_trip(call_line(command));
      const double took = bench::seconds_since(start);
      std::printf("drain of %llu MiB through vexil-cmd: %.3f s, %.2f GB/s; peak memory (VmHWM) %.1f MiB\n",
                  static_cast<unsigned long long>(drain_bytes >> 20), took,
                  static_cast<double>(drain_bytes) / took / 1e9,
                  static_cast<double>(status_kib(server.pid(), "VmHWM")) / 1024.0);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexil_cmd_bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
