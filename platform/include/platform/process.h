#pragma once
// Child processes: spawn with an argument vector, chosen standard streams and
// working directory; wait with a deadline; drain two pipes at once. Pipe ends
// are close-on-exec, so a child inherits only its own ends.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"

namespace platform {

enum class Stdio { inherit, pipe, null };

struct SpawnOptions {
  // Program first, then its arguments, one element each. A bare program
  // name is searched on PATH.
  std::vector<std::string> argv;
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  std::optional<std::filesystem::path> working_dir;
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A started child. Releasing it closes the parent's pipe ends and nothing
// else: the process is neither terminated nor waited for.
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;
  ~Child() = default;

  // The parent's pipe ends (invalid unless that stream was Stdio::pipe).
  FileHandle& stdin_pipe() { return m_stdin; }
  FileHandle& stdout_pipe() { return m_stdout; }
  FileHandle& stderr_pipe() { return m_stderr; }
  long id() const { return m_id; }

  // A child with no process behind it, only the given pipe ends: an
  // in-process peer that tests and fuzzing speak to as to a started child.
  static Child from_pipes(FileHandle stdin_pipe, FileHandle stdout_pipe);

  // Waits for the exit. The code is the exit status; a process ended by
  // signal N reports 128+N, as shells do.
  Result<int> wait();

  // The exit code when the process has ended, none while it runs. Never
  // blocks; collects the exit, so an ended child does not linger.
  Result<std::optional<int>> try_wait();

  // Reads the stdout and stderr pipes at the same time, handing each chunk
  // to its sink, until both have ended and the process has exited. Returns
  // the exit code, or none when the deadline passed first (the pipes are
  // then closed and the process is left running).
  Result<std::optional<int>> drain_and_wait(Deadline deadline,
                                            const std::function<void(std::string_view)>& on_stdout,
                                            const std::function<void(std::string_view)>& on_stderr);

 private:
  friend Result<Child> spawn(const SpawnOptions& options);
  long m_id = -1;
  FileHandle m_exit_handle;  // pidfd where available
  std::optional<int> m_exit_code;
  FileHandle m_stdin;
  FileHandle m_stdout;
  FileHandle m_stderr;
};

// Collects the exit status of children that were left running and have
// ended since, so they do not linger as zombies. Only for a process whose
// other children are all waited for through their Child.
void reap_exited_children();

// Starts the program. Fails with the OS text when the process cannot be
// created (program not found, working directory missing, ...).
Result<Child> spawn(const SpawnOptions& options);

}  // namespace platform
