#include "tallowfen/json_lines.h"

#include <utility>

#include "tallowfen/utf8.h"

namespace tallowfen {

Result<void> read_json_lines(LineReader& reader, const MessageHandler& on_message, const BadLineHandler& on_bad_line,
                             const LineObserver& on_line) {
  // One working buffer for every line of this loop.
  ParseScratch scratch;
  for (;;) {
    TALLOWFEN_TRY_ASSIGN(auto line, reader.next_line());
    if (!line) return {};
    if (on_line) on_line(*line);
    const std::string_view text = trim_unicode_whitespace(*line);
    if (text.empty()) continue;
    auto message = parse_json(text, scratch);
    if (!message) {
      on_bad_line(text, message.error());
      continue;
    }
    on_message(std::move(*message));
  }
}

}  // namespace tallowfen
