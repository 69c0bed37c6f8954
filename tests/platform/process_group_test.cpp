// A child started as a group of its own (a process group on POSIX, a job
// object on Windows) is ended with everything it started; waiting for it
// with ticks lets the waiter act, or stop, while nothing arrives.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/process.h"
#include "test_support.h"

namespace {

using platform::Child;
using platform::SpawnOptions;
using platform::Stdio;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

// For work of milliseconds, with room for loaded machines and emulators.
constexpr auto k_generous = 60s;

SpawnOptions probe_options(std::vector<std::string> steps, const std::filesystem::path& dir) {
  SpawnOptions options;
  options.argv = {platform::path_to_utf8(test_support::program_path("child_probe"))};
  options.argv.insert(options.argv.end(), steps.begin(), steps.end());
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  options.working_dir = dir;
  return options;
}

long pid_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  long id = 0;
  return in >> id ? id : 0;
}

const auto k_ignore = [](std::string_view) {};

TEST(ProcessGroup, EndingTheGroupEndsWhatTheChildStartedAndTheWaitCollectsAll) {
  test_support::TempDir dir;
  SpawnOptions options = probe_options({"spawn=grandchild.pid,30000", "line=ready", "sleep=30000"}, dir.path());
  options.own_group = true;
  auto child = platform::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error();

  std::string out;
  long grandchild = 0;
  bool ended = false;
  const auto outcome = child->drain_and_wait(
      steady_clock::now() + k_generous, [&](std::string_view chunk) { out.append(chunk); }, k_ignore, 10ms,
      [&] {
        if (grandchild == 0) grandchild = pid_in(dir.path() / "grandchild.pid");
        if (!ended && grandchild > 0 && out == "ready\n") {
          EXPECT_TRUE(test_support::process_alive(grandchild));
          const auto status = child->terminate_group();
          EXPECT_TRUE(status.ok()) << status.error();
          ended = true;
        }
        return true;
      });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  ASSERT_TRUE(ended);
  // The wait ended only once the grandchild, which held the pipes too, was ending.
  EXPECT_FALSE(outcome->timed_out());
  EXPECT_EQ(outcome->exit_code, platform::k_terminated_exit_code);
  // Its pipe ends are released a moment before the system counts it ended.
  const auto until = steady_clock::now() + 1s;
  while (test_support::process_alive(grandchild) && steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(test_support::process_alive(grandchild));
  // Ending it again finds nothing to end, which is fine.
  EXPECT_TRUE(child->terminate_group().ok());
}

TEST(ProcessGroup, AChildWithoutAGroupRefusesAndIsLeftAlone) {
  test_support::TempDir dir;
  auto child = platform::spawn(probe_options({"sleep=30000"}, dir.path()));
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_FALSE(child->terminate_group().ok());
  EXPECT_TRUE(test_support::process_alive(child->id()));
  ASSERT_TRUE(child->terminate().ok());
  EXPECT_EQ(child->wait().value(), platform::k_terminated_exit_code);
}

TEST(ProcessGroup, TicksComeWhileNothingArrivesAndFalseStopsTheWait) {
  test_support::TempDir dir;
  SpawnOptions options = probe_options({"sleep=30000"}, dir.path());
  options.own_group = true;
  auto child = platform::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error();
  int ticks = 0;
  const auto outcome =
      child->drain_and_wait(steady_clock::now() + k_generous, k_ignore, k_ignore, 5ms, [&] { return ++ticks < 5; });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(ticks, 5);
  // Stopped as at a deadline: the process is left running.
  EXPECT_TRUE(outcome->timed_out());
  EXPECT_TRUE(test_support::process_alive(child->id()));
  ASSERT_TRUE(child->terminate_group().ok());
  EXPECT_EQ(child->wait().value(), platform::k_terminated_exit_code);
}

}  // namespace
