#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/format.h>

#include "platform/os.h"

namespace platform {

using tallowfen::make_error;

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    m_handle = other.release();
  }
  return *this;
}

void FileHandle::close() {
  if (m_handle != k_invalid_handle) {
    ::close(static_cast<int>(m_handle));
    m_handle = k_invalid_handle;
  }
}

NativeHandle stdin_handle() { return STDIN_FILENO; }
NativeHandle stdout_handle() { return STDOUT_FILENO; }
NativeHandle stderr_handle() { return STDERR_FILENO; }

Result<std::size_t> read_some(NativeHandle handle, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return make_error(last_os_error_text());
  }
}

Result<void> write_all(NativeHandle handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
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

void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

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

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error(os_error_text(ec.value()));
  return path;
}

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace platform
