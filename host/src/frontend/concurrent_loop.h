#pragma once
// The host's concurrent mode (TALLOWFEN_CONCURRENT=1): skills start side by
// side, and tool calls run side by side while the front-end's lines go on
// being read. Replies are written whole, by one writer at a time, as they
// become ready, and matched by their "id".
//
// Threads: the caller's thread reads the front-end, honours cancellations
// and queues the other lines for the dispatcher thread, which handles them
// in order within the limit of calls in flight; each
// skill server's reader thread delivers replies and notifications and
// writes the replies they complete; each server's writer thread writes its
// input in order; a timer thread gives up on calls after the request
// time-out; each reload runs on a thread of its own. One mutex guards the
// registry and the calls in flight; it is never held while writing.
//
// Ownership: each skill has one owner (by its manifest name) that orders
// what changes it: calls, reloads, re-lists and restarts. A call holds the
// client it was sent on until it is answered, so a client outlives its
// registry entry as long as a call needs it.
//
// Restarts: a server that ends while its client is not released (nobody
// asked it to: no reload, no end of input) is started again after a
// back-off that doubles from the first (1, 2, 4, 8, 16 s), at most
// k_max_restarts times in k_restart_window; then the skill is given up.
// Calls to it wait meanwhile, within their time-out. The timer thread ends
// each back-off; each attempt runs on a thread of its own.

#include <chrono>
#include <cstddef>
#include <memory>

#include "mcp_client.h"
#include "platform/os.h"
#include "skill_registry.h"
#include "tallowfen/byte_source.h"
#include "tallowfen/result.h"

namespace tallowfen {

inline constexpr const char* k_concurrent_variable = "TALLOWFEN_CONCURRENT";
// Calls (and reloads) in flight at most; beyond that the lines read wait.
inline constexpr std::size_t k_max_in_flight = 64;
// Lines read that wait for room under that limit, at most; beyond that the
// input is not read. Cancellations never wait: they are honoured as read.
inline constexpr std::size_t k_max_waiting_lines = 64;
// Skills started at the same time at most.
inline constexpr std::size_t k_max_parallel_starts = 16;
// The back-off before the first restart of a server that ended by itself;
// each further restart within the window waits twice as long as the one
// before.
inline constexpr std::chrono::milliseconds k_restart_backoff{1000};
inline constexpr std::size_t k_max_restarts = 5;
inline constexpr std::chrono::minutes k_restart_window{5};
// For tests only: the first back-off in milliseconds, read by the host's
// entry at start.
inline constexpr const char* k_restart_backoff_variable = "TALLOWFEN_RESTART_BACKOFF_MS";

// The concurrent host: make it first, start the registry with `events()`
// in its options, then scan and serve.
class ConcurrentHost {
 public:
  explicit ConcurrentHost(platform::NativeHandle output, std::chrono::milliseconds request_timeout = k_request_timeout,
                          std::chrono::milliseconds restart_backoff = k_restart_backoff);
  ~ConcurrentHost();
  ConcurrentHost(const ConcurrentHost&) = delete;
  ConcurrentHost& operator=(const ConcurrentHost&) = delete;

  // Where the registry's clients report their servers' notifications.
  std::shared_ptr<ServerEvents> events() const;

  // Scans `registry` side by side and writes the initial report.
  void start(SkillRegistry& registry);
  // Serves `input` until it ends and every call has been answered (success)
  // or it cannot be read (its error, once the calls have been answered).
  Result<void> serve(ByteSource& input);

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace tallowfen
