// The host against its floor, each pair measured in the same run:
//   (a) a trivial tool called through the host from a front-end, against the
//       same server called directly by a client over pipes;
//   (b) a 1 MiB (2 x 512 KiB) tool result through the host, against direct;
//   (c) start-up with 50 trivial skills, against 50 spawns and handshakes of
//       the same server.
// Usage: host_bench [round_trips]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/os.h"
#include "platform/process.h"
#include "tallowfen/json_text.h"
#include "tallowfen/line_reader.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tallowfen::Json;

namespace {

fs::path bin_dir() {
  auto exe = platform::current_executable();
  return exe ? exe->parent_path() : fs::path(".");
}

// One program with piped stdin and stdout; stderr goes to the null device.
class Peer {
 public:
  Peer(std::vector<std::string> argv, std::optional<fs::path> cwd = std::nullopt) {
    platform::SpawnOptions options;
    options.argv = std::move(argv);
    options.stdin_mode = platform::Stdio::pipe;
    options.stdout_mode = platform::Stdio::pipe;
    options.stderr_mode = platform::Stdio::null;
    options.working_dir = std::move(cwd);
    auto child = platform::spawn(options);
    if (!child) throw std::runtime_error(child.error());
    m_child = std::move(*child);
    m_reader.emplace(m_child.stdout_pipe().get());
  }
  ~Peer() {
    m_child.stdin_pipe().close();
    (void)m_child.wait();
  }
  void send(const std::string& line) {
    if (!platform::write_all(m_child.stdin_pipe().get(), line)) throw std::runtime_error("write failed");
  }
  std::string receive() {
    auto line = m_reader->next_line();
    if (!line || !*line) throw std::runtime_error("peer ended");
    return std::move(**line);
  }
  Json round_trip(const Json& message) {
    send(tallowfen::to_line(message));
    return Json::parse(receive());
  }

