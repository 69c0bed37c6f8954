#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/pipe_io.h"

namespace platform {

using tallowfen::make_error;

Result<PipeEnds> create_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return make_error(last_os_error_text());
  return PipeEnds{FileHandle(fds[0]), FileHandle(fds[1])};
}

Result<void> set_nonblocking(NativeHandle handle) {
  const int fd = static_cast<int>(handle);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return make_error(last_os_error_text());
  return {};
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
