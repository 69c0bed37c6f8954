#pragma once
// Inside the platform layer only: what the POSIX process start shares with
// the Linux process-tree code (process_tree_linux.cpp).

#include <cstdint>
#include <mutex>
#include <set>

namespace platform::detail {

// The children this process started and has not collected yet, so that
// collecting adopted orphans never takes one of them from its Child. Hold
// `mutex` across a start and the entry of its id, and across a look at the
// set and a collection.
struct OwnChildren {
  std::mutex mutex;
  std::set<long> ids;
};
OwnChildren& own_children();
// Takes `id` out of the set once its exit was collected.
void forget_child(long id);

// In a new child between fork and exec (async-signal-safe): asks for
// SIGKILL when the thread that started it ends. False when `parent` has
// ended already, so the child must not go on.
bool die_with_parent(long parent);

// When process `id` started, as Linux counts (clock ticks after the
// system's start), to tell it from a later process with its id; -1 when
// unknown.
std::int64_t start_stamp(long id);

// A tree started with own_tree and end_with_parent, led by `id`, for
// end_bound_trees.
void remember_tree(long id, std::int64_t stamp);

}  // namespace platform::detail
