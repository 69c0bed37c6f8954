#pragma once
// Child processes: spawn with an argument vector, chosen standard streams,
// working directory and environment changes; wait with a deadline; drain two
// pipes at once. A child inherits only its own three standard streams.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os.h"

namespace platform {

// Stdio::file connects the stream to the file named in SpawnOptions.
enum class Stdio { inherit, pipe, null, file };

struct SpawnOptions {
  // Program first, then its arguments, one element each. A bare program
  // name is looked for by the platform's program search; on Windows that is
  // the running program's folder, the system folders, then the absolute
  // folders of PATH with PATHEXT's extensions, and never the current folder.
  // A batch file found or named runs through the system's cmd.exe.
  std::vector<std::string> argv;
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  // The files of streams whose mode is Stdio::file: standard input reads
  // its file from the start; standard output and error create theirs, or
  // empty it, and write from the start. The child's handle is an ordinary
  // one at its own position, as a shell's redirection gives.
  std::filesystem::path stdin_file;
  std::filesystem::path stdout_file;
  std::filesystem::path stderr_file;
  std::optional<std::filesystem::path> working_dir;
  // Changes to the inherited environment: a value sets the variable, none
  // removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // The last argument is a shell's command text, handed over in the form
  // that shell reads as typed. Set by shell_command only.
  bool shell_text = false;
  // The child and every process it starts form a group of their own that
  // Child::terminate_group ends together (a process group on POSIX, a job
  // object on Windows). Nothing ends the group otherwise: releasing the
  // Child leaves it running.
  bool own_group = false;
  // The child and everything it starts form a tree that Child::end_tree
  // ends whole, also the processes that leave the child's group or whose
  // parents have ended: on Linux a session of its own (the child leads it
  // and its process group), which every descendant keeps unless it starts a
  // session itself; on Windows a job object, as own_group gives.
  bool own_tree = false;
  // The child ends when this process ends, however it ends, even killed
  // outright. Linux: the child gets SIGKILL when this process ends
  // (PR_SET_PDEATHSIG; the start runs on a thread of the platform's that
  // lives as long as the process, since the signal follows the thread that
  // started the child). That reaches the child alone: what it starts is
  // ended with it only by end_bound_trees or when it binds its own children
  // too. Windows: the child runs in a job object of its own that ends every
  // process in it when its last handle closes; this process keeps a handle
  // until it ends, also after the Child is released, and what the child
  // starts stays in the job (nested jobs included).
  bool end_with_parent = false;
};

// How waiting for a child ended: it exited with `exit_code`, or the deadline
// passed first (then `exit_code` means nothing).
struct ExitOutcome {
  Completion completion = Completion::done;
  int exit_code = 0;
  bool timed_out() const { return completion == Completion::timed_out; }
};

// The exit code a child ended by terminate() reports.
inline constexpr int k_terminated_exit_code = 137;

// A started child. Releasing it closes the parent's pipe ends and nothing
// else: the process is neither terminated nor waited for. A Child without a
// process (made by the default constructor or from_pipes) refuses every
// operation on the process with an error and touches none.
//
// Thread-safety: a Child has no lock, so one thread at a time may use it; it
// is handed to another thread by moving it, and a pipe end moved out of it
// (as a reader thread takes stdout_pipe) belongs to its new owner alone.
// Different children may be used, and spawn called, from several threads at
// once: every handle spawn makes is kept from children started meanwhile.
class Child {
 public:
  Child() = default;
  // A moved-from child names no process and holds nothing: wait and
  // terminate on it fail instead of reaching the process it handed on.
  Child(Child&& other) noexcept { take(other); }
  Child& operator=(Child&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() = default;

  // The parent's pipe ends (invalid unless that stream was Stdio::pipe).
  FileHandle& stdin_pipe() { return m_stdin; }
  FileHandle& stdout_pipe() { return m_stdout; }
  FileHandle& stderr_pipe() { return m_stderr; }
  long id() const { return m_id; }

  // A child with no process behind it, only the given pipe ends: an
  // in-process peer that tests and fuzzing speak to as to a started child.
  static Child from_pipes(FileHandle stdin_pipe, FileHandle stdout_pipe) {
    Child child;
    child.m_stdin = std::move(stdin_pipe);
    child.m_stdout = std::move(stdout_pipe);
    return child;
  }

  // Waits for the exit. The code is the exit status; on POSIX a process
  // ended by signal N reports 128+N, as shells do; on Windows the 32-bit
  // exit code reads as a signed number.
  Result<int> wait();
  // As wait, but gives up when `deadline` passes.
  Result<ExitOutcome> wait_until(Deadline deadline);

  // Looks without waiting: done with the exit code when the process has
  // ended, timed_out while it runs. Collects the exit, so an ended child
  // does not linger.
  Result<ExitOutcome> try_wait() { return wait_until(std::chrono::steady_clock::now()); }

  // Reads the stdout and stderr pipes at the same time, handing each chunk
  // to its sink, until both have ended and the process has exited. On
  // timed_out the pipes are closed and the process is left running.
  Result<ExitOutcome> drain_and_wait(Deadline deadline, const std::function<void(std::string_view)>& on_stdout,
                                     const std::function<void(std::string_view)>& on_stderr);
  // As above, also calling `on_tick` after each chunk and at least every
  // `tick` while it waits. When on_tick returns false, waiting stops as if
  // the deadline had passed. on_tick may end the group (terminate_group);
  // waiting then goes on until the ended processes' exits and pipe ends
  // are collected, or on_tick stops it.
  Result<ExitOutcome> drain_and_wait(Deadline deadline, const std::function<void(std::string_view)>& on_stdout,
                                     const std::function<void(std::string_view)>& on_stderr,
                                     std::chrono::milliseconds tick, const std::function<bool()>& on_tick);

  // Ends the process at once; wait then reports k_terminated_exit_code.
  // For tests and their clean-up: the programs never terminate a child.
  Result<void> terminate();

  // Ends the child and every process of its group at once (spawned with
  // SpawnOptions::own_group, else an error); wait then collects the child.
  // Processes of the group that already ended are fine.
  Result<void> terminate_group();

  // Ends the child's whole tree at once (spawned with own_tree, else an
  // error): on Linux every process of its session, repeated until none is
  // left running, also after the child itself has ended; on Windows every
  // process of its job. wait then collects the child. Processes that took
  // a session of their own are beyond reach on Linux.
  Result<void> end_tree();

 private:
  friend Result<Child> spawn(const SpawnOptions& options);
  bool has_process() const { return m_id > 0; }
  void take(Child& other) noexcept {
    m_id = std::exchange(other.m_id, -1);
    m_exit_handle = std::move(other.m_exit_handle);
    m_exit_code = std::exchange(other.m_exit_code, std::nullopt);
    m_stdin = std::move(other.m_stdin);
    m_stdout = std::move(other.m_stdout);
    m_stderr = std::move(other.m_stderr);
    m_own_group = std::exchange(other.m_own_group, false);
    m_own_tree = std::exchange(other.m_own_tree, false);
    m_start_stamp = std::exchange(other.m_start_stamp, -1);
    m_group = std::move(other.m_group);
  }
  long m_id = -1;
  FileHandle m_exit_handle;  // pidfd where available; the process handle on Windows
  std::optional<int> m_exit_code;
  FileHandle m_stdin;
  FileHandle m_stdout;
  FileHandle m_stderr;
  bool m_own_group = false;
  bool m_own_tree = false;
  // When the child started, as the OS counts, to tell its tree from a later
  // one whose leader got the same id (Linux); -1 when unknown or unused.
  std::int64_t m_start_stamp = -1;
  FileHandle m_group;  // the job object on Windows; the process group on POSIX is the child's id
};

// Collects the exit status of children that were left running and have
// ended since, so they do not linger as zombies. Only for a process whose
// other children are all waited for through their Child.
void reap_exited_children();

// Makes this process the keeper of what its children's trees leave behind,
// for a process that starts children with own_tree and end_with_parent.
// Linux: a child subreaper (PR_SET_CHILD_SUBREAPER), so that a process whose
// parent ends comes back to this process instead of to the system's first
// process, still in its session where end_tree finds it; such processes are
// collected when they end (checked about once a second), so none lingers as
// a zombie. The children this process started itself are left to their
// Child. Windows: nothing to do, jobs hold every descendant. Call it once,
// early.
Result<void> adopt_orphans();

// Ends the trees of every child started with own_tree and end_with_parent
// in this process that still has processes, also of children whose Child
// was released or collected long ago: what a process that ends in order
// calls last, so that nothing it started outlives it.
void end_bound_trees();

// Starts the program. Fails with the OS text when the process cannot be
// created (program not found, working directory missing, ...), or with a
// clear message when an argument cannot be passed on safely.
Result<Child> spawn(const SpawnOptions& options);

// Options that run one command text through the platform's shell (`sh -c`
// on POSIX, `cmd /S /C "TEXT"` on Windows with TEXT as typed, cmd being the
// system folder's cmd.exe whatever folders hold another). Streams,
// working directory and environment are left to the caller.
SpawnOptions shell_command(std::string_view text);

// The command that tells whether a program can be found: exit status 0
// means found (`which -- NAME` on POSIX, `where NAME` on Windows).
std::vector<std::string> program_lookup_command(const std::string& name);

// For tests, about processes they know only by id: whether one is still
// running (one that ended but was not collected is not), and ending one at
// once, without a chance to clean up, as Child::terminate does (how tests
// play a front-end or a system that kills a program outright).
// Process ids are positive: 0 and negative numbers, which name groups of
// processes on some systems, are never running and never terminated.
bool process_running(long id);
Result<void> terminate_process(long id);

// The error for an id that names no single process.
inline tallowfen::Error not_a_process_id(long id) {
  return tallowfen::make_error("not a process id: " + std::to_string(id));
}

}  // namespace platform
