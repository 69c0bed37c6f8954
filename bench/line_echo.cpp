// The floor for a request/reply round trip over pipes: a child that writes
// back each line it reads, at once, with one write per line.

#include <unistd.h>

#include <cstring>
#include <string>

namespace {

bool write_whole(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  std::string pending;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) return 0;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      if (!write_whole(pending.data() + start, end + 1 - start)) return 1;
      start = end + 1;
    }
    pending.erase(0, start);
  }
}
