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

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

tallowfen::Result<std::vector<std::filesystem::path>> list_directory(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // The library keeps errno here, which is the OS's own number on POSIX.
  if (ec) return tallowfen::make_error(os_error_text(ec.value()));
  // An entry that cannot be read ends the listing; what came before stays.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(dir / it->path().filename());
  }
  return entries;
}

}  // namespace platform
