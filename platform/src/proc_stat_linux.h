#pragma once
// Inside the platform layer only: the one reader of /proc/ID/stat, for the
// process checks and the outside look at a process.

#include <optional>
#include <string>
#include <string_view>

namespace platform::detail {

struct ProcStat {
  char state = '?';  // one letter: 'R' running, 'S' sleeping, 'Z' ended, ...
  long parent = -1;  // -1 when the text did not hold it
  long group = -1;   // the process group, -1 likewise
  long session = -1;
  // When it started, in clock ticks after the system's start; -1 likewise.
  long long start_time = -1;

  // Ended: 'Z' while its exit waits to be collected, then 'X' (older kernels:
  // 'x') for the moment its parent collects it, before the id is gone.
  bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

// The text of /proc/ID/stat (its first KiB, which holds every field read
// here); none when it cannot be opened or read, as when the process has gone.
std::optional<std::string> read_proc_stat_text(long id);

// The state, parent, group, session and start time from that text. The command name in parentheses may
// itself hold spaces and parentheses, so the fields are taken after the last
// ')'. None without a state.
std::optional<ProcStat> parse_proc_stat(std::string_view text);

}  // namespace platform::detail
