// The platform layer as its callers use it, the same on every OS: child
// processes (started as tests/fixtures/child_probe), pipes, waiting and
// writing with deadlines, the environment and OS error texts.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collect.h"
#include "fixtures/stream_pattern.h"
#include "platform/file.h"
#include "platform/os.h"
#include "platform/pipe_io.h"
#include "platform/process.h"
#include "platform/process_resources.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::Child;
using platform::Completion;
using platform::SpawnOptions;
using platform::Stdio;
using platform_test::Collected;
using platform_test::drain;
using std::chrono::steady_clock;
using test_support::ChildEnder;
using test_support::EnvGuard;
using test_support::make_pipe;
using test_support::Pipe;
using test_support::read_all;
using test_support::TempDir;

// Most waits here are for work of milliseconds; the margin is for loaded
// machines, sanitizer builds and emulated systems.
constexpr auto k_generous = std::chrono::seconds(60);

std::string probe() { return platform::path_to_utf8(test_support::program_path("child_probe")); }

// Options that start the probe with `steps` and every stream inherited.
SpawnOptions probe_options(std::vector<std::string> steps) {
  SpawnOptions options;
  options.argv = {probe()};
  options.argv.insert(options.argv.end(), steps.begin(), steps.end());
  return options;
}

// A probe that sleeps 30 s, returned once it has started running: its
// "ready" line has arrived. Under Wine, a process terminated while it is
// still starting can leave its console host behind, holding the test's
// output open.
Child start_running_sleeper() {
  SpawnOptions options = probe_options({"line=ready", "sleep=30000"});
  options.stdout_mode = Stdio::pipe;
  auto child = platform::spawn(options);
  EXPECT_TRUE(child.ok()) << child.error();
  if (!child.ok()) return Child();
  std::string seen;
  const auto deadline = steady_clock::now() + k_generous;
  while (seen.find('\n') == std::string::npos) {
    char buffer[64];
    auto got = platform::read_some_until(child->stdout_pipe().get(), buffer, sizeof buffer, deadline);
    if (!got.ok() || got->completion == Completion::timed_out || got->size == 0) break;
    seen.append(buffer, got->size);
  }
  EXPECT_EQ(seen, "ready\n") << "the sleeper did not start";
  return std::move(*child);
}

struct ProbeCase {
  const char* description;
  std::vector<std::string> steps;
  Stdio stdin_mode;
  Stdio stdout_mode;
  Stdio stderr_mode;
  std::string input;  // written to a piped stdin, which is then closed
  int code;
  std::string out;
  std::string err;
};