 private:
  platform::Child m_child;
  std::optional<tallowfen::LineReader> m_reader;
};

Json rpc(std::uint64_t id, const char* method, Json params) {
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

// What the host does with a fresh server: initialize, initialized, tools/list.
void handshake(Peer& peer) {
  peer.round_trip(rpc(1, "initialize",
                      Json{{"capabilities", Json::object()},
                           {"clientInfo", Json{{"name", "bench"}, {"version", "0"}}},
                           {"protocolVersion", "2024-11-05"}}));
  peer.send(tallowfen::to_line(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", Json::object()}}));
  peer.round_trip(rpc(2, "tools/list", Json::object()));
}

void make_skills(const fs::path& dir, int count) {
  fs::remove_all(dir);
  for (int i = 0; i < count; ++i) {
    const auto folder = dir / fmt::format("echo{:02}", i);
    fs::create_directories(folder);
    std::ofstream(folder / "SKILL.md") << fmt::format(
        "---\nname: echo{:02}\nmetadata:\n  openclaw:\n    install:\n      - id: e\n        kind: binary\n"
        "        package: echo_server\n---\n",
        i);
    fs::create_symlink(bin_dir() / "echo_server", folder / "echo_server");
  }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Median of `runs` timings of `body`.
template <typename F>
double median_seconds(int runs, F&& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    times.push_back(seconds_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void report(const char* what, double host, double floor, const char* unit, double scale, double goal) {
  std::printf("%-52s host %10.2f %s   direct %10.2f %s   ratio %.2f (goal <= %.2f)\n", what, host * scale, unit,
              floor * scale, unit, host / floor, goal);
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_broken_pipe_signal();
  const int round_trips = argc > 1 ? std::atoi(argv[1]) : 2000;
  const fs::path work = fs::temp_directory_path() / "tallowfen-host-bench";
  const std::string host = (bin_dir() / "tallowfen-skill-host").string();
  const std::string server = (bin_dir() / "echo_server").string();

  // (a) and (b): one long-lived host with one skill, one long-lived direct server.
  make_skills(work / "one" / "skills", 1);
  Peer front_end({"/usr/bin/env", "NO_COLOR=1", host}, work / "one");
  front_end.receive();  // capabilitiesReady
  Peer direct({server});
  handshake(direct);

  const Json echo_args{{"text", "hello"}};
  auto through_host = [&](const Json& request) { return front_end.round_trip(request); };
  std::uint64_t next_id = 3;
  auto call_direct = [&](const char* tool, const Json& args) {
    return direct.round_trip(rpc(next_id++, "tools/call", Json{{"arguments", args}, {"name", tool}}));
  };
  const Json host_echo{{"args", echo_args}, {"id", 1}, {"tool", "echo"}, {"type", "toolCall"}};
  // Warm up both paths.
  for (int i = 0; i < 50; ++i) {
    through_host(host_echo);
    call_direct("echo", echo_args);
  }
  const double host_echo_s = median_seconds(5, [&] {
                               for (int i = 0; i < round_trips; ++i) through_host(host_echo);
                             }) / round_trips;
  const double direct_echo_s = median_seconds(5, [&] {
                                 for (int i = 0; i < round_trips; ++i) call_direct("echo", echo_args);
                               }) / round_trips;

  // The same server hop with the reply handed from a reader thread to the
  // caller, as the host's client does: the price of that hand-off.
  double handoff_echo_s = 0;
  {
    platform::SpawnOptions options;
    options.argv = {server};
    options.stdin_mode = platform::Stdio::pipe;
    options.stdout_mode = platform::Stdio::pipe;
    options.stderr_mode = platform::Stdio::null;
    auto child = platform::spawn(options);
    if (!child) throw std::runtime_error(child.error());
    std::mutex mutex;
    std::optional<std::promise<Json>> slot;
    std::thread reader([&, handle = child->stdout_pipe().get()] {
      tallowfen::LineReader lines(handle);
      for (;;) {
        auto line = lines.next_line();
        if (!line || !*line) break;
        auto message = Json::parse(**line);
        std::optional<std::promise<Json>> taken;
        {
          std::lock_guard lock(mutex);
          taken.swap(slot);
        }
        if (taken) taken->set_value(std::move(message));
      }
    });
    std::uint64_t id = 1;
    auto call = [&](const Json& message) {
      std::promise<Json> promise;
      auto future = promise.get_future();
      {
        std::lock_guard lock(mutex);
        slot.emplace(std::move(promise));
      }
      if (!platform::write_all(child->stdin_pipe().get(), tallowfen::to_line(message))) throw std::runtime_error("write");
      return future.get();
    };
    call(rpc(id++, "initialize", Json::object()));
    for (int i = 0; i < 50; ++i) call(rpc(id++, "tools/call", Json{{"arguments", echo_args}, {"name", "echo"}}));
    handoff_echo_s = median_seconds(5, [&] {
                       for (int i = 0; i < round_trips; ++i)
                         call(rpc(id++, "tools/call", Json{{"arguments", echo_args}, {"name", "echo"}}));
                     }) / round_trips;
    child->stdin_pipe().close();
    reader.join();
    (void)child->wait();
  }

  // The front-end hop alone: a request the host answers without a server.
  const Json host_list{{"id", 3}, {"type", "listTools"}};
  const double host_list_s = median_seconds(5, [&] {
                               for (int i = 0; i < round_trips; ++i) through_host(host_list);
                             }) / round_trips;

  const Json blob_args{{"bytes", 1 << 20}};
  const Json host_blob{{"args", blob_args}, {"id", 2}, {"tool", "blob"}, {"type", "toolCall"}};
  const int blob_calls = std::max(20, round_trips / 50);
  const double host_blob_s = median_seconds(5, [&] {
                               for (int i = 0; i < blob_calls; ++i) through_host(host_blob);
                             }) / blob_calls;
  const double direct_blob_s = median_seconds(5, [&] {
                                 for (int i = 0; i < blob_calls; ++i) call_direct("blob", blob_args);
                               }) / blob_calls;

  // (c) start-up: from spawning the host to its capabilitiesReady line, with
  // 50 skills, against 50 spawns and handshakes done one after another.
  make_skills(work / "fifty" / "skills", 50);
  const double host_start_s = median_seconds(5, [&] {
    Peer fresh({"/usr/bin/env", "NO_COLOR=1", host}, work / "fifty");
    const auto ready = Json::parse(fresh.receive());
    if (ready.at("tools").size() != 100) throw std::runtime_error("not every skill started");
  });
  const double direct_start_s = median_seconds(5, [&] {
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 50; ++i) {
      peers.push_back(std::make_unique<Peer>(std::vector<std::string>{server}));
      handshake(*peers.back());
    }
  });

  std::printf("host benchmarks (%d round trips per timing, median of 5)\n", round_trips);
  report("(a) trivial tool call, per call", host_echo_s, direct_echo_s, "us", 1e6, 2.5);
  std::printf("    front-end hop alone (listTools): %.2f us per request\n", host_list_s * 1e6);
  std::printf("    server hop with a reader-thread hand-off, no host: %.2f us per call\n", handoff_echo_s * 1e6);
  report("(b) 1 MiB tool result, per call", host_blob_s, direct_blob_s, "ms", 1e3, 3.0);
  report("(c) start-up with 50 skills", host_start_s, direct_start_s, "ms", 1e3, 1.1);
  fs::remove_all(work);
  return 0;
}
