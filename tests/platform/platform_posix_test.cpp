// The platform layer on POSIX: `sh` as the child, exit by signal, signal
// dispositions and masks of children, descriptors and errno texts. What
// every OS shares is checked once, in platform_test.cpp.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "collect.h"
#include "platform/os.h"
#include "platform/pipe_io.h"
#include "platform/process.h"
#include "test_support.h"
#include "testing/driver.h"

namespace {

namespace fs = std::filesystem;
using platform::Child;
using platform::FileHandle;
using platform::SpawnOptions;
using platform::Stdio;
using platform_test::Collected;
using platform_test::drain;
using std::chrono::steady_clock;
using test_support::ChildEnder;
using test_support::make_pipe;
using test_support::Pipe;
using test_support::read_all;
using test_support::TempDir;

const std::string k_probe = (test_support::bin_dir() / "platform_posix_probe").string();
const std::string k_enoent = "No such file or directory (os error 2)";

// Most waits here are for work of milliseconds; the margin is for loaded
// machines and sanitizer builds.
constexpr auto k_generous = std::chrono::seconds(60);

// Options that start `argv` with every stream inherited.
SpawnOptions inherit_all(std::vector<std::string> argv) {
  SpawnOptions options;
  options.argv = std::move(argv);
  return options;
}

struct ShellCase {
  const char* description;
  std::string script;
  Stdio stdin_mode;
  Stdio stdout_mode;
  Stdio stderr_mode;
  std::string input;  // written to a piped stdin, which is then closed
  int code;
  std::string out;
  std::string err;
};

// Exit codes, streams and arguments common to every OS are checked with
// child_probe in platform_test.cpp; here what `sh` adds.
TEST(Spawn, ShellTable) {
  const Stdio p = Stdio::pipe;
  const Stdio n = Stdio::null;
  const std::vector<ShellCase> cases = {
      {"terminated by SIGTERM reports 128+15", "kill -TERM $$", n, p, p, "", 143, "", ""},
      {"killed by SIGKILL reports 128+9", "kill -KILL $$", n, p, p, "", 137, "", ""},
      {"piped stdin read line by line", "read a; read b; echo \"$b/$a\"", p, p, p, "one\ntwo\n", 0, "two/one\n", ""},
      {"sh sees its own name and one argument", "printf '[%s]' \"$0\" \"$1\"", n, p, p, "", 0, "[sh][a b \"c\"]", ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", row.script, "sh", "a b \"c\""};
    options.stdin_mode = row.stdin_mode;
    options.stdout_mode = row.stdout_mode;
    options.stderr_mode = row.stderr_mode;
    platform_test::expect_streams(options, row.input, row.code, row.out, row.err);
  }
}

struct WaitCase {
  const char* description;
  std::string script;
  int code;
};

// Exits by code are checked in platform_test.cpp; exits by signal here.
TEST(Spawn, WaitWithInheritedStreams) {
  const std::vector<WaitCase> cases = {
      {"SIGTERM", "kill -TERM $$", 143},
      {"SIGINT", "kill -INT $$", 130},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    auto child = platform::spawn(inherit_all({"sh", "-c", row.script}));
    ASSERT_TRUE(child.ok()) << child.error();
    auto first = child->wait();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(*first, row.code);
    auto second = child->wait();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(*second, row.code);
  }
}

// The parent's own standard streams, swapped for pipes for one spawn.
TEST(Spawn, InheritedStreamsAreTheParents) {
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  ASSERT_TRUE(platform::write_all(in.write.get(), "from parent\n").ok());
  in.write.close();

  std::fflush(stdout);
  const int saved_in = ::dup(STDIN_FILENO);
  const int saved_out = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved_in, 0);
  ASSERT_GE(saved_out, 0);
  ::dup2(static_cast<int>(in.read.get()), STDIN_FILENO);
  ::dup2(static_cast<int>(out.write.get()), STDOUT_FILENO);
  auto child = platform::spawn(inherit_all({"sh", "-c", "cat; echo tail"}));
  ::dup2(saved_in, STDIN_FILENO);
  ::dup2(saved_out, STDOUT_FILENO);
  ::close(saved_in);
  ::close(saved_out);
  in.read.close();
  out.write.close();

  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_FALSE(child->stdin_pipe().valid());
  EXPECT_FALSE(child->stdout_pipe().valid());
  const std::string output = read_all(out.read.get());
  auto code = child->wait();
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(output, "from parent\ntail\n");
}

struct SpawnErrorCase {
  const char* description;
  std::vector<std::string> argv;
  std::optional<fs::path> working_dir;
  std::string error;
};