TEST(Spawn, StreamsAndExitCodes) {
  const Stdio p = Stdio::pipe;
  const Stdio n = Stdio::null;
  const std::vector<ProbeCase> cases = {
      {"exit 0", {"exit=0"}, n, p, p, "", 0, "", ""},
      {"exit 3", {"exit=3"}, n, p, p, "", 3, "", ""},
      {"exit 255", {"exit=255"}, n, p, p, "", 255, "", ""},
      {"both output streams piped", {"out=out", "err=err", "exit=4"}, n, p, p, "", 4, "out", "err"},
      {"null stdin makes cat end at once", {"cat", "line=done"}, n, p, p, "", 0, "done\n", ""},
      {"null stdin has no bytes", {"count"}, n, p, p, "", 0, "0\n", ""},
      {"piped stdin reaches the child", {"cat"}, p, p, p, "hello\nworld", 0, "hello\nworld", ""},
      {"bytes pass unchanged both ways", {"cat"}, p, p, p, "a\r\nb\n\x1a\xff\n", 0, "a\r\nb\n\x1a\xff\n", ""},
      {"null stdout discards output", {"line=hidden", "errline=shown"}, n, n, p, "", 0, "", "shown\n"},
      {"null stderr discards output", {"line=shown", "errline=hidden"}, n, p, n, "", 0, "shown\n", ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    SpawnOptions options = probe_options(row.steps);
    options.stdin_mode = row.stdin_mode;
    options.stdout_mode = row.stdout_mode;
    options.stderr_mode = row.stderr_mode;
    platform_test::expect_streams(options, row.input, row.code, row.out, row.err);
  }
}

struct ArgumentCase {
  const char* description;
  std::vector<std::string> args;
};

// Each argument reaches the child as one element, unchanged, whatever the
// OS does to pass it (Windows builds one command line that the child splits).
TEST(Spawn, ArgumentsArriveUnchanged) {
  const std::vector<ArgumentCase> cases = {
      {"plain words", {"a", "b"}},
      {"spaces and tabs", {"a b", " lead", "trail ", "t\tab"}},
      {"empty arguments", {"", "x", ""}},
      {"double quotes", {"\"", "a\"b", "\"quoted\"", "\"\""}},
      {"backslashes", {"\\", "a\\b", "trail\\", "trail\\\\", "c:\\dir with space\\"}},
      {"backslashes before quotes", {"a\\\"b", "\\\"", "x\\\\\"y", "end\\\\\""}},
      {"characters shells treat specially", {"&", "|", "<>", "^", "%PATH%", "!x!", "$HOME", "*", ";"}},
      {"beyond ASCII", {"\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC 5", "\xF0\x9F\x98\x80", "\xE6\x97\xA5\xE6\x9C\xAC"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    std::vector<std::string> steps{"args"};
    steps.insert(steps.end(), row.args.begin(), row.args.end());
    SpawnOptions options = probe_options(steps);
    options.stdout_mode = Stdio::pipe;
    auto child = platform::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    const Collected c = drain(*child, steady_clock::now() + k_generous);
    ASSERT_TRUE(c.code.has_value());
    std::string expected;
    for (const auto& arg : row.args) expected += "[" + arg + "]";
    EXPECT_EQ(c.out, expected);
    EXPECT_EQ(*c.code, 0);
  }
}

struct WaitCase {
  const char* description;
  std::vector<std::string> steps;
  int code;
};

// With every stream inherited there is no pipe to end: waiting alone sees
// the exit, and the code stays available for a second wait.
TEST(Spawn, WaitWithInheritedStreams) {
  const std::vector<WaitCase> cases = {
      {"exit 0", {"exit=0"}, 0},
      {"exit 3", {"exit=3"}, 3},
      {"exit 255", {"exit=255"}, 255},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    auto child = platform::spawn(probe_options(row.steps));
    ASSERT_TRUE(child.ok()) << child.error();
    auto first = child->wait();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(*first, row.code);
    auto second = child->wait();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(*second, row.code);
  }
}

TEST(Spawn, WaitUntilAndTerminate) {
  auto child = platform::spawn(probe_options({"sleep=30000"}));
  ASSERT_TRUE(child.ok()) << child.error();
  ChildEnder reaper(*child);
  const auto deadline = steady_clock::now() + std::chrono::milliseconds(300);
  auto early = child->wait_until(deadline);
  ASSERT_TRUE(early.ok()) << early.error();
  EXPECT_TRUE(early->timed_out());
  EXPECT_GE(steady_clock::now(), deadline) << "returned before the deadline";
  EXPECT_TRUE(test_support::process_alive(child->id()));

  ASSERT_TRUE(child->terminate().ok());
  auto ended = child->wait_until(steady_clock::now() + k_generous);
  ASSERT_TRUE(ended.ok()) << ended.error();
  ASSERT_FALSE(ended->timed_out());
  reaper.disarm();
  EXPECT_EQ(ended->exit_code, platform::k_terminated_exit_code);
  EXPECT_FALSE(test_support::process_alive(child->id()));
  // Terminating an ended child does nothing.
  EXPECT_TRUE(child->terminate().ok());
  EXPECT_EQ(child->wait().value(), platform::k_terminated_exit_code);

  auto quick = platform::spawn(probe_options({"exit=12"}));
  ASSERT_TRUE(quick.ok()) << quick.error();
  auto done = quick->wait_until(std::nullopt);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_FALSE(done->timed_out());
  EXPECT_EQ(done->exit_code, 12);
}

TEST(Spawn, TryWaitLooksWithoutWaiting) {
  EXPECT_EQ(platform::Child().try_wait().error(), "no process to wait for");

  std::optional<Child> child = start_running_sleeper();
  ASSERT_GE(child->id(), 0);
  ChildEnder ender(*child);
  const auto running = child->try_wait();
  ASSERT_TRUE(running.ok()) << running.error();
  EXPECT_EQ(running->completion, platform::Completion::timed_out);
  EXPECT_TRUE(test_support::process_alive(child->id()));

  ASSERT_TRUE(child->terminate().ok());
  // The exit comes soon after; once seen it is kept, and every later look
  // reports the same code.
  auto ended = child->try_wait();
  for (int i = 0; i < 6000 && ended.ok() && ended->completion == platform::Completion::timed_out; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ended = child->try_wait();
  }
  ASSERT_TRUE(ended.ok()) << ended.error();
  ender.disarm();
  EXPECT_EQ(ended->completion, platform::Completion::done);
  EXPECT_EQ(ended->exit_code, platform::k_terminated_exit_code);
  const auto again = child->try_wait();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->completion, platform::Completion::done);
  EXPECT_EQ(again->exit_code, platform::k_terminated_exit_code);
}

// A Child without a process refuses every operation on one and touches no
// process: on POSIX the id -1 reaches every process the user may signal and
// waitpid(-1) collects any child; on Windows the handle value -1 is this very
// process.
TEST(ChildWithoutProcess, RefusesEveryOperationAndTouchesNoProcess) {
  // A child of ours that has ended, its exit not yet collected, and one that
  // runs: the calls below must neither collect the one nor end the other.
  auto ended = platform::spawn(probe_options({"exit=7"}));
  ASSERT_TRUE(ended.ok()) << ended.error();
  ChildEnder ended_reaper(*ended);
  for (const auto deadline = steady_clock::now() + k_generous;
       test_support::process_alive(ended->id()) && steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Child sleeper = start_running_sleeper();
  ASSERT_GT(sleeper.id(), 0);
  ChildEnder sleeper_reaper(sleeper);

  struct Operation {
    const char* name;
    std::function<std::optional<std::string>(Child&)> error;  // none: it succeeded
    std::string expected;
  };
  const auto error_of = [](const auto& outcome) -> std::optional<std::string> {
    if (outcome.ok()) return std::nullopt;
    return outcome.error();
  };
  const auto soon = [] { return steady_clock::now() + std::chrono::milliseconds(100); };
  const std::vector<Operation> operations = {
      {"terminate", [&](Child& c) { return error_of(c.terminate()); }, "no process to terminate"},
      {"wait", [&](Child& c) { return error_of(c.wait()); }, "no process to wait for"},
      {"wait_until a deadline", [&](Child& c) { return error_of(c.wait_until(soon())); }, "no process to wait for"},
      {"wait_until without deadline", [&](Child& c) { return error_of(c.wait_until(std::nullopt)); },
       "no process to wait for"},
      {"try_wait", [&](Child& c) { return error_of(c.try_wait()); }, "no process to wait for"},
      {"drain_and_wait",
       [&](Child& c) {
         return error_of(c.drain_and_wait(
             soon(), [](auto) {}, [](auto) {}));
       },
       "no process to wait for"},
  };
  for (const bool with_pipes : {false, true}) {
    for (const auto& operation : operations) {
      SCOPED_TRACE(testing::Message() << operation.name << (with_pipes ? " on a child made of pipes" : ""));
      Pipe in = make_pipe();
      Pipe out = make_pipe();
      Child child = with_pipes ? Child::from_pipes(std::move(in.write), std::move(out.read)) : Child();
      EXPECT_LT(child.id(), 0);
      EXPECT_EQ(operation.error(child), operation.expected);
      // A second call fares the same.
      EXPECT_EQ(operation.error(child), operation.expected);
    }
  }

  EXPECT_TRUE(test_support::process_alive(sleeper.id()));
  const auto code = ended->wait();
  ASSERT_TRUE(code.ok()) << "the ended child was collected by another: " << code.error();
  ended_reaper.disarm();
  EXPECT_EQ(*code, 7);
}

// A child moved on, by construction or by assignment, leaves nothing behind:
// the moved-from one names no process and has no pipes, so ending or
// collecting through it fails and never reaches the process that the new
// owner now holds.
TEST(ChildMove, TheMovedFromChildNamesNoProcess) {
  const auto soon = [] { return steady_clock::now() + std::chrono::milliseconds(100); };
  for (const bool by_assignment : {false, true}) {
    SCOPED_TRACE(by_assignment ? "move assignment" : "move construction");
    Child source = start_running_sleeper();
    const long id = source.id();
    ASSERT_GT(id, 0);
    std::optional<Child> owner;
    if (by_assignment) {
      owner.emplace();
      *owner = std::move(source);
    } else {
      owner.emplace(std::move(source));
    }
    ChildEnder reaper(*owner);
    EXPECT_EQ(owner->id(), id);
    EXPECT_TRUE(owner->stdout_pipe().valid());

    EXPECT_LT(source.id(), 0);  // NOLINT(bugprone-use-after-move): what a move leaves is the point
    EXPECT_FALSE(source.stdout_pipe().valid());
    const auto terminated = source.terminate();
    ASSERT_FALSE(terminated.ok());
    EXPECT_EQ(terminated.error(), "no process to terminate");
    const auto waited = source.wait_until(soon());
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error(), "no process to wait for");

    EXPECT_TRUE(test_support::process_alive(id));
    const auto running = owner->try_wait();
    ASSERT_TRUE(running.ok()) << running.error();
    EXPECT_TRUE(running->timed_out());
    ASSERT_TRUE(owner->terminate().ok());
    const auto code = owner->wait();
    ASSERT_TRUE(code.ok()) << code.error();
    reaper.disarm();
    EXPECT_EQ(*code, platform::k_terminated_exit_code);
  }
}

// Ids of 0 and below name no single process (on POSIX, 0 is the caller's
// group and -1 every process it may signal).
TEST(ProcessIds, ZeroAndNegativeIdsAreRefused) {
  for (const long id : {0L, -1L, -2L, -100000L}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(platform::process_running(id));
    const auto terminated = platform::terminate_process(id);
    ASSERT_FALSE(terminated.ok());
    EXPECT_EQ(terminated.error(), "not a process id: " + std::to_string(id));
  }
  // This process is a positive id that runs, and goes on running.
  EXPECT_TRUE(platform::process_running(platform::current_process_id()));
}

// The outside look at a process refuses the same ids: on POSIX kill(0) and
// kill(-1) reach whole groups of processes, and every process is a child of
// "process 0".
TEST(ProcessResources, ZeroAndNegativeIdsAreRefused) {
  for (const long id : {0L, -1L}) {
    SCOPED_TRACE(id);
    const std::string expected = "not a process id: " + std::to_string(id);
    const auto killed = platform::terminate_process(id);
    ASSERT_FALSE(killed.ok());
    EXPECT_EQ(killed.error(), expected);
    const auto resources = platform::process_resources(id);
    ASSERT_FALSE(resources.ok());
    EXPECT_EQ(resources.error(), expected);
    const auto peak = platform::peak_memory_bytes(id);
    ASSERT_FALSE(peak.ok());
    EXPECT_EQ(peak.error(), expected);
  }
}

TEST(Spawn, WorkingDirectoryIsHonoured) {
  TempDir dir;
  const struct {
    const char* description;
    std::string folder;
  } cases[] = {{"plain name", "plain"},
               {"name with a space", "with space"},
               {"name beyond ASCII",
                "\xC3\xBC"
                "ber \xE2\x82\xAC"}};
  const fs::path before = fs::current_path();
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    const fs::path folder = dir.path() / platform::path_from_utf8(row.folder);
    fs::create_directory(folder);
    test_support::write_file(folder / "marker.txt", "marked");
    SpawnOptions options = probe_options({"cwd", "file=marker.txt"});
    options.stdout_mode = Stdio::pipe;
    options.working_dir = folder;
    auto child = platform::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    const Collected c = drain(*child, steady_clock::now() + k_generous);
    ASSERT_TRUE(c.code.has_value());
    EXPECT_EQ(*c.code, 0);
    EXPECT_EQ(c.out, platform::path_to_utf8(folder) + "\nmarked");
  }
  EXPECT_EQ(fs::current_path(), before) << "the parent's own directory changed";
}

struct SpawnErrorCase {
  const char* description;
  std::vector<std::string> argv;
  std::optional<fs::path> working_dir;
  std::string error;  // exact text, or empty for any OS text
};

TEST(Spawn, FailuresCarryTheOsText) {
  TempDir dir;
  test_support::write_file(dir.path() / "plain-file", "");
  const std::string not_found = platform::os_error_text(2);
  const std::vector<SpawnErrorCase> cases = {
      {"bare name not found", {"tallowfen-no-such-program-5f3a"}, std::nullopt, not_found},
      {"path that does not exist", {platform::path_to_utf8(dir.path() / "no-such-program")}, std::nullopt, not_found},
      {"missing working directory", {probe()}, dir.path() / "missing", ""},
      {"working directory that is a file", {probe()}, dir.path() / "plain-file", ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    SpawnOptions options;
    options.argv = row.argv;
    options.stdin_mode = Stdio::pipe;
    options.stdout_mode = Stdio::pipe;
    options.working_dir = row.working_dir;
    auto child = platform::spawn(options);
    ASSERT_FALSE(child.ok()) << "started as " << child->id();
    if (row.error.empty()) {
      EXPECT_NE(child.error().find(" (os error "), std::string::npos) << child.error();
      EXPECT_TRUE(child.error().ends_with(")")) << child.error();
    } else {
      EXPECT_EQ(child.error(), row.error);
    }
  }
}

TEST(Spawn, EmptyArgumentVectorIsAnError) {
  auto child = platform::spawn(SpawnOptions{});
  EXPECT_FALSE(child.ok());
}

TEST(Spawn, BareNameIsSearchedOnPath) {
  TempDir dir;
  const std::string name = "tallowfen-path-probe";
  fs::copy_file(test_support::program_path("child_probe"), dir.path() / (name + std::string(platform::k_exe_suffix)));
  fs::permissions(dir.path() / (name + std::string(platform::k_exe_suffix)), fs::perms::owner_all,
                  fs::perm_options::add);
  EnvGuard guard("PATH");
  guard.set(
      (platform::path_to_utf8(dir.path()) + platform::k_path_list_separator + guard.saved().value_or("")).c_str());

  SpawnOptions options;
  options.argv = {name, "args", "it"};
  options.stdout_mode = Stdio::pipe;
  auto child = platform::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error();
  const Collected c = drain(*child, steady_clock::now() + k_generous);
  ASSERT_TRUE(c.code.has_value());
  EXPECT_EQ(*c.code, 0);
  EXPECT_EQ(c.out, "[it]");
}

TEST(Spawn, EnvironmentChangesApplyToTheChildOnly) {
  EnvGuard kept("TALLOWFEN_TEST_KEPT");
  EnvGuard removed("TALLOWFEN_TEST_REMOVED");
  EnvGuard added("TALLOWFEN_TEST_ADDED");
  kept.set("kept \xE2\x82\xAC");
  removed.set("present");
  added.set(nullptr);
  SpawnOptions options =
      probe_options({"env=TALLOWFEN_TEST_KEPT", "env=TALLOWFEN_TEST_REMOVED", "env=TALLOWFEN_TEST_ADDED"});
  options.stdout_mode = Stdio::pipe;
  options.env = {{"TALLOWFEN_TEST_REMOVED", std::nullopt}, {"TALLOWFEN_TEST_ADDED", "added value"}};
  auto child = platform::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error();
  const Collected c = drain(*child, steady_clock::now() + k_generous);
  ASSERT_TRUE(c.code.has_value());
  EXPECT_EQ(c.out, "kept \xE2\x82\xAC\n<unset>\nadded value\n");
  EXPECT_EQ(platform::get_env("TALLOWFEN_TEST_REMOVED"), std::optional<std::string>("present"));
  EXPECT_EQ(platform::get_env("TALLOWFEN_TEST_ADDED"), std::nullopt);
}

// A child started while another child's pipes are open holds none of them,
// so closing the first child's stdin really ends its input and its output.
TEST(Spawn, PipesAreNotInheritedByOtherChildren) {
  SpawnOptions cat_options = probe_options({"cat"});
  cat_options.stdin_mode = Stdio::pipe;
  cat_options.stdout_mode = Stdio::pipe;
  cat_options.stderr_mode = Stdio::pipe;
  auto cat = platform::spawn(cat_options);
  ASSERT_TRUE(cat.ok()) << cat.error();
  ChildEnder cat_reaper(*cat);

  Child sleeper = start_running_sleeper();
  ASSERT_GE(sleeper.id(), 0);
  ChildEnder sleeper_reaper(sleeper);

  ASSERT_TRUE(platform::write_all(cat->stdin_pipe().get(), "ping").ok());
  cat->stdin_pipe().close();
  const Collected c = drain(*cat, steady_clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(c.code.has_value()) << "the child did not see the end of its input, or its output stayed open";
  cat_reaper.disarm();
  EXPECT_EQ(*c.code, 0);
  EXPECT_EQ(c.out, "ping");
}

// Releasing a child closes our pipe ends and leaves the process alone: it
// sees the end of its input and goes on to its last steps.
TEST(Spawn, ReleasingAChildClosesItsStdinOnly) {
  TempDir dir;
  const fs::path marker = dir.path() / "finished";
  long pid = -1;
  {
    SpawnOptions options = probe_options({"cat", "pidfile=" + platform::path_to_utf8(marker), "exit=5"});
    options.stdin_mode = Stdio::pipe;
    auto child = platform::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    pid = child->id();
  }
  for (int i = 0; i < 2000 && test_support::process_alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(test_support::process_alive(pid));
  EXPECT_EQ(test_support::read_file(marker), std::to_string(pid) + "\n") << "ended before its last steps";
}

struct VolumeCase {
  const char* description;
  std::size_t bytes;
  std::size_t chunk;
};

// Both streams full at once: reading only one of them would stall the child.
TEST(DrainAndWait, LargeInterleavedOutputArrivesComplete) {
  const std::vector<VolumeCase> cases = {
      {"8 MiB each in 4 KiB turns", 8u << 20, 4096},
      {"8 MiB each in 1 MiB turns", 8u << 20, 1u << 20},
      {"odd sizes", 1000003, 65537},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    SpawnOptions options = probe_options({"interleave=" + std::to_string(row.bytes) + "," + std::to_string(row.chunk)});
    options.stdin_mode = Stdio::null;
    options.stdout_mode = Stdio::pipe;
    options.stderr_mode = Stdio::pipe;
    auto child = platform::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    ChildEnder reaper(*child);
    const Collected c = drain(*child, steady_clock::now() + std::chrono::seconds(240));
    ASSERT_TRUE(c.code.has_value()) << "timed out with " << c.out.size() << " and " << c.err.size() << " bytes";
    reaper.disarm();
    EXPECT_EQ(*c.code, 0);
    ASSERT_EQ(c.out.size(), row.bytes);
    ASSERT_EQ(c.err.size(), row.bytes);
    EXPECT_TRUE(c.out == platform_test::pattern(0, 0, row.bytes)) << "standard output differs";
    EXPECT_TRUE(c.err == platform_test::pattern(1, 0, row.bytes)) << "standard error differs";
  }
}

TEST(DrainAndWait, WithoutDeadline) {
  SpawnOptions options = probe_options({"out=abc", "err=def", "exit=6"});
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  auto child = platform::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error();
  const Collected c = drain(*child, std::nullopt);
  ASSERT_TRUE(c.code.has_value());
  EXPECT_EQ(*c.code, 6);
  EXPECT_EQ(c.out, "abc");
  EXPECT_EQ(c.err, "def");
}

TEST(DrainAndWait, NoPipesWaitsForTheExit) {
  auto child = platform::spawn(probe_options({"sleep=200", "exit=9"}));
  ASSERT_TRUE(child.ok()) << child.error();
  const Collected c = drain(*child, steady_clock::now() + k_generous);
  ASSERT_TRUE(c.code.has_value());
  EXPECT_EQ(*c.code, 9);
}

struct DeadlineCase {
  const char* description;
  std::vector<std::string> steps;
  std::string early_output;
};

// When the deadline passes the call says so, closes the pipes and leaves the
// process running: it still reads its input and exits with its own code.
TEST(DrainAndWait, DeadlinePassesAndTheProcessKeepsRunning) {
  const std::vector<DeadlineCase> cases = {
      {"silent process", {"drain", "exit=7"}, ""},
      {"output before the deadline is delivered", {"line=early", "drain", "exit=7"}, "early\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    SpawnOptions options = probe_options(row.steps);
    options.stdin_mode = Stdio::pipe;
    options.stdout_mode = Stdio::pipe;
    options.stderr_mode = Stdio::pipe;
    auto child = platform::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    ChildEnder reaper(*child);
    const auto deadline = steady_clock::now() + std::chrono::milliseconds(1500);
    const Collected c = drain(*child, deadline);
    EXPECT_FALSE(c.code.has_value()) << "returned " << *c.code;
    EXPECT_GE(steady_clock::now(), deadline) << "returned before the deadline";
    EXPECT_EQ(c.out, row.early_output);
    EXPECT_FALSE(child->stdout_pipe().valid());
    EXPECT_FALSE(child->stderr_pipe().valid());
    EXPECT_TRUE(child->stdin_pipe().valid());
    auto still = child->wait_until(steady_clock::now());
    ASSERT_TRUE(still.ok()) << still.error();
    EXPECT_TRUE(still->timed_out()) << "the process has ended";

    // Let it finish on its own.
    EXPECT_TRUE(platform::write_all(child->stdin_pipe().get(), "go\n").ok());
    child->stdin_pipe().close();
    auto code = child->wait();
    ASSERT_TRUE(code.ok()) << code.error();
    reaper.disarm();
    EXPECT_EQ(*code, 7);
  }
}

// The child exits at once but a process it started still holds the output
// pipe: the output has not ended, so the deadline decides.
TEST(DrainAndWait, ExitBeforeThePipesCloseWaitsForTheDeadline) {
  SpawnOptions options = probe_options({"hold=30000"});
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  auto child = platform::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error();
  const auto deadline = steady_clock::now() + std::chrono::milliseconds(2000);
  const Collected c = drain(*child, deadline);
  const long grandchild = std::strtol(c.out.c_str(), nullptr, 10);
  if (grandchild > 0) (void)platform::terminate_process(grandchild);
  EXPECT_FALSE(c.code.has_value()) << "returned " << *c.code;
  EXPECT_GE(steady_clock::now(), deadline);
  EXPECT_GT(grandchild, 0) << c.out;

  // The child itself has ended with 0.
  auto code = child->wait();
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0);
}

TEST(Os, CurrentExecutableIsThisTest) {
  auto exe = platform::current_executable();
  ASSERT_TRUE(exe.ok()) << exe.error();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(platform::path_to_utf8(exe->filename()), "platform_test" + std::string(platform::k_exe_suffix));
}

TEST(Os, ErrorTextNamesTheCode) {
  for (const int code : {2, 5, 13, 98765}) {
    SCOPED_TRACE(code);
    const std::string text = platform::os_error_text(code);
    const std::string tail = " (os error " + std::to_string(code) + ")";
    ASSERT_TRUE(text.ends_with(tail)) << text;
    EXPECT_GT(text.size(), tail.size()) << "no text before the code";
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << "line break left in: " << text;
  }
}

TEST(Os, WriteAllAndReadSomeOverAPipe) {
  Pipe pipe = make_pipe();
  // More than the pipe holds, so the writer has to wait for the reader.
  const std::string payload = platform_test::pattern(0, 0, 1u << 20);
  std::string received;
  std::thread reader([&] { received = read_all(pipe.read.get()); });
  EXPECT_TRUE(platform::write_all(pipe.write.get(), payload).ok());
  pipe.write.close();
  reader.join();
  EXPECT_TRUE(received == payload) << received.size() << " bytes received";
}

TEST(Os, WriteToAClosedPipeIsAnError) {
  Pipe pipe = make_pipe();
  pipe.read.close();
  auto written = platform::write_all(pipe.write.get(), "lost");
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find(" (os error "), std::string::npos) << written.error();
}

TEST(Pipe, WriteAllUntilGivesUpOnAFullPipeAndGoesOnLater) {
  Pipe pipe = make_pipe();
  const std::string payload = platform_test::pattern(0, 0, 4u << 20);
  const auto deadline = steady_clock::now() + std::chrono::milliseconds(300);
  auto stuck = platform::write_all_until(pipe.write.get(), payload, deadline);
  ASSERT_TRUE(stuck.ok()) << stuck.error();
  EXPECT_EQ(*stuck, Completion::timed_out);
  EXPECT_GE(steady_clock::now(), deadline) << "returned before the deadline";

  // Once a reader drains the pipe, a write with room to spare completes.
  std::string received;
  std::thread reader([&] { received = read_all(pipe.read.get()); });
  auto done = platform::write_all_until(pipe.write.get(), "tail", steady_clock::now() + k_generous);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, Completion::done);
  pipe.write.close();
  reader.join();
  EXPECT_TRUE(received.ends_with("tail"));
  EXPECT_TRUE(payload.starts_with(received.substr(0, received.size() - 4))) << "bytes out of order";

  Pipe closed = make_pipe();
  closed.read.close();
  EXPECT_FALSE(platform::write_all_until(closed.write.get(), "lost", steady_clock::now() + k_generous).ok());
}

// The writer that sets its pipe end up once behaves as write_all_until does:
// it gives up at the deadline on a full pipe, goes on once there is room,
// keeps the bytes in order, and fails on a pipe nobody reads and on a handle
// that is no pipe.
TEST(Pipe, PipeWriterGivesUpOnAFullPipeAndGoesOnLater) {
  Pipe pipe = make_pipe();
  const platform::PipeWriter writer(pipe.write.get());
  const std::string payload = platform_test::pattern(0, 0, 4u << 20);
  const auto deadline = steady_clock::now() + std::chrono::milliseconds(300);
  auto stuck = writer.write_all_until(payload, deadline);
  ASSERT_TRUE(stuck.ok()) << stuck.error();
  EXPECT_EQ(*stuck, Completion::timed_out);
  EXPECT_GE(steady_clock::now(), deadline) << "returned before the deadline";

  std::string received;
  std::thread reader([&] { received = read_all(pipe.read.get()); });
  for (const char* piece : {"one", "two", "three"}) {
    auto done = writer.write_all_until(piece, steady_clock::now() + k_generous);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(*done, Completion::done);
  }
  pipe.write.close();
  reader.join();
  EXPECT_TRUE(received.ends_with("onetwothree"));
  EXPECT_TRUE(payload.starts_with(received.substr(0, received.size() - 11))) << "bytes out of order";

  Pipe closed = make_pipe();
  closed.read.close();
  EXPECT_FALSE(platform::PipeWriter(closed.write.get()).write_all_until("lost", steady_clock::now() + k_generous).ok());
  EXPECT_FALSE(platform::PipeWriter().write_all_until("lost", steady_clock::now() + k_generous).ok());
}

TEST(Pipe, ReadSomeUntilWaitsForDataOrTheDeadline) {
  Pipe pipe = make_pipe();
  char buffer[16];
  const auto deadline = steady_clock::now() + std::chrono::milliseconds(300);
  auto nothing = platform::read_some_until(pipe.read.get(), buffer, sizeof buffer, deadline);
  ASSERT_TRUE(nothing.ok()) << nothing.error();
  EXPECT_EQ(nothing->completion, Completion::timed_out);
  EXPECT_GE(steady_clock::now(), deadline);

  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)platform::write_all(pipe.write.get(), "xyz");
  });
  auto some = platform::read_some_until(pipe.read.get(), buffer, sizeof buffer, steady_clock::now() + k_generous);
  writer.join();
  ASSERT_TRUE(some.ok()) << some.error();
  EXPECT_EQ(some->completion, Completion::done);
  EXPECT_EQ(std::string(buffer, some->size), "xyz");

  pipe.write.close();
  auto end = platform::read_some_until(pipe.read.get(), buffer, sizeof buffer, steady_clock::now() + k_generous);
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(end->completion, Completion::done);
  EXPECT_EQ(end->size, 0u);
  // A plain read on the same end still works after one with a deadline.
  auto plain = platform::read_some(pipe.read.get(), buffer, sizeof buffer);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(*plain, 0u);
}

