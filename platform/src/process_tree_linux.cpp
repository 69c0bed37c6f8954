// Linux: children bound to this process (PR_SET_PDEATHSIG), trees as
// sessions found through /proc, and this process as the child subreaper
// that takes in what those trees leave behind.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.h"
#include "proc_stat_linux.h"
#include "process_tree_posix.h"

namespace platform {

using tallowfen::make_error;

namespace {

// How often adopted processes that have ended are collected.
constexpr auto k_collect_interval = std::chrono::seconds(1);
// Rounds of looking for a tree's processes and ending them: each round ends
// what the last one found; one that forked meanwhile is found in the next.
constexpr int k_end_rounds = 200;
constexpr auto k_end_round_pause = std::chrono::milliseconds(2);
// Remembered trees are looked over, and those without processes dropped,
// once this many are held.
constexpr std::size_t k_trees_to_look_over = 64;

struct Process {
  long id;
  detail::ProcStat stat;
};

// Every process there is now, as /proc lists them.
std::vector<Process> all_processes() {
  std::vector<Process> processes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long id = std::stol(name);
    const auto text = detail::read_proc_stat_text(id);
    if (!text) continue;
    if (auto stat = detail::parse_proc_stat(*text)) processes.push_back(Process{id, *stat});
  }
  return processes;
}

// A tree: the session its leader `id` started at `start_time`.
struct Tree {
  long id;
  std::int64_t start_time;  // -1 when unknown
};

// The processes of tree `tree` still running. Once the leader has ended and
// every process of its session too, its id may be taken by a new process;
// a session led by such a process is not the tree.
std::vector<long> running_members(const Tree& tree) {
  std::vector<long> members;
  const auto processes = all_processes();
  for (const auto& p : processes) {
    if (tree.start_time >= 0 && p.id == tree.id && p.stat.session == tree.id && p.stat.start_time != tree.start_time) {
      return {};
    }
  }
  for (const auto& p : processes) {
    if (p.stat.session != tree.id || p.stat.ended() || p.stat.start_time < tree.start_time) continue;
    members.push_back(p.id);
  }
  return members;
}

void end_members(const Tree& tree) {
  for (int round = 0; round < k_end_rounds; ++round) {
    const auto members = running_members(tree);
    if (members.empty()) return;
    for (const long id : members) (void)::kill(static_cast<pid_t>(id), SIGKILL);
    std::this_thread::sleep_for(k_end_round_pause);
  }
}

// The trees started with own_tree and end_with_parent that may still have
// processes. Never destroyed: the process may end them while it exits.
struct Trees {
  std::mutex mutex;
  std::vector<Tree> list;
};
Trees& bound_trees() {
  static auto* trees = new Trees;
  return *trees;
}

// Collects the exits of processes that came to this process as orphans;
// children it started itself are left to their Child.
void collect_adopted() {
  auto& own = detail::own_children();
  const long self = ::getpid();
  std::lock_guard lock(own.mutex);
  for (const auto& p : all_processes()) {
    if (p.stat.parent != self || !p.stat.ended() || own.ids.contains(p.id)) continue;
    int status = 0;
    (void)::waitpid(static_cast<pid_t>(p.id), &status, WNOHANG);
  }
}

// The watcher: a process forked at the start that outlives a host killed
// outright and then ends the host's trees, which the parent-death signal
// alone cannot reach (it ends a server, not what the server started). It
// learns each tree from a pipe, and reads the pipe's end when the host ends,
// however it ends. It may be forked while other threads run, so it makes
// only async-signal-safe calls: raw system calls on buffers of its own.
namespace watcher {

// Trees it can hold at once; beyond that the oldest is given up.
constexpr std::size_t k_max_trees = 4096;

struct Record {
  std::int64_t id;
  std::int64_t stamp;
};

// The write end of the pipe to the watcher, or -1 without one.
std::mutex g_mutex;
int g_pipe = -1;

// Calls `visit(id, stat)` for every process /proc lists.
template <typename Visit>
void each_process(Visit&& visit) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char entries[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* reclen = reinterpret_cast<const unsigned short*>(entries + at + 16);
      const char* name = entries + at + 19;
      at += *reclen;
      long id = 0;
      bool digits = *name != '\0';
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') digits = false;
        id = id * 10 + (*c - '0');
      }
      if (!digits) continue;
      char path[32] = "/proc/";
      std::size_t len = 6;
      for (const char* c = name; *c != '\0' && len < 24; ++c) path[len++] = *c;
      for (const char* c = "/stat"; *c != '\0'; ++c) path[len++] = *c;
      path[len] = '\0';
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char text[1024];
      const ssize_t got = ::read(fd, text, sizeof text);
      ::close(fd);
      if (got <= 0) continue;
      if (const auto stat = detail::parse_proc_stat(std::string_view(text, static_cast<std::size_t>(got)))) {
        visit(id, *stat);
      }
    }
  }
  ::close(dir);
}

bool member(const Record& tree, const detail::ProcStat& stat) {
  return stat.session == tree.id && !stat.ended() && (tree.stamp < 0 || stat.start_time >= tree.stamp);
}