// A missing program is checked in platform_test.cpp; here the exact errno
// texts of the other failures.
TEST(Spawn, FailuresCarryTheOsText) {
  TempDir dir;
  test_support::write_file(dir.path() / "not-executable", "#!/bin/sh\necho no\n");
  test_support::write_file(dir.path() / "plain-file", "");
  const std::vector<SpawnErrorCase> cases = {
      {"file without execute permission",
       {(dir.path() / "not-executable").string()},
       std::nullopt,
       "Permission denied (os error 13)"},
      {"missing working directory", {"sh", "-c", "exit 0"}, dir.path() / "missing", k_enoent},
      {"working directory that is a file",
       {"sh", "-c", "exit 0"},
       dir.path() / "plain-file",
       "Not a directory (os error 20)"},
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
    EXPECT_EQ(child.error(), row.error);
  }
}

// "pipe:[inode]" of one of our descriptors.
std::string link_of(platform::NativeHandle handle) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(handle), ec).string();
}

// A child started while another child's pipes are open holds none of them:
// the descriptors a third child holds are listed. That the first child then
// sees the end of its input is checked in platform_test.cpp.
TEST(Spawn, PipesAreNotInheritedByOtherChildren) {
  SpawnOptions cat_options;
  cat_options.argv = {"cat"};
  cat_options.stdin_mode = Stdio::pipe;
  cat_options.stdout_mode = Stdio::pipe;
  cat_options.stderr_mode = Stdio::pipe;
  auto cat = platform::spawn(cat_options);
  ASSERT_TRUE(cat.ok()) << cat.error();
  ChildEnder cat_ender(*cat);

  auto sleeper = platform::spawn(inherit_all({"sleep", "30"}));
  ASSERT_TRUE(sleeper.ok()) << sleeper.error();
  ChildEnder sleeper_ender(*sleeper);

  // A third child lists what it holds.
  SpawnOptions probe_options;
  probe_options.argv = {k_probe, "fds"};
  probe_options.stdout_mode = Stdio::pipe;
  auto probe = platform::spawn(probe_options);
  ASSERT_TRUE(probe.ok()) << probe.error();
  const Collected listing = drain(*probe, steady_clock::now() + k_generous);
  ASSERT_TRUE(listing.code.has_value());
  EXPECT_EQ(*listing.code, 0);
  for (const auto* pipe : {&cat->stdin_pipe(), &cat->stdout_pipe(), &cat->stderr_pipe()}) {
    const std::string link = link_of(pipe->get());
    ASSERT_TRUE(link.starts_with("pipe:")) << link;
    EXPECT_EQ(listing.out.find(" " + link + "\n"), std::string::npos) << link << " held by\n" << listing.out;
  }
}

