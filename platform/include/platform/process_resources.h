#pragma once
// A look at a running process from the outside: the handles and threads it
// holds, its child processes and its peak memory. Long-run and hostile-peer
// tests measure the programs with these; the system itself never needs them.
// Each refuses an `id` of 0 or below, which names no single process.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/os.h"
#include "platform/process.h"

namespace platform {

struct ChildProcess {
  long id = -1;
  // Ended, but its exit not yet collected by its parent.
  bool ended = false;
};

struct ProcessResources {
  std::size_t open_handles = 0;
  std::size_t threads = 0;
  std::vector<ChildProcess> children;
};

// What the process `id` holds now.
Result<ProcessResources> process_resources(long id);

// The most memory the process `id` has held resident at once, in bytes.
Result<std::uint64_t> peak_memory_bytes(long id);

}  // namespace platform
