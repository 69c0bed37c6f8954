#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/pipe_io.h"

namespace platform {

using tallowfen::make_error;

namespace {

// Both calls wait in poll, so the descriptor must not block in read or
// write; the flag stays on this end only (the child's end is another open
// file description).
Result<void> ensure_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return make_error(last_os_error_text());
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return make_error(last_os_error_text());
  }
  return {};
}

// Milliseconds for poll until `deadline`: -1 for none, 0 once passed.
int poll_timeout(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1'000'000));
}

}  // namespace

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

Result<PipePair> make_pipe() {
  int fds[2];
#if defined(__linux__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return make_error(last_os_error_text());
#else
  // Without pipe2 a child started by another thread in between could
  // inherit these ends; our programs start children from one thread.
  if (::pipe(fds) != 0) return make_error(last_os_error_text());
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  return PipePair{FileHandle(fds[0]), FileHandle(fds[1])};
}

namespace {

// write_all_until on a descriptor already made non-blocking.
Result<Completion> write_nonblocking_until(int fd, std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return make_error("failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return make_error(last_os_error_text());
    const int timeout = poll_timeout(deadline);
    if (timeout == 0) return Completion::timed_out;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeout) < 0 && errno != EINTR) return make_error(last_os_error_text());
  }
  return Completion::done;
}

}  // namespace

Result<Completion> write_all_until(NativeHandle handle, std::string_view bytes, Deadline deadline) {
  const int fd = static_cast<int>(handle);
  TALLOWFEN_TRY(ensure_nonblocking(fd));
  return write_nonblocking_until(fd, bytes, deadline);
}

PipeWriter::PipeWriter(NativeHandle handle) : m_handle(handle) {
  if (auto ready = ensure_nonblocking(static_cast<int>(handle)); !ready) m_setup_error = ready.error();
}

Result<Completion> PipeWriter::write_all_until(std::string_view bytes, Deadline deadline) const {
  if (!m_setup_error.empty()) return make_error(m_setup_error);
  return write_nonblocking_until(static_cast<int>(m_handle), bytes, deadline);
}

Result<ReadOutcome> read_some_until(NativeHandle handle, char* buffer, std::size_t size, Deadline deadline) {
  const int fd = static_cast<int>(handle);
  TALLOWFEN_TRY(ensure_nonblocking(fd));
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return ReadOutcome{Completion::done, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return make_error(last_os_error_text());
    const int timeout = poll_timeout(deadline);
    if (timeout == 0) return ReadOutcome{Completion::timed_out, 0};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout) < 0 && errno != EINTR) return make_error(last_os_error_text());
  }
}

}  // namespace platform
