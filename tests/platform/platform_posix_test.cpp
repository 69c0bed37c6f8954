// The platform layer on POSIX: `sh` as the child, exit by signal, signal
// dispositions and masks of children, descriptors and errno texts.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures/stream_pattern.h"
#include "platform/os.h"
#include "platform/pipe_io.h"
#include "platform/process.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::Child;
using platform::FileHandle;
using platform::SpawnOptions;
using platform::Stdio;
using std::chrono::steady_clock;
using test_support::EnvGuard;
using test_support::make_pipe;
using test_support::Pipe;
using test_support::TempDir;

const std::string k_probe = (test_support::bin_dir() / "platform_posix_probe").string();
const std::string k_child_probe = test_support::program_path("child_probe").string();
const std::string k_enoent = "No such file or directory (os error 2)";

// Most waits here are for work of milliseconds; the margin is for loaded
// machines and sanitizer builds.
constexpr auto k_generous = std::chrono::seconds(60);

std::string read_all(platform::NativeHandle handle) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto n = platform::read_some(handle, buffer, sizeof buffer);
    if (!n.ok() || *n == 0) break;
    out.append(buffer, *n);
  }
  return out;
}

// Kills and reaps a process that a test leaves behind, whatever happens.
class Reaper {
 public:
  explicit Reaper(long pid) : m_pid(pid) {}
  ~Reaper() {
    if (m_pid > 0) {
      ::kill(static_cast<pid_t>(m_pid), SIGKILL);
      if (m_reap) ::waitpid(static_cast<pid_t>(m_pid), nullptr, 0);
    }
  }
  // The process is reaped elsewhere: only kill it.
  void kill_only() { m_reap = false; }
  void disarm() { m_pid = -1; }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

 private:
  long m_pid;
  bool m_reap = true;
};

void write_file(const fs::path& path, std::string_view text, fs::perms perms) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

// Options that start `argv` with every stream inherited.
SpawnOptions inherit_all(std::vector<std::string> argv) {
  SpawnOptions options;
  options.argv = std::move(argv);
  return options;
}

struct Collected {
  std::optional<int> code;
  std::string out;
  std::string err;
};

Collected drain(Child& child, platform::Deadline deadline) {
  Collected c;
  auto r = child.drain_and_wait(
      deadline, [&](std::string_view s) { c.out += s; }, [&](std::string_view s) { c.err += s; });
  if (!r.ok()) {
    ADD_FAILURE() << "drain_and_wait: " << r.error();
    return c;
  }
  if (!r->timed_out()) c.code = r->exit_code;
  return c;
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

TEST(Spawn, ShellTable) {
  const Stdio p = Stdio::pipe;
  const Stdio n = Stdio::null;
  const std::vector<ShellCase> cases = {
      {"exit 0", "exit 0", n, p, p, "", 0, "", ""},
      {"exit 3", "exit 3", n, p, p, "", 3, "", ""},
      {"exit 255", "exit 255", n, p, p, "", 255, "", ""},
      {"terminated by SIGTERM reports 128+15", "kill -TERM $$", n, p, p, "", 143, "", ""},
      {"killed by SIGKILL reports 128+9", "kill -KILL $$", n, p, p, "", 137, "", ""},
      {"both output streams piped", "printf out; printf err >&2; exit 4", n, p, p, "", 4, "out", "err"},
      {"null stdin makes cat end at once", "cat; echo done", n, p, p, "", 0, "done\n", ""},
      {"null stdin has no bytes", "wc -c", n, p, p, "", 0, "0\n", ""},
      {"piped stdin reaches the child", "cat", p, p, p, "hello\nworld", 0, "hello\nworld", ""},
      {"piped stdin read line by line", "read a; read b; echo \"$b/$a\"", p, p, p, "one\ntwo\n", 0, "two/one\n", ""},
      {"null stdout discards output", "echo hidden; echo shown >&2", n, n, p, "", 0, "", "shown\n"},
      {"null stderr discards output", "echo shown; echo hidden >&2", n, p, n, "", 0, "shown\n", ""},
      {"arguments with spaces and quotes stay one element", "printf '[%s]' \"$0\" \"$1\"", n, p, p, "", 0,
       "[sh][a b \"c\"]", ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", row.script, "sh", "a b \"c\""};
    options.stdin_mode = row.stdin_mode;
    options.stdout_mode = row.stdout_mode;
    options.stderr_mode = row.stderr_mode;
    auto child = platform::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    Reaper reaper(child->id());
    EXPECT_GT(child->id(), 0);
    EXPECT_EQ(child->stdin_pipe().valid(), row.stdin_mode == p);
    EXPECT_EQ(child->stdout_pipe().valid(), row.stdout_mode == p);
    EXPECT_EQ(child->stderr_pipe().valid(), row.stderr_mode == p);
    if (row.stdin_mode == p) {
      EXPECT_TRUE(platform::write_all(child->stdin_pipe().get(), row.input).ok());
      child->stdin_pipe().close();
    }
    const Collected c = drain(*child, steady_clock::now() + k_generous);
    ASSERT_TRUE(c.code.has_value()) << "timed out";
    reaper.disarm();
    EXPECT_EQ(*c.code, row.code);
    EXPECT_EQ(c.out, row.out);
    EXPECT_EQ(c.err, row.err);
    // The exit code stays available.
    auto again = child->wait();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, row.code);
  }
}

