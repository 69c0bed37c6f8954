#pragma once
// One read or write on a handle, waited for with an optional time limit.
// Only a handle opened for overlapped I/O (the parent's pipe ends) is given
// an OVERLAPPED; any other handle (a file, the NUL device, a pipe end opened
// for ordinary I/O) is read and written at its current position and blocks
// until the call is done, whatever the limit. Internal to the platform layer.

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

// Whether `handle` was opened with FILE_FLAG_OVERLAPPED. An OVERLAPPED on
// any other handle would name an offset: on a file, 0 means "from the
// start" every time.
bool is_overlapped(HANDLE handle);

// `millis` none waits for ever.
IoOutcome read_once(HANDLE handle, char* buffer, std::size_t size, std::optional<DWORD> millis);
IoOutcome write_once(HANDLE handle, const char* bytes, std::size_t size, std::optional<DWORD> millis);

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
