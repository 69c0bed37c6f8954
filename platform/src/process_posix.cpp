#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/pipe_io.h"
#include "platform/process.h"
#if defined(__linux__)
#include "proc_stat_linux.h"
#endif

extern char** environ;

namespace platform {

using tallowfen::make_error;

namespace {

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

// RAII for the spawn attribute and file-action objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int open_pidfd(pid_t pid) {
#if defined(SYS_pidfd_open)
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// The environment for a child: ours with `changes` applied, as NAME=VALUE.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool changed = false;
    for (const auto& change : changes) changed = changed || change.first == name;
    if (!changed) entries.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

std::chrono::milliseconds::rep millis_until(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return std::min<std::chrono::milliseconds::rep>(left.count(), 1'000'000);
}

}  // namespace

Result<Child> spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return make_error("empty argument vector");

  SpawnSetup setup;
  Child child;
  std::optional<PipePair> in_pipe;
  std::optional<PipePair> out_pipe;
  std::optional<PipePair> err_pipe;
  // Files opened for the child's streams; ours are closed after the start.
  std::vector<FileHandle> opened;

  auto plan = [&](Stdio mode, int target, std::optional<PipePair>& pipe, bool child_reads,
                  const std::filesystem::path& file) -> Result<void> {
    if (mode == Stdio::inherit) return {};
    if (mode == Stdio::null) {
      posix_spawn_file_actions_addopen(&setup.actions, target, k_null_device.data(), child_reads ? O_RDONLY : O_WRONLY,
                                       0);
      return {};
    }
    if (mode == Stdio::file) {
      // Opened here, not in the child, so that a file that cannot be opened
      // fails the spawn with its own error.
      const int fd =
          ::open(file.c_str(), child_reads ? O_RDONLY | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) return make_error(os_error_text(errno));
      opened.emplace_back(fd);
      posix_spawn_file_actions_adddup2(&setup.actions, fd, target);
      return {};
    }
    TALLOWFEN_TRY_ASSIGN(pipe, make_pipe());
    const auto child_end = child_reads ? pipe->read.get() : pipe->write.get();
    // dup2 onto 0/1/2 clears close-on-exec on the target only.
    posix_spawn_file_actions_adddup2(&setup.actions, static_cast<int>(child_end), target);
    return {};
  };
  TALLOWFEN_TRY(plan(options.stdin_mode, STDIN_FILENO, in_pipe, true, options.stdin_file));
  TALLOWFEN_TRY(plan(options.stdout_mode, STDOUT_FILENO, out_pipe, false, options.stdout_file));
  TALLOWFEN_TRY(plan(options.stderr_mode, STDERR_FILENO, err_pipe, false, options.stderr_file));

  if (options.working_dir) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir->c_str());
  }

  // We ignore SIGPIPE ourselves; an ignored signal would stay ignored in
  // the child, so programs we start get the default back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
  int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_group) {
    // A process group of its own, led by the child; what it starts joins it.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attr, static_cast<short>(flags));

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  char** env = environ;
  if (!options.env.empty()) {
    env_entries = child_environment(options.env);
    for (auto& entry : env_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), env);
  if (rc != 0) return make_error(os_error_text(rc));

  child.m_id = pid;
  child.m_own_group = options.own_group;
  child.m_exit_handle = FileHandle(open_pidfd(pid));
  if (in_pipe) child.m_stdin = std::move(in_pipe->write);
  if (out_pipe) child.m_stdout = std::move(out_pipe->read);
  if (err_pipe) child.m_stderr = std::move(err_pipe->read);
  return child;
}

Result<int> Child::wait() {
  if (m_exit_code) return *m_exit_code;
  if (!has_process()) return make_error("no process to wait for");
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(static_cast<pid_t>(m_id), &status, 0);
    if (r >= 0) break;
    if (errno != EINTR) return make_error(last_os_error_text());
  }
  m_exit_code = decode_status(status);
  return *m_exit_code;
}

Result<ExitOutcome> Child::wait_until(Deadline deadline) {
  if (m_exit_code) return ExitOutcome{Completion::done, *m_exit_code};
  if (!has_process()) return make_error("no process to wait for");
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(static_cast<pid_t>(m_id), &status, WNOHANG);
    if (r < 0 && errno != EINTR) return make_error(last_os_error_text());
    if (r > 0) {
      m_exit_code = decode_status(status);
      m_exit_handle.close();
      return ExitOutcome{Completion::done, *m_exit_code};
    }
    auto timeout = millis_until(deadline);
    if (timeout == 0) return ExitOutcome{Completion::timed_out, 0};
    if (m_exit_handle.valid()) {
      pollfd p{static_cast<int>(m_exit_handle.get()), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout)) < 0 && errno != EINTR) return make_error(last_os_error_text());
    } else {
      // Without a pidfd the exit can only be noticed by looking again.
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout < 0 ? 5 : std::min<long long>(timeout, 5)));
    }
  }
}

Result<void> Child::terminate() {
  if (m_exit_code) return {};
  // kill(-1) would reach every process the user may signal.
  if (!has_process()) return make_error("no process to terminate");
  return terminate_process(m_id);
}

