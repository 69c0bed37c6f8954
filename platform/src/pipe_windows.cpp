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

// Whether a failed call still moved good bytes: a read of a message-mode
// pipe whose message is longer than the read says "more data", and the
// rest of the message comes with the next read.
bool partly_done(DWORD error) { return error == ERROR_MORE_DATA; }

bool is_end(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF || error == ERROR_PIPE_NOT_CONNECTED;
}

IoOutcome finish(HANDLE handle, OVERLAPPED& overlapped, BOOL started, std::optional<DWORD> millis) {
  IoOutcome outcome;
  if (!started) {
    const DWORD error = ::GetLastError();
    if (is_end(error)) {
      outcome.ended = true;
      return outcome;
    }
    if (error != ERROR_IO_PENDING && !partly_done(error)) {
      outcome.error = error;
      return outcome;
    }
    if (error == ERROR_IO_PENDING && millis) {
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
    } else if (is_end(error)) {
      outcome.ended = true;
    } else if (!partly_done(error)) {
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
  const DWORD error = done ? 0 : ::GetLastError();
  if (done || partly_done(error)) {
    outcome.bytes = bytes;
  } else if (is_end(error)) {
    outcome.ended = true;
  } else {
    outcome.error = error;
  }
  return outcome;
}

// Where an operation on a file opened for overlapped I/O starts: such a file
// has no position that reads and writes move, so the position the handle
// holds (as a synchronous one would) is read here and moved on in
// end_at_position, and the next call, ours or another program's, goes on
// from there.
std::optional<ULONGLONG> position_of(HANDLE handle) {
  LARGE_INTEGER position{};
  if (!::SetFilePointerEx(handle, LARGE_INTEGER{}, &position, FILE_CURRENT)) return std::nullopt;
  return static_cast<ULONGLONG>(position.QuadPart);
}

void end_at_position(HANDLE handle, ULONGLONG start, DWORD bytes) {
  LARGE_INTEGER next{};
  next.QuadPart = static_cast<LONGLONG>(start + bytes);
  ::SetFilePointerEx(handle, next, nullptr, FILE_BEGIN);
}

// One overlapped call, `start` deciding it, waited for on `event`.
template <typename Start>
IoOutcome overlapped_call(HANDLE handle, IoKind kind, HANDLE event, std::optional<DWORD> millis, Start&& start) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  ULONGLONG position = 0;
  if (kind == IoKind::overlapped_file) {
    const auto at = position_of(handle);
    if (!at) {
      IoOutcome failed;
      failed.error = ::GetLastError();
      return failed;
    }
    position = *at;
    overlapped.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
    overlapped.OffsetHigh = static_cast<DWORD>(position >> 32);
  }
  const BOOL started = start(&overlapped);
  const IoOutcome outcome = finish(handle, overlapped, started, millis);
  if (kind == IoKind::overlapped_file && outcome.bytes > 0) end_at_position(handle, position, outcome.bytes);
  return outcome;
}

// Mode flags of a handle opened without FILE_FLAG_OVERLAPPED.
constexpr ULONG k_synchronous_io_alert = 0x10;
constexpr ULONG k_synchronous_io_nonalert = 0x20;

}  // namespace

IoKind io_kind(HANDLE handle) {
  IO_STATUS_BLOCK status{};
  FILE_MODE_INFORMATION mode{};
  // A handle whose mode cannot be read (no file object behind it) takes the
  // ordinary calls, which also serve an overlapped handle, only slower.
  if (!NT_SUCCESS(::NtQueryInformationFile(handle, &status, &mode, sizeof mode, FileModeInformation))) {
    return IoKind::in_place;
  }
  if ((mode.Mode & (k_synchronous_io_alert | k_synchronous_io_nonalert)) != 0) return IoKind::in_place;
  return ::GetFileType(handle) == FILE_TYPE_DISK ? IoKind::overlapped_file : IoKind::overlapped;
}

