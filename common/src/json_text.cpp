#include "tallowfen/json_text.h"

#include <fmt/format.h>

namespace tallowfen {
namespace {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// 1-based line and column of the byte at `offset` (0-based).
Position position_of(std::string_view text, std::size_t offset) {
  Position pos;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      pos.column = 0;
    } else {
      ++pos.column;
    }
  }
  ++pos.column;
  return pos;
}

// Finds the first bracket that opens level k_max_json_depth, outside strings.
// Returns its offset, or npos when the nesting stays below the limit.
std::size_t too_deep_at(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth >= k_max_json_depth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::string_view::npos;
}

// nlohmann's text is "[json.exception.parse_error.101] parse error at line 1,
// column 2: syntax error while parsing value - ..."; keep the description.
std::string describe(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (const auto bracket = what.find("] "); bracket != std::string_view::npos) what.remove_prefix(bracket + 2);
  if (what.starts_with("parse error")) {
    if (const auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  return std::string(what);
}

constexpr std::string_view k_byte_order_mark = "\xEF\xBB\xBF";

}  // namespace

Result<Json> parse_json(std::string_view text) {
  // The library skips a leading byte order mark, but U+FEFF is neither JSON
  // white space nor the start of a value: a line that begins with one is not
  // JSON.
  if (text.starts_with(k_byte_order_mark)) {
    return make_error("syntax error while parsing value - invalid literal; last read: '<U+FEFF>' at line 1 column 1");
  }
  if (const auto at = too_deep_at(text); at != std::string_view::npos) {
    const Position pos = position_of(text, at);
    return make_error(fmt::format("recursion limit exceeded at line {} column {}", pos.line, pos.column));
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    const std::size_t offset = e.byte == 0 ? 0 : e.byte - 1;
    const Position pos = position_of(text, offset);
    return make_error(fmt::format("{} at line {} column {}", describe(e), pos.line, pos.column));
  } catch (const nlohmann::json::exception& e) {
    return make_error(fmt::format("{} at line 1 column 1", describe(e)));
  }
}

std::string to_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_line(const Json& value) {
  std::string line = to_compact(value);
  line += '\n';
  return line;
}

std::string to_indented(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tallowfen
