#include "tallowfen/json_lines.h"

#include <utility>

#include "tallowfen/utf8.h"

namespace tallowfen {

Result<void> read_json_lines(LineReader& reader, const MessageHandler& on_message, const BadLineHandler& on_bad_line,
                             const LineObserver& on_line) {
  // One working buffer for every line of this loop.
  ParseScratch scratch;
  for (;;) {
    TALLOWFEN_TRY_ASSIGN(const auto line, reader.next_raw_line());
    if (!line) return {};
    if (on_line) {
      if (!is_valid_utf8(*line)) return make_error(k_not_utf8_error);
      on_line(*line);
    }
    // Lines are held to UTF-8 as next_line holds them, mostly in the same
    // pass as the parsing: the white space trimmed off the ends was decoded,
    // and a value the fast reader read was UTF-8 throughout. Only the other
    // lines (bad JSON, or read by the reference reader, which stops at a
    // NUL byte) need a check of their own.
    const std::string_view text = trim_unicode_whitespace(*line);
    if (text.empty()) continue;
    auto message = parse_json(text, scratch);
    if (!scratch.last_text_checked_utf8() && !is_valid_utf8(*line)) return make_error(k_not_utf8_error);
    if (!message) {
      on_bad_line(text, message.error());
      continue;
    }
    on_message(std::move(*message));
  }
}

}  // namespace tallowfen