struct EnvCase {
  const char* description;
  std::optional<std::string> value;
};

TEST(Os, EnvironmentSetUnsetAndRead) {
  const char* const name = "TALLOWFEN_PLATFORM_TEST_VARIABLE";
  EnvGuard guard(name);
  const std::vector<EnvCase> cases = {
      {"unset", std::nullopt},       {"empty", ""},
      {"plain", "some value"},       {"beyond ASCII", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"unset again", std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    auto changed = row.value ? platform::set_env(name, *row.value) : platform::unset_env(name);
    ASSERT_TRUE(changed.ok()) << changed.error();
    EXPECT_EQ(platform::get_env(name), row.value);
  }
}

TEST(Shell, CommandTextRunsThroughThePlatformShell) {
  SpawnOptions options = platform::shell_command(test_support::probe_command({"line=hi", "errline=there", "exit=4"}));
  options.stdin_mode = Stdio::null;
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  auto child = platform::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error();
  const Collected c = drain(*child, steady_clock::now() + k_generous);
  ASSERT_TRUE(c.code.has_value());
  EXPECT_EQ(*c.code, 4);
  EXPECT_EQ(c.out, "hi\n");
  EXPECT_EQ(c.err, "there\n");
}

TEST(Shell, ProgramLookupCommandAnswersByExitStatus) {
  EnvGuard guard("PATH");
  guard.set(
      (platform::path_to_utf8(test_support::bin_dir()) + platform::k_path_list_separator + guard.saved().value_or(""))
          .c_str());
  const struct {
    const char* name;
    bool found;
  } cases[] = {{"child_probe", true}, {"tallowfen-no-such-program-77", false}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    SpawnOptions options;
    options.argv = platform::program_lookup_command(row.name);
    options.stdin_mode = Stdio::null;
    options.stdout_mode = Stdio::null;
    options.stderr_mode = Stdio::null;
    auto child = platform::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    auto code = child->wait();
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(*code == 0, row.found) << "status " << *code;
  }
}

}  // namespace
