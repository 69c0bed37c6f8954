// Children bound to this process and their trees: a tree is ended whole,
// also what left the child's group and what outlived the child; a bound
// child does not end with the thread that started it; trees of released
// children are ended at the end.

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

using platform::SpawnOptions;
using platform::Stdio;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long an ended process may take to be gone.
constexpr auto k_end_limit = 2s;

SpawnOptions bound_probe(std::vector<std::string> steps, const std::filesystem::path& dir) {
  SpawnOptions options;
  options.argv = {platform::path_to_utf8(test_support::program_path("child_probe"))};
  options.argv.insert(options.argv.end(), steps.begin(), steps.end());
  options.stdin_mode = Stdio::null;
  options.stdout_mode = Stdio::null;
  options.stderr_mode = Stdio::null;
  options.working_dir = dir;
  options.own_tree = true;
  options.end_with_parent = true;
  return options;
}

// The id a probe wrote to `file`, waiting for it to be written.
long pid_in(const std::filesystem::path& file) {
  const auto until = steady_clock::now() + 20s;
  for (;;) {
    std::ifstream in(file);
    long id = 0;
    if (in >> id) return id;
    if (steady_clock::now() > until) return 0;
    std::this_thread::sleep_for(5ms);
  }
}

bool gone_soon(long id) {
  const auto until = steady_clock::now() + k_end_limit;
  while (test_support::process_alive(id) && steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return !test_support::process_alive(id);
}

TEST(ProcessTree, EndingTheTreeReachesWhatLeftTheGroupAndOutlivedTheChild) {
  const struct {
    const char* description;
    const char* step;
  } cases[] = {
      {"a grandchild in the child's group", "spawn"},
      {"a grandchild in a group of its own, as vexil-cmd's commands run", "group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    test_support::TempDir dir;
    // The child ends at once, after starting the grandchild.
    auto child = platform::spawn(bound_probe({std::string(c.step) + "=grandchild.pid,30000"}, dir.path()));
    ASSERT_TRUE(child.ok()) << child.error();
    EXPECT_EQ(child->wait().value(), 0);
    const long grandchild = pid_in(dir.path() / "grandchild.pid");
    ASSERT_NE(grandchild, 0);
    ASSERT_TRUE(test_support::process_alive(grandchild));
    ASSERT_TRUE(child->end_tree().ok());
    EXPECT_TRUE(gone_soon(grandchild));
    (void)platform::terminate_process(grandchild);
  }
}

TEST(ProcessTree, ABoundChildOutlivesTheThreadThatStartedIt) {
  test_support::TempDir dir;
  platform::Child child;
  std::thread([&] {
    auto started = platform::spawn(bound_probe({"sleep=30000"}, dir.path()));
    ASSERT_TRUE(started.ok()) << started.error();
    child = std::move(*started);
  }).join();
  ASSERT_GT(child.id(), 0);
  // A child bound to the starting thread would be ending by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(test_support::process_alive(child.id()));
  EXPECT_FALSE(child.try_wait().value().completion == platform::Completion::done);
  ASSERT_TRUE(child.end_tree().ok());
  EXPECT_EQ(child.wait().value(), platform::k_terminated_exit_code);
}

TEST(ProcessTree, TheTreesOfReleasedChildrenAreEndedAtTheEnd) {
  test_support::TempDir dir;
  long id = 0;
  {
    auto child = platform::spawn(bound_probe({"group=grandchild.pid,30000", "sleep=30000"}, dir.path()));
    ASSERT_TRUE(child.ok()) << child.error();
    id = child->id();
  }
  const long grandchild = pid_in(dir.path() / "grandchild.pid");
  ASSERT_NE(grandchild, 0);
  // Released, not ended.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(test_support::process_alive(id));
  EXPECT_TRUE(test_support::process_alive(grandchild));
  platform::end_bound_trees();
  EXPECT_TRUE(gone_soon(id));
  EXPECT_TRUE(gone_soon(grandchild));
  (void)platform::terminate_process(grandchild);
  (void)platform::terminate_process(id);
}

TEST(ProcessTree, AChildWithoutATreeRefusesToEndOne) {
  test_support::TempDir dir;
  SpawnOptions options = bound_probe({"sleep=30000"}, dir.path());
  options.own_tree = false;
  auto child = platform::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_FALSE(child->end_tree().ok());
  EXPECT_TRUE(test_support::process_alive(child->id()));
  ASSERT_TRUE(child->terminate().ok());
  EXPECT_EQ(child->wait().value(), platform::k_terminated_exit_code);
}

}  // namespace
