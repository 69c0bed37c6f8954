#pragma once
// Shared test helpers: a scoped temporary folder, file writing, and a driver
// that runs a program with piped standard streams the way its peer would.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace test_support {

// The folder of the test programs and the programs they start: the running
// test's own folder.
std::filesystem::path bin_dir();
std::filesystem::path source_dir();
// A program built beside the tests, with the platform's executable suffix.
std::filesystem::path program_path(const std::string& name);
// A shell command text that runs tests/fixtures/child_probe with `steps`,
// the same text for every platform's shell. Steps must not hold characters
// a shell treats specially.
std::string probe_command(const std::vector<std::string>& steps);

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

void write_file(const std::filesystem::path& path, const std::string& text, bool executable = false);

// Restores one environment variable when the scope ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  // The value before the guard, or none when it was unset.
  const std::optional<std::string>& saved() const { return m_saved; }
  // Sets the variable, or unsets it for none.
  void set(const char* value);

 private:
  const char* m_name;
  std::optional<std::string> m_saved;
};

// Both ends of a close-on-exec pipe.
struct Pipe {
  platform::FileHandle read;
  platform::FileHandle write;
};
Pipe make_pipe();
std::string read_file(const std::filesystem::path& path);
// The OS's error text for a write into a pipe whose reader has gone.
std::string closed_pipe_error();

// Runs a program with stdin and stdout piped and stderr collected.
class Driver {
 public:
  // `env` entries NAME=VALUE are set for the program; "-NAME" unsets NAME.
  Driver(std::vector<std::string> argv, std::optional<std::filesystem::path> cwd = std::nullopt,
         std::vector<std::string> env = {});
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  void send_raw(const std::string& bytes);
  void send(const std::string& line) { send_raw(line + "\n"); }
  // The next stdout line without its line feed, or none at end of output or
  // after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything left on stdout until it ends.
  std::string read_rest(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void close_stdin();
  // Stops reading the program's output: its later writes fail.
  void close_stdout() { m_child.stdout_pipe().close(); }
  // Waits for the exit; the status, or none after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // What the program wrote to stderr, waiting at most `settle` for the
  // stream to end (it ends when the program and its children have exited).
  std::string stderr_text(std::chrono::milliseconds settle = std::chrono::seconds(3));
  // Waits until stderr holds `needle`; returns whether it did.
  bool wait_stderr_contains(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  long pid() const { return m_child.id(); }

 private:
  platform::Child m_child;
  std::string m_stdout_buffer;
  bool m_stdout_ended = false;
  std::thread m_stderr_thread;
  std::shared_ptr<struct StderrSink> m_stderr;
  std::optional<int> m_status;
};

// True while a process with this id runs; one that has ended counts as gone
// even before its parent collects its exit.
bool process_alive(long pid);

}  // namespace test_support