struct WaitCase {
  const char* description;
  std::string script;
  int code;
};

TEST(Spawn, WaitWithInheritedStreams) {
  const std::vector<WaitCase> cases = {
      {"exit 0", "exit 0", 0},           {"exit 3", "exit 3", 3},         {"exit 255", "exit 255", 255},
      {"SIGTERM", "kill -TERM $$", 143}, {"SIGINT", "kill -INT $$", 130},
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

TEST(Spawn, WorkingDirectoryIsHonoured) {
  TempDir dir;
  write_file(dir.path() / "marker.txt", "marked", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path before = fs::current_path();
  SpawnOptions options;
  options.argv = {"sh", "-c", "pwd -P; cat marker.txt"};
  options.stdout_mode = Stdio::pipe;
  options.working_dir = dir.path();
  auto child = platform::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error();
  const Collected c = drain(*child, steady_clock::now() + k_generous);
  ASSERT_TRUE(c.code.has_value());
  EXPECT_EQ(*c.code, 0);
  EXPECT_EQ(c.out, dir.path().string() + "\nmarked");
  EXPECT_EQ(fs::current_path(), before) << "the parent's own directory changed";
}

struct SpawnErrorCase {
  const char* description;
  std::vector<std::string> argv;
  std::optional<fs::path> working_dir;
  std::string error;
};

TEST(Spawn, FailuresCarryTheOsText) {
  TempDir dir;
  write_file(dir.path() / "not-executable", "#!/bin/sh\necho no\n", fs::perms::owner_read | fs::perms::owner_write);
  write_file(dir.path() / "plain-file", "", fs::perms::owner_read | fs::perms::owner_write);
  const std::vector<SpawnErrorCase> cases = {
      {"bare name not on PATH", {"tallowfen-no-such-program-5f3a"}, std::nullopt, k_enoent},
      {"absolute path that does not exist", {"/nonexistent-dir/program"}, std::nullopt, k_enoent},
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

TEST(Spawn, EmptyArgumentVectorIsAnError) {
  auto child = platform::spawn(SpawnOptions{});
  EXPECT_FALSE(child.ok());
}

TEST(Spawn, BareNameIsSearchedOnPath) {
  TempDir dir;
  write_file(dir.path() / "tallowfen-path-probe", "#!/bin/sh\necho \"found $1\"\n",
             fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EnvGuard guard("PATH");
  const std::string old_path = guard.saved().value_or("/usr/bin:/bin");
  ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);

  SpawnOptions options;
  options.argv = {"tallowfen-path-probe", "it"};
  options.stdout_mode = Stdio::pipe;
  auto child = platform::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error();
  const Collected c = drain(*child, steady_clock::now() + k_generous);
  ASSERT_TRUE(c.code.has_value());
  EXPECT_EQ(*c.code, 0);
  EXPECT_EQ(c.out, "found it\n");
}

// "pipe:[inode]" of one of our descriptors.
std::string link_of(platform::NativeHandle handle) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(handle), ec).string();
}

// A child started while another child's pipes are open holds none of them,
// so closing the first child's stdin really ends its input.
TEST(Spawn, PipesAreNotInheritedByOtherChildren) {
  SpawnOptions cat_options;
  cat_options.argv = {"cat"};
  cat_options.stdin_mode = Stdio::pipe;
  cat_options.stdout_mode = Stdio::pipe;
  cat_options.stderr_mode = Stdio::pipe;
  auto cat = platform::spawn(cat_options);
  ASSERT_TRUE(cat.ok()) << cat.error();
  Reaper cat_reaper(cat->id());

  auto sleeper = platform::spawn(inherit_all({"sleep", "30"}));
  ASSERT_TRUE(sleeper.ok()) << sleeper.error();
  Reaper sleeper_reaper(sleeper->id());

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

  ASSERT_TRUE(platform::write_all(cat->stdin_pipe().get(), "ping").ok());
  cat->stdin_pipe().close();
  const Collected c = drain(*cat, steady_clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(c.code.has_value()) << "cat did not see the end of its input";
  cat_reaper.disarm();
  EXPECT_EQ(*c.code, 0);
  EXPECT_EQ(c.out, "ping");
}

// Releasing a child closes our pipe ends and leaves the process alone.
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
  Reaper reaper(pid);
  int status = 0;
  ASSERT_EQ(::waitpid(static_cast<pid_t>(pid), &status, 0), pid);
  reaper.disarm();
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
    SpawnOptions options;
    options.argv = {k_child_probe, "interleave=" + std::to_string(row.bytes) + "," + std::to_string(row.chunk)};
    options.stdin_mode = Stdio::null;
    options.stdout_mode = Stdio::pipe;
    options.stderr_mode = Stdio::pipe;
    auto child = platform::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    Reaper reaper(child->id());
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
  SpawnOptions options;
  options.argv = {"sh", "-c", "printf abc; printf def >&2; exit 6"};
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
  auto child = platform::spawn(inherit_all({"sh", "-c", "sleep 0.2; exit 9"}));
  ASSERT_TRUE(child.ok()) << child.error();
  const Collected c = drain(*child, steady_clock::now() + k_generous);
  ASSERT_TRUE(c.code.has_value());
  EXPECT_EQ(*c.code, 9);
}

struct DeadlineCase {
  const char* description;
  std::string script;
  std::string early_output;
};

// When the deadline passes the call says so, closes the pipes and leaves the
// process running: it still reads its input and exits with its own code.
TEST(DrainAndWait, DeadlinePassesAndTheProcessKeepsRunning) {
  const std::vector<DeadlineCase> cases = {
      {"silent process", "read line; exit 7", ""},
      {"output before the deadline is delivered", "echo early; read line; exit 7", "early\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    SpawnOptions options;
    options.argv = {"sh", "-c", row.script};
    options.stdin_mode = Stdio::pipe;
    options.stdout_mode = Stdio::pipe;
    options.stderr_mode = Stdio::pipe;
    auto child = platform::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    Reaper reaper(child->id());
    const auto deadline = steady_clock::now() + std::chrono::milliseconds(500);
    const Collected c = drain(*child, deadline);
    EXPECT_FALSE(c.code.has_value()) << "returned " << *c.code;
    EXPECT_GE(steady_clock::now(), deadline) << "returned before the deadline";
    EXPECT_EQ(c.out, row.early_output);
    EXPECT_FALSE(child->stdout_pipe().valid());
    EXPECT_FALSE(child->stderr_pipe().valid());
    EXPECT_TRUE(child->stdin_pipe().valid());

    int status = 0;
    EXPECT_EQ(::waitpid(static_cast<pid_t>(child->id()), &status, WNOHANG), 0) << "the process has ended";

    // Let it finish on its own.
    EXPECT_TRUE(platform::write_all(child->stdin_pipe().get(), "go\n").ok());
    child->stdin_pipe().close();
    auto code = child->wait();
    ASSERT_TRUE(code.ok()) << code.error();
    reaper.disarm();
    EXPECT_EQ(*code, 7);
  }
}

// The child exits at once but a background process it started still holds
// the output pipe: the output has not ended, so the deadline decides.
TEST(DrainAndWait, ExitBeforeThePipesCloseWaitsForTheDeadline) {
  SpawnOptions options;
  options.argv = {"sh", "-c", "sleep 30 & echo $!; exit 0"};
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  auto child = platform::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error();
  const auto deadline = steady_clock::now() + std::chrono::milliseconds(1500);
  const Collected c = drain(*child, deadline);
  const long grandchild = std::strtol(c.out.c_str(), nullptr, 10);
  Reaper grandchild_reaper(grandchild);
  grandchild_reaper.kill_only();  // not our child: init reaps it
  EXPECT_FALSE(c.code.has_value()) << "returned " << *c.code;
  EXPECT_GE(steady_clock::now(), deadline);
  EXPECT_GT(grandchild, 0) << c.out;

  // The shell itself has ended with 0.
  auto code = child->wait();
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0);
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

TEST(Os, GetEnvTellsUnsetFromEmpty) {
  const char* const name = "TALLOWFEN_PLATFORM_TEST_VARIABLE";
  EnvGuard guard(name);
  ::unsetenv(name);
  EXPECT_EQ(platform::get_env(name), std::nullopt);
  ::setenv(name, "", 1);
  EXPECT_EQ(platform::get_env(name), std::optional<std::string>(""));
  ::setenv(name, "some value", 1);
  EXPECT_EQ(platform::get_env(name), std::optional<std::string>("some value"));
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
