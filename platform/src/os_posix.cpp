#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "native_handle.h"
#include "platform/os.h"

namespace platform {

using tallowfen::make_error;

void detail::close_native_handle(NativeHandle handle) { ::close(static_cast<int>(handle)); }

NativeHandle stdin_handle() { return STDIN_FILENO; }
NativeHandle stdout_handle() { return STDOUT_FILENO; }
NativeHandle stderr_handle() { return STDERR_FILENO; }

// A handle may have been made non-blocking by write_all_until or
// read_some_until; the plain calls then wait for it to become ready.
namespace {
Result<void> wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  if (::poll(&p, 1, -1) < 0 && errno != EINTR) return make_error(last_os_error_text());
  return {};
}
}  // namespace

Result<std::size_t> read_some(NativeHandle handle, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      TALLOWFEN_TRY(wait_ready(static_cast<int>(handle), POLLIN));
      continue;
    }
    if (errno != EINTR) return make_error(last_os_error_text());
  }
}

Result<void> write_all(NativeHandle handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        TALLOWFEN_TRY(wait_ready(static_cast<int>(handle), POLLOUT));
        continue;
      }
      return make_error(last_os_error_text());
    }
    if (n == 0) return make_error("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
#else
  const char* text = ::strerror_r(code, buffer, sizeof buffer) == 0 ? buffer : "Unknown error";
#endif
  return fmt::format("{} (os error {})", text, code);
}

std::string last_os_error_text() { return os_error_text(errno); }

void prepare_process() { ::signal(SIGPIPE, SIG_IGN); }

// mallopt, getenv, setenv and unsetenv touch state of the whole process that
// the C library does not guard against other threads: these functions wrap
// them, and os.h says when each may be called.
// NOLINTBEGIN(concurrency-mt-unsafe)
void keep_freed_memory(std::size_t bytes) {
#if defined(__GLIBC__)
  // Blocks above the mmap threshold get mappings of their own, unmapped when
  // freed; below it they come from the heap, whose free top is returned only
  // beyond the trim threshold. glibc caps the mmap threshold at 32 MiB.
  constexpr std::size_t k_max_mmap_threshold = std::size_t{32} << 20;
  const auto threshold = static_cast<int>(std::min(bytes, k_max_mmap_threshold));
  ::mallopt(M_MMAP_THRESHOLD, threshold);
  ::mallopt(M_TRIM_THRESHOLD, 2 * threshold);
#else
  (void)bytes;
#endif
}

void keep_large_buffers_apart() {
#if defined(__GLIBC__)
  // A fixed threshold keeps blocks of 1 MiB and more in their own mappings;
  // glibc's sliding threshold would move them onto the heap. The trim
  // threshold keeps the heap from being given back and faulted in again on
  // every call.
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
#endif
}
// NOLINTEND(concurrency-mt-unsafe)

long current_process_id() { return static_cast<long>(::getpid()); }

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  // POSIX hands arguments over as bytes; they are taken as they are.
  return std::vector<std::string>(argv, argv + argc);
}

// The environment: see the note above keep_freed_memory.
// NOLINTBEGIN(concurrency-mt-unsafe)
std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<void> set_env(const char* name, std::string_view value) {
  if (::setenv(name, std::string(value).c_str(), 1) != 0) return make_error(last_os_error_text());
  return {};
}

Result<void> unset_env(const char* name) {
  if (::unsetenv(name) != 0) return make_error(last_os_error_text());
  return {};
}
// NOLINTEND(concurrency-mt-unsafe)

}  // namespace platform
