#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/os.h"
#include "platform/pipe_io.h"
#include "platform/process.h"
#include "process_tree_posix.h"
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

// One thread that lives as long as the process and starts the children that
// must end with it: the kernel sends their parent-death signal when the
// thread that started them ends, not the process.
class Starter {
 public:
  // Never destroyed: the thread may be waiting while the process exits.
  static Starter& get() {
    static auto* starter = new Starter;
    return *starter;
  }
  // Runs `task` on the starter's thread and waits for it.
  void run(const std::function<void()>& task) {
    Job job{&task, false};
    std::unique_lock lock(m_mutex);
    if (!m_started) {
      std::thread([this] { loop(); }).detach();
      m_started = true;
    }
    m_jobs.push_back(&job);
    m_wake.notify_all();
    m_wake.wait(lock, [&] { return job.done; });
  }

 private:
  struct Job {
    const std::function<void()>* task;
    bool done;
  };
  void loop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [&] { return !m_jobs.empty(); });
      Job* job = m_jobs.front();
      m_jobs.pop_front();
      lock.unlock();
      (*job->task)();
      lock.lock();
      job->done = true;
      m_wake.notify_all();
    }
  }
  std::mutex m_mutex;
  std::condition_variable m_wake;
  // Callers wait until their own job is done, so at most one job per
  // calling thread is queued.
  std::deque<Job*> m_jobs;
  bool m_started = false;
};

// What a child started by fork_exec gets; everything is made before the
// fork, since the child may only make async-signal-safe calls.
struct ForkPlan {
  // The descriptors for 0, 1 and 2; -1 leaves the inherited one.
  std::array<int, 3> fds{-1, -1, -1};
  const char* working_dir = nullptr;
  // Where the program is looked for, in order, as execvp would.
  std::vector<std::string> candidates;
  char** argv = nullptr;
  char** envp = nullptr;
  bool own_session = false;
  bool own_group = false;
  bool end_with_parent = false;
};

// The files a program name stands for: itself when it holds a slash, else
// the name in each folder of our PATH (an empty entry is the current folder).
std::vector<std::string> program_candidates(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const std::string folders = get_env("PATH").value_or("/bin:/usr/bin");
  std::vector<std::string> candidates;
  std::size_t begin = 0;
  for (;;) {
    const auto end = folders.find(':', begin);
    const std::string folder = folders.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    std::string candidate = folder.empty() ? name : folder;
    if (!folder.empty()) candidate.append("/").append(name);
    candidates.push_back(std::move(candidate));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return candidates;
}

// Tells the parent why the new child cannot run the program, and ends it.
[[noreturn]] void report_failure(int report, int error) {
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// In the new child: only async-signal-safe calls until exec. A failure is
// written to `report` as errno.
[[noreturn]] void run_forked(const ForkPlan& plan, int report, pid_t parent) {
  const auto fail = [&](int error) { report_failure(report, error); };
  if (plan.own_session) {
    if (::setsid() < 0) fail(errno);
  } else if (plan.own_group) {
    if (::setpgid(0, 0) < 0) fail(errno);
  }
  if (plan.end_with_parent && !detail::die_with_parent(parent)) fail(errno != 0 ? errno : ESRCH);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  // The child has one thread: sigprocmask is what pthread_sigmask would do.
  ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);  // NOLINT(concurrency-mt-unsafe)
  for (int target = 0; target < 3; ++target) {
    const int fd = plan.fds[static_cast<std::size_t>(target)];
    if (fd < 0) continue;
    if (fd == target) {
      if (::fcntl(fd, F_SETFD, 0) < 0) fail(errno);
    } else if (::dup2(fd, target) < 0) {
      fail(errno);
    }
  }
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) fail(errno);
  int error = ENOENT;
  bool denied = false;
  for (const auto& candidate : plan.candidates) {
    ::execve(candidate.c_str(), plan.argv, plan.envp);
    if (errno == EACCES) {
      denied = true;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      error = errno;
      break;
    }
  }
  report_failure(report, denied && error == ENOENT ? EACCES : error);
}

