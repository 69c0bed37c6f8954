// Nothing the concurrent host started outlives it: its servers, what they
// start (a child, an orphan whose parent ended at once), vexil-cmd's
// commands and what they start, whether the host ends at the end of its
// input or is killed outright. The serial host leaves its servers' children
// to themselves, as it always has.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fake_skill.h"
#include "platform/file.h"
#include "platform/os.h"
#include "platform/process.h"
#include "tallowfen/json_text.h"
#include "test_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tallowfen::Json;
using test_support::Driver;
using test_support::TempDir;

namespace {

// How long after the host's end a process it started may still run.
constexpr auto k_end_limit = 2s;
// Long enough that only an ending tree ends these processes within a test.
const std::string k_long_sleep = "30000";

enum class HostEnd { input_closed, killed };

struct Case {
  const char* description;
  bool concurrent;
  HostEnd end;
  // Whether the processes the servers started must be gone.
  bool all_ended;
};

long pid_in(const fs::path& file) {
  const auto text = test_support::read_file(file);
  return text.empty() ? 0 : std::stol(text);
}

struct Started {
  const char* what;
  fs::path pid_file;
  long pid = 0;
};

TEST(ProcessTree, NothingTheConcurrentHostStartedOutlivesIt) {
  const Case cases[] = {
      {"concurrent, input closed", true, HostEnd::input_closed, true},
      {"concurrent, host killed outright", true, HostEnd::killed, true},
      {"serial, input closed: the servers' children are left to themselves", false, HostEnd::input_closed, false},
  };
  const std::string probe = platform::path_to_utf8(test_support::program_path("child_probe"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    TempDir temp;
    const fs::path dir = temp.path() / "skills";
    const fs::path pids = temp.path() / "pids";
    fs::create_directories(pids);
    const auto pid_path = [&](const char* name) { return platform::path_to_utf8(pids / name); };
    const fs::path tools = temp.path() / "tools.json";
    test_support::write_file(tools, tallowfen::to_compact(test_support::tools_named({"start"})));
    test_support::make_program_skill(dir, "tree", "tree",
                                     {"--tools-file", platform::path_to_utf8(tools), "--pid-file", pid_path("server")});
    test_support::write_file(dir / "vexil-cmd" / "SKILL.md",
                             test_support::read_file(test_support::source_dir() / "skills" / "vexil-cmd" / "SKILL.md"));

    Driver host({test_support::host_binary(), "--skills-dir", platform::path_to_utf8(dir)}, temp.path(),
                {"NO_COLOR=1", "-TALLOWFEN_LOG", c.concurrent ? "TALLOWFEN_CONCURRENT=1" : "-TALLOWFEN_CONCURRENT"});
    const auto ready = host.read_line(60s);
    ASSERT_TRUE(ready.has_value()) << host.stderr_text(0ms);
    ASSERT_EQ(Json::parse(*ready)["tools"].size(), 2u) << *ready;

    const auto call = [&](int id, const std::string& tool, const Json& args) {
      host.send(tallowfen::to_compact(Json{{"args", args}, {"id", id}, {"tool", tool}, {"type", "toolCall"}}));
      const auto reply = host.read_line(60s);
      EXPECT_TRUE(reply.has_value()) << tool;
      return reply ? Json::parse(*reply) : Json();
    };
    // A child of the server, and an orphan: its parent ends at once.
    EXPECT_EQ(call(1, "start", Json{{"argv", {probe, "pidfile=" + pid_path("child"), "sleep=" + k_long_sleep}}})
                  .value("type", ""),
              "toolResult");
    EXPECT_EQ(
        call(2, "start", Json{{"argv", {probe, "spawn=" + pid_path("orphan") + "," + k_long_sleep}}}).value("type", ""),
        "toolResult");
    // A command left running after its time-out, with a child of its own.
    const Json timed_out =
        call(3, "run_command",
             Json{{"command", test_support::probe_command({"pidfile=" + pid_path("command"),
                                                           "spawn=" + pid_path("command_child") + "," + k_long_sleep,
                                                           "sleep=" + k_long_sleep})},
                  {"timeout_secs", 1}});
    EXPECT_EQ(timed_out.value("result", ""), "command timed out after 1 seconds") << timed_out;

    std::vector<Started> started{{"the server", pids / "server"},
                                 {"the server's child", pids / "child"},
                                 {"the server's orphan", pids / "orphan"},
                                 {"vexil-cmd's command", pids / "command"},
                                 {"the command's child", pids / "command_child"}};
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (auto& s : started) {
      while ((s.pid = pid_in(s.pid_file)) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_NE(s.pid, 0) << s.what << " never wrote its id";
      EXPECT_TRUE(test_support::process_alive(s.pid)) << s.what;
    }

    if (c.end == HostEnd::killed) {
      ASSERT_TRUE(platform::terminate_process(host.pid()).ok());
      EXPECT_TRUE(host.wait(20s).has_value());
    } else {
      host.close_stdin();
      EXPECT_EQ(host.wait(20s), 0);
    }
    const auto ended_by = std::chrono::steady_clock::now() + k_end_limit;
    const auto any_alive = [&] {
      for (const auto& s : started) {
        if (test_support::process_alive(s.pid)) return true;
      }
      return false;
    };
    while (c.all_ended && any_alive() && std::chrono::steady_clock::now() < ended_by) std::this_thread::sleep_for(20ms);
    if (c.all_ended) {
      for (const auto& s : started) EXPECT_FALSE(test_support::process_alive(s.pid)) << s.what << " outlived the host";
    } else {
      // The serial host never ends a server: a child it started runs on.
      EXPECT_TRUE(test_support::process_alive(started[1].pid)) << started[1].what;
    }
    for (const auto& s : started) (void)platform::terminate_process(s.pid);
  }
}

}  // namespace
