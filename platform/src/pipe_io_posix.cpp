#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/pipe_io.h"

namespace platform {

using tallowfen::make_error;

Result<void> set_nonblocking(NativeHandle handle) {
  const int fd = static_cast<int>(handle);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return make_error(last_os_error_text());
  return {};
}

void enlarge_pipe(NativeHandle handle, std::size_t bytes) {
#if defined(F_SETPIPE_SZ)
  const int fd = static_cast<int>(handle);
  const int current = ::fcntl(fd, F_GETPIPE_SZ);
  if (current < 0 || static_cast<std::size_t>(current) >= bytes) return;
  (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
#else
  (void)handle;
  (void)bytes;
#endif
}

Result<bool> write_all_until(NativeHandle handle, std::string_view bytes, Deadline deadline) {
  const int fd = static_cast<int>(handle);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return make_error("failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return make_error(last_os_error_text());
    int timeout = -1;
    if (deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(std::min<long long>(left, 1'000'000));
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeout) < 0 && errno != EINTR) return make_error(last_os_error_text());
  }
  return true;
}

}  // namespace platform
