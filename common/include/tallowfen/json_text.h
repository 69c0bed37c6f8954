#pragma once
// The JSON written form shared by every link of the system: objects with
// members in ascending byte order of their keys (nlohmann::json keeps them in a
// std::map), compact text with the exact escapes, one message per line.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tallowfen/result.h"

namespace tallowfen {

using Json = nlohmann::json;

// Arrays and objects nested this deep or deeper make a text invalid.
inline constexpr int k_max_json_depth = 128;

// Working room for parse_json, owned by its caller: a loop that parses
// line after line keeps one, so a long line's buffer serves the next ones
// without a fresh allocation each time. Never shared between threads.
class ParseScratch {
 public:
  ParseScratch() = default;
  ParseScratch(const ParseScratch&) = delete;
  ParseScratch& operator=(const ParseScratch&) = delete;
  // The buffer for a text of `size` bytes and its padding.
  char* prepare(std::size_t size);
  // Called after each text: lets a very long line's buffer go.
  void trim();
  std::size_t capacity() const { return m_buffer.capacity(); }
  // Whether the last text parse_json read was valid UTF-8 throughout as far
  // as the parsing tells: the fast reader checks every string and refuses
  // every other byte that is not ASCII. Texts it leaves to the reference
  // reader are not vouched for.
  bool last_text_checked_utf8() const { return m_checked_utf8; }

 private:
  friend Result<Json> parse_json(std::string_view text, ParseScratch& scratch);
  std::vector<char> m_buffer;
  bool m_checked_utf8 = false;
};

// Parses one complete JSON value; only JSON white space may follow it. The
// error reads "{message} at line {L} column {C}".
Result<Json> parse_json(std::string_view text, ParseScratch& scratch);
// The same with working room of its own, for a single text.
Result<Json> parse_json(std::string_view text);

// The same rules read by the library's own character-at-a-time reader, which
// parse_json falls back to for every text its fast reader does not accept:
// the reference the fast reader is tested against.
Result<Json> parse_json_reference(std::string_view text);

// Compact text: no white space outside strings, sorted members, \b \t \n \f \r
// and \u00xx for other control characters, everything else as UTF-8.
// Integers within 64 bits as they are; doubles in their shortest form, with
// ".0" when the value is whole and an exponent such as 1e21 or 1e-7 outside
// 1e-4 <= |x| < 1e15.
std::string to_compact(const Json& value);

// Appends the compact text to `out`.
void append_compact(std::string& out, const Json& value);
// Appends `text` as a JSON string, quoted and escaped as append_compact
// writes a string value.
void append_string_value(std::string& out, std::string_view text);

// The compact text plus one line feed: one message on the wire.
std::string to_line(const Json& value);

// Two-space indented rendering with ": " between key and value, "{}" and "[]"
// for empty containers and no line feed at the end.
std::string to_indented(const Json& value);

}  // namespace tallowfen
