#pragma once
// One read or write on a handle, waited for with an optional time limit.
// Only a handle opened for overlapped I/O (the parent's pipe ends, or a
// standard handle a parent opened that way) is given an OVERLAPPED; any other
// handle (a file, the NUL device, a pipe end opened for ordinary I/O) is read
// and written at its current position and blocks until the call is done,
// whatever the limit. Internal to the platform layer.

#include <windows.h>

#include <cstddef>
#include <optional>

namespace platform::detail {

struct IoOutcome {
  bool timed_out = false;  // cancelled because the time limit passed
  bool ended = false;      // the other end is closed (end of input)
  DWORD error = 0;         // another failure
  DWORD bytes = 0;
};

// How a handle is read and written.
enum class IoKind {
  // Opened without FILE_FLAG_OVERLAPPED: called without an OVERLAPPED, whose
  // offset would otherwise say "from the start" every time on a file.
  in_place,
  // A pipe or device opened for overlapped I/O.
  overlapped,
  // A file on disk opened for overlapped I/O: it has no position of its
  // own, so each call names the offset the handle's position gives, and
  // moves that position on.
  overlapped_file,
};
IoKind io_kind(HANDLE handle);

// `millis` none waits for ever. These learn the handle's kind on each call;
// a caller that uses one handle again and again learns it once and passes
// it, with an event (manual-reset) that its overlapped calls wait on, one
// call at a time.
IoOutcome read_once(HANDLE handle, char* buffer, std::size_t size, std::optional<DWORD> millis);
IoOutcome write_once(HANDLE handle, const char* bytes, std::size_t size, std::optional<DWORD> millis);
IoOutcome read_once(HANDLE handle, IoKind kind, HANDLE event, char* buffer, std::size_t size,
                    std::optional<DWORD> millis);
IoOutcome write_once(HANDLE handle, IoKind kind, HANDLE event, const char* bytes, std::size_t size,
                     std::optional<DWORD> millis);

// Milliseconds left until `deadline` (none for none), at most about 11 days.
template <typename Deadline>
std::optional<DWORD> millis_until(const Deadline& deadline);

}  // namespace platform::detail

#include <chrono>

namespace platform::detail {

template <typename Deadline>
std::optional<DWORD> millis_until(const Deadline& deadline) {
  if (!deadline) return std::nullopt;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return DWORD{0};
  return static_cast<DWORD>(left < 1'000'000'000 ? left : 1'000'000'000);
}

}  // namespace platform::detail