// Releasing a child closes our pipe ends and leaves the process alone: it is
// not collected, so its own exit status waits for waitpid.
TEST(Spawn, ReleasingAChildClosesItsStdinOnly) {
  long pid = -1;
  {
    SpawnOptions options;
    options.argv = {"sh", "-c", "read line; exit 5"};
    options.stdin_mode = Stdio::pipe;
    auto child = platform::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    pid = child->id();
  }
  // With its input closed the shell ends by itself.
  int status = 0;
  ASSERT_EQ(::waitpid(static_cast<pid_t>(pid), &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST(Spawn, ChildrenGetDefaultSignalsBack) {
  // Our programs ignore SIGPIPE; their children must not.
  platform::prepare_process();
  struct Row {
    const char* description;
    bool block_in_parent;
  };
  for (const Row row : {Row{"nothing blocked in the parent", false}, Row{"signals blocked in the parent", true}}) {
    SCOPED_TRACE(row.description);
    sigset_t block;
    sigset_t saved;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGUSR1);
    if (row.block_in_parent) ::pthread_sigmask(SIG_BLOCK, &block, &saved);
    SpawnOptions options;
    options.argv = {k_probe, "signals"};
    options.stdout_mode = Stdio::pipe;
    auto child = platform::spawn(options);
    if (row.block_in_parent) ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ASSERT_TRUE(child.ok()) << child.error();
    const Collected c = drain(*child, steady_clock::now() + k_generous);
    ASSERT_TRUE(c.code.has_value());
    EXPECT_EQ(*c.code, 0);
    EXPECT_EQ(c.out, "SIGPIPE default\nblocked none\n");
  }
}

TEST(Spawn, BrokenPipeEndsAChildQuietly) {
  platform::prepare_process();
  SpawnOptions options;
  options.argv = {"sh", "-c", "yes | head -n1"};
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  auto child = platform::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error();
  const Collected c = drain(*child, steady_clock::now() + k_generous);
  ASSERT_TRUE(c.code.has_value());
  EXPECT_EQ(*c.code, 0);
  EXPECT_EQ(c.out, "y\n");
  EXPECT_EQ(c.err, "");
}

// A killed process whose parent is not us ends in two steps: ended and
// waiting to be collected, then collected by its parent, which for a moment
// still lets the id answer a signal. Both are ended: once a process is seen
// ended it must never be seen running again. The shell here collects its
// killed `sleep` at once, and the checks race it; one run in twenty or so
// on a 2-core machine lands in that moment.
TEST(ProcessRunning, AKilledCommandStaysEndedWhileItsShellCollectsIt) {
  constexpr int k_runs = 200;
  constexpr int k_checks_after_end = 2000;
  for (int run = 0; run < k_runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    test_support::Driver shell({"sh", "-c", "sleep 30 & echo $!; wait"}, std::nullopt, {}, Stdio::inherit);
    const auto line = shell.read_line();
    ASSERT_TRUE(line.has_value()) << "the shell never named its command";
    const long sleeper = std::stol(*line);
    ASSERT_TRUE(platform::process_running(sleeper));
    ASSERT_TRUE(platform::terminate_process(sleeper).ok());
    const auto deadline = steady_clock::now() + k_generous;
    while (platform::process_running(sleeper)) {
      ASSERT_LT(steady_clock::now(), deadline) << "the killed command never ended";
    }
    for (int check = 0; check < k_checks_after_end; ++check) {
      ASSERT_FALSE(platform::process_running(sleeper)) << "seen running again at check " << check;
    }
    EXPECT_EQ(shell.wait(), std::optional<int>(0));
  }
}

TEST(Os, CurrentExecutableIsThisTest) {
  auto exe = platform::current_executable();
  ASSERT_TRUE(exe.ok()) << exe.error();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "platform_posix_test");
  EXPECT_TRUE(fs::equivalent(*exe, fs::path(TEST_BIN_DIR) / "platform_posix_test"));
}

struct ErrorTextCase {
  const char* description;
  int code;
  std::string text;
};

TEST(Os, ErrorText) {
  const std::vector<ErrorTextCase> cases = {
      {"ENOENT", 2, k_enoent},
      {"EBADF", 9, "Bad file descriptor (os error 9)"},
      {"EACCES", 13, "Permission denied (os error 13)"},
      {"EPIPE", 32, "Broken pipe (os error 32)"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    EXPECT_EQ(platform::os_error_text(row.code), row.text);
  }
  // An unknown code still names itself.
  EXPECT_TRUE(platform::os_error_text(98765).ends_with(" (os error 98765)")) << platform::os_error_text(98765);
}

TEST(Os, LastErrorTextReadsErrno) {
  errno = ENOENT;
  EXPECT_EQ(platform::last_os_error_text(), k_enoent);
}

TEST(Os, WriteToAClosedPipeIsAnError) {
  platform::prepare_process();
  Pipe pipe = make_pipe();
  pipe.read.close();
  auto written = platform::write_all(pipe.write.get(), "lost");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
}

TEST(Os, ReadFromABadHandleIsAnError) {
  Pipe pipe = make_pipe();
  char buffer[4];
  auto n = platform::read_some(pipe.write.get(), buffer, sizeof buffer);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), "Bad file descriptor (os error 9)");
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Os, FileHandleClosesWhatItOwns) {
  Pipe pipe = make_pipe();
  const int read_fd = static_cast<int>(pipe.read.get());
  const int write_fd = static_cast<int>(pipe.write.get());
  {
    FileHandle moved(std::move(pipe.read));
    EXPECT_FALSE(pipe.read.valid());
    EXPECT_EQ(moved.get(), read_fd);
    EXPECT_TRUE(is_open(read_fd));
  }
  EXPECT_FALSE(is_open(read_fd)) << "the moved-to owner did not close";

  FileHandle target;
  target = std::move(pipe.write);
  EXPECT_EQ(target.get(), write_fd);
  Pipe other = make_pipe();
  const int other_fd = static_cast<int>(other.write.get());
  target = std::move(other.write);
  EXPECT_FALSE(is_open(write_fd)) << "assignment did not close the old handle";
  EXPECT_TRUE(is_open(other_fd));

  const platform::NativeHandle released = target.release();
  EXPECT_FALSE(target.valid());
  EXPECT_TRUE(is_open(static_cast<int>(released)));
  ::close(static_cast<int>(released));
}

}  // namespace
