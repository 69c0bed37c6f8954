#include "platform/command_line.h"

#include <fmt/format.h>

namespace platform {

void append_quoted_argument(std::string& line, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; others
    // stand for themselves.
    line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

void append_batch_argument(std::string& line, std::string_view arg) {
  // The text holds no quote (check_batch_text), so only the backslashes
  // that end it stand before a quote: the closing one.
  std::size_t trailing = 0;
  while (trailing < arg.size() && arg[arg.size() - 1 - trailing] == '\\') ++trailing;
  line += '"';
  line += arg;
  line.append(trailing, '\\');
  line += '"';
}

tallowfen::Result<void> check_batch_text(std::string_view text, std::string_view what) {
  if (text.find_first_of(std::string_view("%\"\r\n\0", 5)) != std::string_view::npos) {
    return tallowfen::make_error(
        fmt::format("cannot pass {} '{}' to a batch file: it holds %, \", CR or LF", what, text));
  }
  return {};
}

}  // namespace platform
