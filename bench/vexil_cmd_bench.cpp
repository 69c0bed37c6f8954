// vexil-cmd figures in one run, each against the floor it cannot beat:
//   (a) run_command "true" through a running server vs starting
//       /bin/sh -c true directly and waiting for it;
//   (b) 1 GiB on a command's stdout through the server: drain rate and the
//       server's peak resident memory (VmHWM), against the same command
//       drained in-process; once with head (small writes), once with dd
//       (1 MiB writes);
//   (c) tools/list round trips vs a line ping-pong with a trivial echo child.
// Usage: vexil_cmd_bench [calls] [round_trips] [drain_bytes]

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/os.h"
#include "platform/process.h"
#include "tallowfen/json_text.h"
#include "tallowfen/line_reader.h"

namespace {

using Clock = std::chrono::steady_clock;
using tallowfen::Json;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A child with piped stdin and stdout that answers one line with one line.
class LinePeer {
 public:
  explicit LinePeer(const char* program) {
    platform::SpawnOptions options;
    options.argv = {program};
    options.stdin_mode = platform::Stdio::pipe;
    options.stdout_mode = platform::Stdio::pipe;
    auto child = platform::spawn(options);
    if (!child) throw std::runtime_error(fmt::format("cannot start {}: {}", program, child.error()));
    m_child = std::move(*child);
    m_reader.emplace(m_child.stdout_pipe().get());
  }
  ~LinePeer() {
    m_child.stdin_pipe().close();
    (void)m_child.wait();
  }
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

  std::string round_trip(const std::string& line) {
    if (auto written = platform::write_all(m_child.stdin_pipe().get(), line); !written) {
      throw std::runtime_error("write failed: " + written.error());
    }
    auto reply = m_reader->next_line();
    if (!reply || !*reply) throw std::runtime_error("peer closed its output");
    return std::move(**reply);
  }

  long pid() const { return m_child.id(); }

