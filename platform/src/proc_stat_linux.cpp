#include "proc_stat_linux.h"

#include <array>
#include <charconv>

#include <fcntl.h>
#include <unistd.h>

namespace platform::detail {

std::optional<std::string> read_proc_stat_text(long id) {
  const std::string path = "/proc/" + std::to_string(id) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 1024> buffer{};
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  const auto paren = text.rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= text.size()) return std::nullopt;
  ProcStat stat;
  stat.state = text[paren + 2];
  // ") S PARENT GROUP SESSION ..." with the start time as the 20th field
  // after the name; a field that is not a whole number ends the reading.
  std::size_t at = paren + 3;
  for (int field = 1; field <= 19; ++field) {
    const auto begin = text.find_first_not_of(' ', at);
    if (begin == std::string_view::npos) break;
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data() + begin, text.data() + text.size(), value);
    if (error != std::errc() || (end != text.data() + text.size() && *end != ' ' && *end != '\n')) break;
    if (field == 1) stat.parent = static_cast<long>(value);
    if (field == 2) stat.group = static_cast<long>(value);
    if (field == 3) stat.session = static_cast<long>(value);
    if (field == 19) stat.start_time = value;
    at = static_cast<std::size_t>(end - text.data());
  }
  return stat;
}

}  // namespace platform::detail
