#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "platform/file.h"
#include "platform/os.h"

namespace platform {

tallowfen::Result<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tallowfen::make_error(last_os_error_text());
  FileHandle owner(fd);
  std::string text;
  char buffer[65536];
  for (;;) {
    TALLOWFEN_TRY_ASSIGN(const std::size_t n, read_some(owner.get(), buffer, sizeof buffer));
    if (n == 0) break;
    text.append(buffer, n);
  }
  return text;
}

}  // namespace platform