 private:
  platform::Child m_child;
  std::optional<tallowfen::LineReader> m_reader;
};

std::string call_line(const std::string& command) {
  return tallowfen::to_line(Json{{"jsonrpc", "2.0"},
                                 {"id", 1},
                                 {"method", "tools/call"},
                                 {"params", Json{{"name", "run_command"}, {"arguments", Json{{"command", command}}}}}});
}

// The tool's result object, or an exception naming what came back instead.
Json tool_value(const std::string& reply_line) {
  auto reply = tallowfen::parse_json(reply_line);
  if (!reply) throw std::runtime_error("reply is not JSON");
  const Json& result = (*reply)["result"];
  if (result.contains("isError")) throw std::runtime_error("tool failed: " + result["content"][0]["text"].dump());
  auto value = tallowfen::parse_json(result["content"][0]["text"].get<std::string>());
  if (!value) throw std::runtime_error("tool text is not JSON");
  return std::move(*value);
}

// A line of /proc/<pid>/status in KiB, such as VmHWM.
long status_kib(long pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// Starts /bin/sh -c TEXT as the server does (null stdin, both outputs
// piped and drained) and returns the bytes seen on stdout.
std::uint64_t run_direct(const std::string& command) {
  platform::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", command};
  options.stdin_mode = platform::Stdio::null;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::pipe;
  auto child = platform::spawn(options);
  if (!child) throw std::runtime_error("spawn failed: " + child.error());
  std::uint64_t bytes = 0;
  auto code = child->drain_and_wait(
      std::nullopt, [&](std::string_view chunk) { bytes += chunk.size(); }, [](std::string_view) {});
  if (!code || code->timed_out() || code->exit_code != 0) throw std::runtime_error("direct command failed");
  return bytes;
}

void bench_call_overhead(LinePeer& server, int calls) {
  const std::string request = call_line("true");
  for (int i = 0; i < 10; ++i) {
    (void)tool_value(server.round_trip(request));
    run_direct("true");
  }
  // Alternating the two keeps the machine's other load from favouring one.
  double through_server = 0;
  double direct = 0;
  for (int i = 0; i < calls; ++i) {
    auto start = Clock::now();
    if (tool_value(server.round_trip(request))["exit_code"] != 0) throw std::runtime_error("true failed");
    through_server += seconds_since(start);
    start = Clock::now();
    run_direct("true");
    direct += seconds_since(start);
  }
  through_server /= calls;
  direct /= calls;
  fmt::print("(a) run_command \"true\", {} calls\n", calls);
  fmt::print("    through vexil-cmd:        {:8.1f} us per call\n", through_server * 1e6);
  fmt::print("    /bin/sh -c true directly: {:8.1f} us per call\n", direct * 1e6);
  fmt::print("    ratio {:.2f} (goal <= 1.30)\n\n", through_server / direct);
}

// Seconds for one call whose result is a stream cut at the limit, from the
// request to the parsed reply.
double timed_call(LinePeer& server, const std::string& command) {
  const auto start = Clock::now();
  const Json value = tool_value(server.round_trip(call_line(command)));
  const double took = seconds_since(start);
  if (value["stdout_truncated"] != true) throw std::runtime_error("a long output was not cut");
  return took;
}

// `command` must write exactly `bytes` zero bytes to its stdout. The reply
// (512 KiB of NULs, each escaped as \u0000) costs the same whatever the
// stream's length, so it is timed on its own and taken off for the net rate.
void bench_drain(LinePeer& server, const std::string& label, const std::string& command, std::uint64_t bytes) {
  const long hwm_before = status_kib(server.pid(), "VmHWM");
  const double through_server = timed_call(server, command);
  const long hwm_after = status_kib(server.pid(), "VmHWM");
  const double reply_only = timed_call(server, "head -c 524289 /dev/zero");

  const auto start = Clock::now();
  const std::uint64_t seen = run_direct(command);
  const double direct = seconds_since(start);
  if (seen != bytes) throw std::runtime_error("direct drain lost bytes");

  const auto rate = [&](double secs) { return static_cast<double>(bytes) / secs / 1e9; };
  fmt::print("({}) {} bytes on stdout: {}\n", label, bytes, command);
  fmt::print("    through vexil-cmd, request to parsed reply: {:6.3f} s, {:5.2f} GB/s (goal >= 1 GB/s)\n",
             through_server, rate(through_server));
  fmt::print("    of which the cut reply alone:               {:6.3f} s\n", reply_only);
  fmt::print("    net drain through vexil-cmd:                {:6.3f} s, {:5.2f} GB/s\n",
             through_server - reply_only, rate(through_server - reply_only));
  fmt::print("    same command drained in-process directly:   {:6.3f} s, {:5.2f} GB/s\n", direct, rate(direct));
  fmt::print("    vexil-cmd VmHWM: {} KiB before, {} KiB after ({:.2f} MiB; goal <= 16 MiB)\n\n", hwm_before,
             hwm_after, static_cast<double>(hwm_after) / 1024.0);
}

void bench_round_trips(LinePeer& server, int round_trips) {
  const std::string request = tallowfen::to_line(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
  LinePeer echo(LINE_ECHO_PATH);
  const std::string reply = server.round_trip(request);
  // The floor sends a line as long as the server's reply, so both move the
  // same bytes back.
  const std::string ping = std::string(reply.size(), 'p') + "\n";
  for (int i = 0; i < 100; ++i) {
    (void)server.round_trip(request);
    (void)echo.round_trip(ping);
  }
  double through_server = 0;
  double floor = 0;
  for (int i = 0; i < round_trips; ++i) {
    auto start = Clock::now();
    (void)server.round_trip(request);
    through_server += seconds_since(start);
    start = Clock::now();
    (void)echo.round_trip(ping);
    floor += seconds_since(start);
  }
  through_server /= round_trips;
  floor /= round_trips;
  fmt::print("(c) tools/list, {} round trips ({} reply bytes)\n", round_trips, reply.size() + 1);
  fmt::print("    vexil-cmd:        {:7.2f} us per round trip\n", through_server * 1e6);
  fmt::print("    line echo floor:  {:7.2f} us per round trip\n", floor * 1e6);
  fmt::print("    ratio {:.2f}\n", through_server / floor);
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_broken_pipe_signal();
  const int calls = argc > 1 ? std::atoi(argv[1]) : 500;
  const int round_trips = argc > 2 ? std::atoi(argv[2]) : 20000;
  const std::uint64_t drain_bytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : (std::uint64_t{1} << 30);
  try {
    LinePeer server(VEXIL_CMD_PATH);
    fmt::print("vexil-cmd: {} (pid {})\n\n", VEXIL_CMD_PATH, server.pid());
    bench_call_overhead(server, calls);
    // head writes in small blocks and bounds what any pipe reader can get;
    // dd with 1 MiB blocks shows how fast the server itself drains.
    bench_drain(server, "b", fmt::format("head -c {} /dev/zero", drain_bytes), drain_bytes);
    if (drain_bytes % (1 << 20) == 0) {
      bench_drain(server, "b'",
                  fmt::format("dd if=/dev/zero bs=1048576 count={} status=none", drain_bytes / (1 << 20)),
                  drain_bytes);
    }
    bench_round_trips(server, round_trips);
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench failed: {}\n", e.what());
    return 1;
  }
  return 0;
}