IoOutcome read_once(HANDLE handle, IoKind kind, HANDLE event, char* buffer, std::size_t size,
                    std::optional<DWORD> millis) {
  if (kind == IoKind::in_place) {
    DWORD bytes = 0;
    const BOOL done = ::ReadFile(handle, buffer, clamp(size), &bytes, nullptr);
    return finish_in_place(done, bytes);
  }
  return overlapped_call(handle, kind, event, millis, [&](OVERLAPPED* overlapped) {
    return ::ReadFile(handle, buffer, clamp(size), nullptr, overlapped);
  });
}

IoOutcome write_once(HANDLE handle, IoKind kind, HANDLE event, const char* bytes, std::size_t size,
                     std::optional<DWORD> millis) {
  if (kind == IoKind::in_place) {
    DWORD written = 0;
    const BOOL done = ::WriteFile(handle, bytes, clamp(size), &written, nullptr);
    return finish_in_place(done, written);
  }
  return overlapped_call(handle, kind, event, millis, [&](OVERLAPPED* overlapped) {
    return ::WriteFile(handle, bytes, clamp(size), nullptr, overlapped);
  });
}

IoOutcome read_once(HANDLE handle, char* buffer, std::size_t size, std::optional<DWORD> millis) {
  const IoKind kind = io_kind(handle);
  if (kind == IoKind::in_place) return read_once(handle, kind, nullptr, buffer, size, millis);
  Event event;
  return read_once(handle, kind, event.handle, buffer, size, millis);
}

IoOutcome write_once(HANDLE handle, const char* bytes, std::size_t size, std::optional<DWORD> millis) {
  const IoKind kind = io_kind(handle);
  if (kind == IoKind::in_place) return write_once(handle, kind, nullptr, bytes, size, millis);
  Event event;
  return write_once(handle, kind, event.handle, bytes, size, millis);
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

namespace {

// Writes every byte, each call of `write_once` writing some of them.
template <typename WriteOnce>
Result<Completion> write_all_with(std::string_view bytes, Deadline deadline, WriteOnce&& write_once) {
  while (!bytes.empty()) {
    const auto millis = detail::millis_until(deadline);
    if (millis && *millis == 0) return Completion::timed_out;
    const auto outcome = write_once(bytes, millis);
    if (outcome.ended) return make_error(os_error_text(ERROR_NO_DATA));
    if (outcome.error != 0) return make_error(os_error_text(static_cast<int>(outcome.error)));
    bytes.remove_prefix(outcome.bytes);
    if (outcome.timed_out && !bytes.empty()) return Completion::timed_out;
  }
  return Completion::done;
}

}  // namespace

Result<Completion> write_all_until(NativeHandle handle, std::string_view bytes, Deadline deadline) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle);
  return write_all_with(bytes, deadline, [&](std::string_view rest, std::optional<DWORD> millis) {
    return detail::write_once(h, rest.data(), rest.size(), millis);
  });
}

// The handle's kind is learnt once, and its writes share one event.
PipeWriter::PipeWriter(NativeHandle handle) : m_handle(handle) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle);
  const detail::IoKind kind = detail::io_kind(h);
  m_mode = static_cast<int>(kind);
  if (kind == detail::IoKind::in_place) return;
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    m_setup_error = last_os_error_text();
    return;
  }
  m_wait_object = FileHandle(reinterpret_cast<NativeHandle>(event));
}

Result<Completion> PipeWriter::write_all_until(std::string_view bytes, Deadline deadline) const {
  if (!m_setup_error.empty()) return make_error(m_setup_error);
  if (m_handle == k_invalid_handle) return make_error(os_error_text(ERROR_INVALID_HANDLE));
  const HANDLE h = reinterpret_cast<HANDLE>(m_handle);
  const auto kind = static_cast<detail::IoKind>(m_mode);
  const HANDLE event = reinterpret_cast<HANDLE>(m_wait_object.get());
  return write_all_with(bytes, deadline, [&](std::string_view rest, std::optional<DWORD> millis) {
    return detail::write_once(h, kind, event, rest.data(), rest.size(), millis);
  });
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