// Drops the trees with no process left, keeping the order of the rest.
std::size_t drop_empty(Record* trees, std::size_t count) {
  bool alive[k_max_trees] = {};
  each_process([&](long, const detail::ProcStat& stat) {
    for (std::size_t i = 0; i < count; ++i) alive[i] = alive[i] || member(trees[i], stat);
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (alive[i]) trees[kept++] = trees[i];
  }
  return kept;
}

[[noreturn]] void run(int input) {
  // A session of its own: a front-end that ends the host's session, the
  // host with what it started, must leave the watcher to end the trees of
  // the servers, which live in sessions of their own.
  (void)::setsid();
  // Nothing of the host's is held open: a front-end waits for the end of
  // the host's output, which must not wait for the watcher.
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  ::dup2(input, 3);
  input = 3;
#if defined(SYS_close_range)
  if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0)
#endif
  {
    for (int fd = 4; fd < 65536; ++fd) ::close(fd);
  }
  // A signal to the host's whole group (a terminal's interrupt) leaves the
  // watcher to do its work.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(signal, &ignore, nullptr);

  static Record trees[k_max_trees];
  std::size_t count = 0;
  Record record{};
  for (;;) {
    const ssize_t n = ::read(input, &record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof record)) break;
    if (count == k_max_trees) count = drop_empty(trees, count);
    if (count == k_max_trees) {
      for (std::size_t i = 1; i < count; ++i) trees[i - 1] = trees[i];
      --count;
    }
    trees[count++] = record;
  }
  // The host has ended: end what is left of its trees.
  for (int round = 0; round < k_end_rounds; ++round) {
    bool found = false;
    each_process([&](long id, const detail::ProcStat& stat) {
      for (std::size_t i = 0; i < count; ++i) {
        if (!member(trees[i], stat)) continue;
        (void)::kill(static_cast<pid_t>(id), SIGKILL);
        found = true;
      }
    });
    if (!found) break;
    const timespec pause{0, 2'000'000};
    ::nanosleep(&pause, nullptr);
  }
  ::_exit(0);
}

// Starts the watcher once; false when it cannot be started.
Result<void> start() {
  std::lock_guard lock(g_mutex);
  if (g_pipe >= 0) return {};
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return make_error(last_os_error_text());
  auto& own = detail::own_children();
  std::lock_guard children(own.mutex);
  const pid_t pid = ::fork();
  if (pid == 0) run(ends[0]);
  const int error = errno;
  ::close(ends[0]);
  if (pid < 0) {
    ::close(ends[1]);
    return make_error(os_error_text(error));
  }
  own.ids.insert(pid);
  g_pipe = ends[1];
  return {};
}

void tell(const Record& record) {
  std::lock_guard lock(g_mutex);
  if (g_pipe < 0) return;
  ssize_t n = 0;
  do {
    n = ::write(g_pipe, &record, sizeof record);
  } while (n < 0 && errno == EINTR);
}

}  // namespace watcher

}  // namespace

namespace detail {

std::int64_t start_stamp(long id) {
  const auto text = read_proc_stat_text(id);
  const auto stat = text ? parse_proc_stat(*text) : std::nullopt;
  return stat ? stat->start_time : -1;
}

bool die_with_parent(long parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  // The parent may have ended before the request was made.
  return ::getppid() == static_cast<pid_t>(parent);
}

void remember_tree(long id, std::int64_t stamp) {
  auto& trees = bound_trees();
  const Tree tree{id, stamp};
  std::lock_guard lock(trees.mutex);
  if (trees.list.size() >= k_trees_to_look_over) {
    std::erase_if(trees.list, [](const Tree& t) { return running_members(t).empty(); });
  }
  trees.list.push_back(tree);
  watcher::tell(watcher::Record{id, stamp});
}

}  // namespace detail

Result<void> Child::end_tree() {
  if (!has_process() || !m_own_tree) return make_error("no process tree to end");
  // The leader's group first: one call reaches most of the tree. Once the
  // child is collected its id may name another process's group.
  if (!m_exit_code) (void)::kill(-static_cast<pid_t>(m_id), SIGKILL);
  end_members(Tree{m_id, m_start_stamp});
  return {};
}

Result<void> adopt_orphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return make_error(last_os_error_text());
  TALLOWFEN_TRY(watcher::start());
  static std::once_flag collector;
  std::call_once(collector, [] {
    // Lives as long as the process.
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(k_collect_interval);
        collect_adopted();
      }
    }).detach();
  });
  return {};
}

void end_bound_trees() {
  auto& trees = bound_trees();
  std::vector<Tree> list;
  {
    std::lock_guard lock(trees.mutex);
    list = trees.list;
  }
  for (const auto& tree : list) {
    (void)::kill(-static_cast<pid_t>(tree.id), SIGKILL);
    end_members(tree);
  }
  {
    std::lock_guard lock(trees.mutex);
    std::erase_if(trees.list, [](const Tree& t) { return running_members(t).empty(); });
  }
  collect_adopted();
}

}  // namespace platform