// Starts the child with fork and exec, for what posix_spawn cannot ask for.
// Returns once the child runs the program, or with the reason it could not.
Result<pid_t> fork_exec(const ForkPlan& plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return make_error(last_os_error_text());
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) run_forked(plan, report[1], parent);
  const int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return make_error(os_error_text(fork_error));
  }
  // The report pipe closes without a word when the exec succeeds.
  int error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return make_error(os_error_text(error));
  }
  return pid;
}

}  // namespace

namespace detail {

OwnChildren& own_children() {
  // Never destroyed: children may be collected while the process exits.
  static auto* children = new OwnChildren;
  return *children;
}

void forget_child(long id) {
  auto& children = own_children();
  std::lock_guard lock(children.mutex);
  children.ids.erase(id);
}

}  // namespace detail

Result<Child> spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return make_error("empty argument vector");

  SpawnSetup setup;
  Child child;
  std::optional<PipePair> in_pipe;
  std::optional<PipePair> out_pipe;
  std::optional<PipePair> err_pipe;
  // Files opened for the child's streams; ours are closed after the start.
  std::vector<FileHandle> opened;
  // The same streams for a start through fork_exec.
  ForkPlan fork_plan;

  auto plan = [&](Stdio mode, int target, std::optional<PipePair>& pipe, bool child_reads,
                  const std::filesystem::path& file) -> Result<void> {
    if (mode == Stdio::inherit) return {};
    if (mode == Stdio::null) {
      if (options.own_tree || options.end_with_parent) {
        const int fd = ::open(k_null_device.data(), (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) return make_error(os_error_text(errno));
        opened.emplace_back(fd);
        fork_plan.fds[static_cast<std::size_t>(target)] = fd;
        return {};
      }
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
      fork_plan.fds[static_cast<std::size_t>(target)] = fd;
      posix_spawn_file_actions_adddup2(&setup.actions, fd, target);
      return {};
    }
    TALLOWFEN_TRY_ASSIGN(pipe, make_pipe());
    const auto child_end = child_reads ? pipe->read.get() : pipe->write.get();
    // dup2 onto 0/1/2 clears close-on-exec on the target only.
    fork_plan.fds[static_cast<std::size_t>(target)] = static_cast<int>(child_end);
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
  auto& own = detail::own_children();
  if (options.own_tree || options.end_with_parent) {
    fork_plan.working_dir = options.working_dir ? options.working_dir->c_str() : nullptr;
    fork_plan.candidates = program_candidates(options.argv.front());
    fork_plan.argv = argv.data();
    fork_plan.envp = env;
    fork_plan.own_session = options.own_tree;
    fork_plan.own_group = options.own_group;
    fork_plan.end_with_parent = options.end_with_parent;
    Result<pid_t> started = make_error("not started");
    const auto start = [&] {
      std::lock_guard lock(own.mutex);
      started = fork_exec(fork_plan);
      if (started) own.ids.insert(*started);
    };
    if (options.end_with_parent) {
      Starter::get().run(start);
    } else {
      start();
    }
    if (!started) return std::move(started).take_error();
    pid = *started;
    // Read before the Child exists, while nothing can collect the child.
    if (options.own_tree) child.m_start_stamp = detail::start_stamp(pid);
    if (options.own_tree && options.end_with_parent) detail::remember_tree(pid, child.m_start_stamp);
  } else {
    std::lock_guard lock(own.mutex);
    const int rc = ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), env);
    if (rc != 0) return make_error(os_error_text(rc));
    own.ids.insert(pid);
  }

  child.m_id = pid;
  child.m_own_group = options.own_group || options.own_tree;
  child.m_own_tree = options.own_tree;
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
  detail::forget_child(m_id);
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
      detail::forget_child(m_id);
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
      detail::forget_child(m_id);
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
  for (;;) {
    const pid_t id = ::waitpid(-1, &status, WNOHANG);
    if (id <= 0) return;
    detail::forget_child(id);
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
