// Long runs: a thousand reloads of a skill and a thousand tool calls leave
// this process's open handles, threads and child processes where they
// started, plus what runs by design (the skill's current server). Measured
// through the platform layer; ended servers must be collected, not left as
// zombies.

#include <gtest/gtest.h>

#include <thread>

#include "fake_skill.h"
#include "message_loop.h"
#include "platform/process_resources.h"
#include "skill_registry.h"
#include "test_support.h"

using namespace std::chrono_literals;
using tallowfen::Json;
using test_support::TempDir;

namespace {

constexpr int k_rounds = TEST_SANITIZED || TEST_EMULATED ? 100 : 1000;
// Under Wine this process sometimes holds one handle more after the reloads
// than before them, never more than one whatever the number of rounds, while
// the host process doing the same reloads holds none more (see
// host_reliability_test). Its source is not known yet; one handle is let
// pass there, a handle lost per reload still fails the test.
constexpr std::size_t k_reload_handle_allowance = TEST_EMULATED ? 1 : 0;

struct Counts {
  std::size_t handles = 0;
  std::size_t threads = 0;
  std::size_t running_children = 0;
  std::size_t ended_children = 0;
};

std::ostream& operator<<(std::ostream& out, const Counts& c) {
  return out << c.handles << " handles, " << c.threads << " threads, " << c.running_children << " running children, "
             << c.ended_children << " ended children not collected";
}

Counts measure(tallowfen::SkillRegistry& registry) {
  registry.collect_ended_servers();
  auto resources = platform::process_resources(platform::current_process_id());
  EXPECT_TRUE(resources.ok()) << resources.error();
  if (!resources) return {};
  Counts counts{resources->open_handles, resources->threads, 0, 0};
  for (const auto& child : resources->children) ++(child.ended ? counts.ended_children : counts.running_children);
  return counts;
}

// Released servers exit when their input ends and their reader threads end
// with them; give them a moment, then everything must be back.
Counts settled(tallowfen::SkillRegistry& registry, const Counts& baseline, std::size_t handle_allowance = 0) {
  Counts now;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    now = measure(registry);
    if (now.handles <= baseline.handles + handle_allowance && now.threads <= baseline.threads &&
        now.running_children <= baseline.running_children && now.ended_children == 0) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return now;
}

bool operator==(const Counts& a, const Counts& b) {
  return a.handles == b.handles && a.threads == b.threads && a.running_children == b.running_children &&
         a.ended_children == b.ended_children;
}

// The starting point: the servers the warm-up released have ended and been
// collected, only the skill's current server runs, and two looks in a row
// agree.
Counts baseline(tallowfen::SkillRegistry& registry) {
  Counts previous = measure(registry);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    const Counts now = measure(registry);
    if (now == previous && now.running_children <= 1 && now.ended_children == 0) break;
    previous = now;
  }
  return previous;
}

class LongRun : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::make_program_skill(temp.path(), "s", "s", {});
    tallowfen::RegistryOptions options;
    options.request_timeout = 10s;
    options.host_dir = temp.path() / "no-host-dir";
    registry = std::make_unique<tallowfen::SkillRegistry>(std::vector<std::filesystem::path>{temp.path()}, options);
    registry->scan_skills();
    ASSERT_EQ(registry->skills().count("s"), 1u);
    // Warm up whatever is made once: loggers, the collector, and on Windows
    // the thread GoogleTest starts to watch a thread the first time
    // ASSERT_NO_FATAL_FAILURE runs on it. Under Wine the second reload adds
    // one handle of this process once and none after, so two come first.
    ASSERT_NO_FATAL_FAILURE(reload(0));
    ASSERT_NO_FATAL_FAILURE(reload(0));
    ASSERT_NO_FATAL_FAILURE(call(0));
  }

  void reload(int i) {
    const auto replies = tallowfen::handle_message(*registry, Json{{"id", i}, {"skill", "s"}, {"type", "reloadSkill"}});
    ASSERT_FALSE(replies.empty());
    ASSERT_EQ(replies[0], (Json{{"id", i}, {"result", "ok"}, {"type", "toolResult"}}));
  }
  void call(int i) {
    const auto replies = tallowfen::handle_message(
        *registry, Json{{"args", Json{{"i", i}}}, {"id", i}, {"tool", "echo"}, {"type", "toolCall"}});
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0], (Json{{"id", i}, {"result", R"({"i":)" + std::to_string(i) + "}"}, {"type", "toolResult"}}));
  }

  TempDir temp;
  std::unique_ptr<tallowfen::SkillRegistry> registry;
};

TEST_F(LongRun, ReloadsLeaveHandlesThreadsAndChildProcessesWhereTheyStarted) {
  const Counts before = baseline(*registry);
  ASSERT_EQ(before.running_children, 1u) << before;  // the skill's server
  for (int i = 1; i <= k_rounds; ++i) ASSERT_NO_FATAL_FAILURE(reload(i));
  const Counts after = settled(*registry, before, k_reload_handle_allowance);
  EXPECT_LE(after.handles, before.handles + k_reload_handle_allowance) << "before: " << before << "\nafter: " << after;
  EXPECT_LE(after.threads, before.threads) << "before: " << before << "\nafter: " << after;
  EXPECT_EQ(after.running_children, before.running_children) << "before: " << before << "\nafter: " << after;
  EXPECT_EQ(after.ended_children, 0u) << "before: " << before << "\nafter: " << after;
  // The server of the last reload still answers.
  call(k_rounds + 1);
}

TEST_F(LongRun, ToolCallsLeaveHandlesThreadsAndChildProcessesWhereTheyStarted) {
  const Counts before = baseline(*registry);
  for (int i = 1; i <= k_rounds; ++i) ASSERT_NO_FATAL_FAILURE(call(i));
  const Counts after = settled(*registry, before);
  EXPECT_LE(after.handles, before.handles) << "before: " << before << "\nafter: " << after;
  EXPECT_LE(after.threads, before.threads) << "before: " << before << "\nafter: " << after;
  EXPECT_EQ(after.running_children, before.running_children) << "before: " << before << "\nafter: " << after;
  EXPECT_EQ(after.ended_children, 0u) << "before: " << before << "\nafter: " << after;
}

// A server that died while registered is collected too, at the next call.
TEST_F(LongRun, ADeadRegisteredServerIsCollected) {
  const auto replies = tallowfen::handle_message(*registry, Json{{"id", 1}, {"tool", "die"}, {"type", "toolCall"}});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["type"], "toolError");
  Counts now;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    // A call to a tool nobody offers still collects first.
    (void)tallowfen::handle_message(*registry, Json{{"id", 2}, {"tool", "nobody"}, {"type", "toolCall"}});
    auto resources = platform::process_resources(platform::current_process_id());
    ASSERT_TRUE(resources.ok());
    now = Counts{};
    for (const auto& child : resources->children) ++(child.ended ? now.ended_children : now.running_children);
    if (now.running_children == 0 && now.ended_children == 0) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(now.running_children, 0u) << now;
  EXPECT_EQ(now.ended_children, 0u) << now;
}

}  // namespace
