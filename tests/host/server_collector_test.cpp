// The collector of released servers: it holds a server only while the
// server runs, collects its exit once it has ended, and never waits for one
// nor ends one.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/process.h"
#include "server_collector.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

platform::Child start_probe(const std::vector<std::string>& steps) {
  platform::SpawnOptions options;
  options.argv = {platform::path_to_utf8(test_support::program_path("child_probe"))};
  options.argv.insert(options.argv.end(), steps.begin(), steps.end());
  options.stdin_mode = platform::Stdio::null;
  options.stdout_mode = platform::Stdio::null;
  options.stderr_mode = platform::Stdio::null;
  auto child = platform::spawn(options);
  EXPECT_TRUE(child.ok()) << child.error();
  return child.ok() ? std::move(*child) : platform::Child();
}

// Waits until `pid` has ended (collected or not), at most `timeout`.
bool wait_gone(long pid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (test_support::process_alive(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

TEST(ServerCollector, HoldsAServerOnlyWhileItRuns) {
  struct Case {
    const char* description;
    std::optional<std::vector<std::string>> steps;  // none: a child without a process
    bool ended_before_release;
    bool held;
  };
  // The running server writes this file once it runs: under Wine, a process
  // ended while it is still starting can leave its console host behind.
  test_support::TempDir dir;
  const auto started = dir.path() / "started";
  const Case cases[] = {
      {"a child without a process is dropped at once", std::nullopt, false, false},
      {"a server that ended before its release is dropped at once", std::vector<std::string>{"exit=3"}, true, false},
      {"a running server is held, and left running",
       std::vector<std::string>{"pidfile=" + platform::path_to_utf8(started), "sleep=60000"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const std::size_t before = tallowfen::collect_ended_servers();
    platform::Child server = c.steps ? start_probe(*c.steps) : platform::Child();
    const long pid = server.id();
    if (c.steps) {
      ASSERT_GE(pid, 0);
    }
    if (c.ended_before_release) {
      ASSERT_TRUE(wait_gone(pid, 20s));
    }

    tallowfen::collect_later(std::move(server));
    EXPECT_EQ(tallowfen::collect_ended_servers(), before + (c.held ? 1 : 0));
    if (!c.held) continue;

    // Collecting neither waited for the server nor ended it.
    EXPECT_TRUE(test_support::process_alive(pid));
    for (int i = 0; i < 2000 && !std::filesystem::exists(started); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::filesystem::exists(started)) << "the server never started running";
    (void)platform::terminate_process(pid);
    ASSERT_TRUE(wait_gone(pid, 20s));
    // Once it has ended, the next collection lets it go.
    std::size_t held = tallowfen::collect_ended_servers();
    for (int i = 0; i < 2000 && held != before; ++i) {
      std::this_thread::sleep_for(10ms);
      held = tallowfen::collect_ended_servers();
    }
    EXPECT_EQ(held, before);
  }
}
