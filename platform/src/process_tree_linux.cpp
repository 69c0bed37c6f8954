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
#include <thread>
#include <vector>

#include <sys/prctl.h>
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
