#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "overlapped_windows.h"
#include "pipe_windows.h"
#include "platform/pipe_io.h"
#include "unicode_windows.h"

namespace platform {

using tallowfen::make_error;

namespace detail {

namespace {

// Bytes a pipe holds before a writer waits, as a Linux pipe.
constexpr DWORD k_pipe_buffer = 64 * 1024;

// An event for one operation, closed at the end of the scope.
struct Event {
  HANDLE handle = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Event() {
    if (handle != nullptr) ::CloseHandle(handle);
  }
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
};

IoOutcome finish(HANDLE handle, OVERLAPPED& overlapped, BOOL started, std::optional<DWORD> millis) {
  IoOutcome outcome;
  if (!started) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF || error == ERROR_PIPE_NOT_CONNECTED) {
      outcome.ended = true;
      return outcome;
    }
    if (error != ERROR_IO_PENDING) {
      outcome.error = error;
      return outcome;
    }
    if (millis) {
      const DWORD waited = ::WaitForSingleObject(overlapped.hEvent, *millis);
      if (waited == WAIT_TIMEOUT) {
        ::CancelIoEx(handle, &overlapped);
        outcome.timed_out = true;
      }
    }
  }
  // Waits for the end of the operation (at once when it already ended or
  // was cancelled); a cancelled one may still have moved some bytes.
  if (!::GetOverlappedResult(handle, &overlapped, &outcome.bytes, TRUE)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_OPERATION_ABORTED) {
      outcome.timed_out = true;
    } else if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF || error == ERROR_PIPE_NOT_CONNECTED) {
      outcome.ended = true;
    } else {
      outcome.error = error;
    }
    return outcome;
  }
  if (outcome.bytes > 0) outcome.timed_out = false;
  return outcome;
}

DWORD clamp(std::size_t size) { return static_cast<DWORD>(size < (1u << 30) ? size : (1u << 30)); }

// The outcome of a call on a handle without an OVERLAPPED, done when it
// returns.
IoOutcome finish_in_place(BOOL done, DWORD bytes) {
  IoOutcome outcome;
  if (done) {
    outcome.bytes = bytes;
    return outcome;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF || error == ERROR_PIPE_NOT_CONNECTED) {
    outcome.ended = true;
  } else {
    outcome.error = error;
  }
  return outcome;
}

// Mode flags of a handle opened without FILE_FLAG_OVERLAPPED.
constexpr ULONG k_synchronous_io_alert = 0x10;
constexpr ULONG k_synchronous_io_nonalert = 0x20;

}  // namespace

bool is_overlapped(HANDLE handle) {
  IO_STATUS_BLOCK status{};
  FILE_MODE_INFORMATION mode{};
  // A handle whose mode cannot be read (no file object behind it) takes the
  // ordinary calls, which also serve an overlapped handle, only slower.
  if (!NT_SUCCESS(::NtQueryInformationFile(handle, &status, &mode, sizeof mode, FileModeInformation))) return false;
  return (mode.Mode & (k_synchronous_io_alert | k_synchronous_io_nonalert)) == 0;
}

IoOutcome read_once(HANDLE handle, char* buffer, std::size_t size, std::optional<DWORD> millis) {
  if (!is_overlapped(handle)) {
    DWORD bytes = 0;
    const BOOL done = ::ReadFile(handle, buffer, clamp(size), &bytes, nullptr);
    return finish_in_place(done, bytes);
  }
  Event event;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.handle;
  const BOOL started = ::ReadFile(handle, buffer, clamp(size), nullptr, &overlapped);
  return finish(handle, overlapped, started, millis);
}

IoOutcome write_once(HANDLE handle, const char* bytes, std::size_t size, std::optional<DWORD> millis) {
  if (!is_overlapped(handle)) {
    DWORD written = 0;
    const BOOL done = ::WriteFile(handle, bytes, clamp(size), &written, nullptr);
    return finish_in_place(done, written);
  }
  Event event;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.handle;
  const BOOL started = ::WriteFile(handle, bytes, clamp(size), nullptr, &overlapped);
  return finish(handle, overlapped, started, millis);
}

Result<PipePair> make_pipe_ends(bool read_overlapped, bool write_overlapped) {
  static std::atomic<unsigned long> counter{0};
  const std::wstring name = to_wide(fmt::format("\\\\.\\pipe\\tallowfen-{}-{}-{}", ::GetCurrentProcessId(),
                                                counter.fetch_add(1), ::GetTickCount64()));
  const HANDLE read_end = ::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | (read_overlapped ? FILE_FLAG_OVERLAPPED : 0),
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, k_pipe_buffer, k_pipe_buffer, 0,
      nullptr);
  if (read_end == INVALID_HANDLE_VALUE) return make_error(last_os_error_text());
  FileHandle read_owner(reinterpret_cast<NativeHandle>(read_end));
  const HANDLE write_end = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                         write_overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
  if (write_end == INVALID_HANDLE_VALUE) return make_error(last_os_error_text());
  return PipePair{std::move(read_owner), FileHandle(reinterpret_cast<NativeHandle>(write_end))};
}

}  // namespace detail

// A pipe's buffer size is fixed when it is made; ours are made large enough.
void enlarge_pipe(NativeHandle, std::size_t) {}

Result<PipePair> make_pipe() { return detail::make_pipe_ends(true, true); }

Result<Completion> write_all_until(NativeHandle handle, std::string_view bytes, Deadline deadline) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle);
  while (!bytes.empty()) {
    const auto millis = detail::millis_until(deadline);
    if (millis && *millis == 0) return Completion::timed_out;
    const auto outcome = detail::write_once(h, bytes.data(), bytes.size(), millis);
    if (outcome.ended) return make_error(os_error_text(ERROR_NO_DATA));
    if (outcome.error != 0) return make_error(os_error_text(static_cast<int>(outcome.error)));
    bytes.remove_prefix(outcome.bytes);
    if (outcome.timed_out && !bytes.empty()) return Completion::timed_out;
  }
  return Completion::done;
}

// Nothing to set up: each write learns the handle's kind as it goes.
PipeWriter::PipeWriter(NativeHandle handle) : m_handle(handle) {}

Result<Completion> PipeWriter::write_all_until(std::string_view bytes, Deadline deadline) const {
  return platform::write_all_until(m_handle, bytes, deadline);
}

Result<ReadOutcome> read_some_until(NativeHandle handle, char* buffer, std::size_t size, Deadline deadline) {
  const auto outcome =
      detail::read_once(reinterpret_cast<HANDLE>(handle), buffer, size, detail::millis_until(deadline));
  if (outcome.ended) return ReadOutcome{Completion::done, 0};
  if (outcome.error != 0) return make_error(os_error_text(static_cast<int>(outcome.error)));
  if (outcome.bytes > 0) return ReadOutcome{Completion::done, outcome.bytes};
  if (outcome.timed_out) return ReadOutcome{Completion::timed_out, 0};
  return ReadOutcome{Completion::done, 0};
}

}  // namespace platform