Result<void> Child::terminate_group() {
  if (!has_process() || !m_own_group) return make_error("no process group to terminate");
  // The group keeps the child's id as long as any of its processes lives,
  // also after the child itself was collected. None left is fine.
  if (::kill(-static_cast<pid_t>(m_id), SIGKILL) != 0 && errno != ESRCH) return make_error(last_os_error_text());
  return {};
}

Result<ExitOutcome> Child::drain_and_wait(Deadline deadline, const std::function<void(std::string_view)>& on_stdout,
                                          const std::function<void(std::string_view)>& on_stderr) {
  return drain_and_wait(deadline, on_stdout, on_stderr, {}, {});
}

Result<ExitOutcome> Child::drain_and_wait(Deadline deadline, const std::function<void(std::string_view)>& on_stdout,
                                          const std::function<void(std::string_view)>& on_stderr,
                                          std::chrono::milliseconds tick, const std::function<bool()>& on_tick) {
  std::vector<char> buffer(std::size_t{256} * 1024);
  const std::function<void(std::string_view)>* sinks[2] = {&on_stdout, &on_stderr};
  FileHandle* pipes[2] = {&m_stdout, &m_stderr};
  bool exited = m_exit_code.has_value();
  // waitpid(-1) would collect any child at all.
  if (!exited && !has_process()) return make_error("no process to wait for");
  // With a pidfd the exit is looked for only once it is signalled.
  bool exit_due = true;

  auto try_reap = [&]() -> Result<void> {
    int status = 0;
    const pid_t r = ::waitpid(static_cast<pid_t>(m_id), &status, WNOHANG);
    if (r < 0 && errno != EINTR) return make_error(last_os_error_text());
    if (r > 0) {
      m_exit_code = decode_status(status);
      exited = true;
      m_exit_handle.close();
    }
    return {};
  };

  for (;;) {
    if (!exited && exit_due) {
      TALLOWFEN_TRY(try_reap());
      exit_due = !m_exit_handle.valid();
    }
    if (exited && !m_stdout.valid() && !m_stderr.valid()) return ExitOutcome{Completion::done, *m_exit_code};

    std::array<pollfd, 3> fds{};
    int count = 0;
    int slot_of[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (pipes[i]->valid()) {
        slot_of[i] = count;
        fds[static_cast<std::size_t>(count++)] = pollfd{static_cast<int>(pipes[i]->get()), POLLIN, 0};
      }
    }
    const bool watch_exit = !exited && m_exit_handle.valid();
    if (watch_exit) fds[static_cast<std::size_t>(count++)] = pollfd{static_cast<int>(m_exit_handle.get()), POLLIN, 0};

    auto timeout = millis_until(deadline);
    // Without a pidfd the exit can only be noticed by polling.
    if (!exited && !m_exit_handle.valid() && (timeout < 0 || timeout > 10)) timeout = 10;
    if (on_tick && (timeout < 0 || timeout > tick.count())) timeout = tick.count();
    const int ready = ::poll(fds.data(), static_cast<nfds_t>(count), static_cast<int>(timeout));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return make_error(last_os_error_text());
    }
    if (watch_exit && (fds[static_cast<std::size_t>(count - 1)].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      exit_due = true;
    }
    for (int i = 0; i < 2; ++i) {
      if (slot_of[i] < 0) continue;
      const auto& p = fds[static_cast<std::size_t>(slot_of[i])];
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      TALLOWFEN_TRY_ASSIGN(const std::size_t n, read_some(pipes[i]->get(), buffer.data(), buffer.size()));
      if (n == 0) {
        pipes[i]->close();
      } else {
        (*sinks[i])(std::string_view(buffer.data(), n));
      }
    }
    const bool stop = on_tick && !on_tick();
    if (stop || (deadline && std::chrono::steady_clock::now() >= *deadline)) {
      // One last look: everything may have completed at the same moment.
      if (!exited) TALLOWFEN_TRY(try_reap());
      if (exited && !m_stdout.valid() && !m_stderr.valid()) return ExitOutcome{Completion::done, *m_exit_code};
      m_stdout.close();
      m_stderr.close();
      return ExitOutcome{Completion::timed_out, 0};
    }
  }
}

void reap_exited_children() {
  int status = 0;
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

SpawnOptions shell_command(std::string_view text) {
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", std::string(text)};
  options.shell_text = true;
  return options;
}

std::vector<std::string> program_lookup_command(const std::string& name) {
  // "--" keeps a name that starts with a dash from being read as an option.
  return {"which", "--", name};
}

bool process_running(long id) {
  if (id <= 0) return false;
  if (::kill(static_cast<pid_t>(id), 0) != 0) return false;
#if defined(__linux__)
  // An ended process still answers kill until its parent has collected it;
  // its state letter tells it has ended. The process may vanish while its
  // stat file is read: then look once more.
  const auto text = detail::read_proc_stat_text(id);
  if (!text) return ::kill(static_cast<pid_t>(id), 0) == 0;
  if (const auto stat = detail::parse_proc_stat(*text)) return !stat->ended();
#endif
  return true;
}

Result<void> terminate_process(long id) {
  if (id <= 0) return not_a_process_id(id);
  if (::kill(static_cast<pid_t>(id), SIGKILL) != 0) return make_error(last_os_error_text());
  return {};
}

}  // namespace platform
