#include "tallowfen/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

// The reader scans strings 16 bytes at a time where the target has SSE2
// (every x86-64 target, Windows included).
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tallowfen/utf8.h"

namespace tallowfen {
namespace {

// ---------------------------------------------------------------------------
// Reading. A text is first read by a fast reader that scans strings in bulk
// and builds the value directly. Whatever it does not accept is read again
// by nlohmann's own reader, which is the reference for every reading rule and
// produces the error text; the fast reader only has to agree with it on the
// texts it accepts.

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

Result<Json> parse_with_library(std::string_view text) {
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

// nlohmann's reader takes a NUL byte outside a string for the end of its
// input, whatever its input is, so "{} NUL garbage" would read as {}. A NUL
// is no JSON anywhere: it is read as an invalid character instead. A value
// that read fine ended right before its first NUL (a NUL anywhere earlier
// cuts the value short, which the reader reports itself), so the outcome is
// what the reader says of another invalid control character in that place,
// U+0001 standing in for the NUL: no raw U+0001 can come before it in a text
// that read fine.
Result<Json> refuse_nul_after_value(std::string_view text, std::size_t nul) {
  std::string copy(text);
  copy[nul] = '\x01';
  auto parsed = parse_with_library(copy);
  if (parsed) {
    const Position pos = position_of(text, nul);
    return make_error(
        fmt::format("syntax error while parsing value - invalid literal; last read: '<U+0000>'; "
                    "expected end of input at line {} column {}",
                    pos.line, pos.column));
  }
  std::string error = parsed.error();
  constexpr std::string_view k_stand_in = "<U+0001>";
  if (const auto at = error.rfind(k_stand_in); at != std::string::npos)
    error.replace(at, k_stand_in.size(), "<U+0000>");
  return make_error(std::move(error));
}

// The reference reader: nesting bound, then nlohmann's reader, whose error
// names the place.
Result<Json> parse_checked(std::string_view text) {
  if (const auto at = too_deep_at(text); at != std::string_view::npos) {
    const Position pos = position_of(text, at);
    return make_error(fmt::format("recursion limit exceeded at line {} column {}", pos.line, pos.column));
  }
  auto parsed = parse_with_library(text);
  if (!parsed) return parsed;
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) return refuse_nul_after_value(text, nul);
  return parsed;
}

// Builds a Json value from the fast reader's events, with nlohmann's rules:
// a later duplicate key replaces the earlier member; an integer literal that
// fits 64 bits is unsigned without a sign and signed with one ("-0" is the
// signed 0); every other number is a double. Returning false stops the
// reader, and the text goes to the reference reader.
class ValueBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ValueBuilder> {
 public:
  explicit ValueBuilder(Json& root) : m_root(root) { m_stack.reserve(16); }

  bool Null() { return put(Json(nullptr)) != nullptr; }
  bool Bool(bool b) { return put(Json(b)) != nullptr; }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    const char* end = str + length;
    const bool whole = std::memchr(str, '.', length) == nullptr && std::memchr(str, 'e', length) == nullptr &&
                       std::memchr(str, 'E', length) == nullptr;
    if (whole) {
      if (str[0] == '-') {
        std::int64_t value = 0;
        if (const auto r = std::from_chars(str, end, value); r.ec == std::errc() && r.ptr == end) {
          return put(Json(value)) != nullptr;
        }
      } else {
        std::uint64_t value = 0;
        if (const auto r = std::from_chars(str, end, value); r.ec == std::errc() && r.ptr == end) {
          return put(Json(value)) != nullptr;
        }
      }
    }
    double value = 0;
    const auto r = std::from_chars(str, end, value);
    // Out of range (overflow and total underflow alike) is left to the
    // reference reader, which tells the two apart.
    if (r.ec != std::errc() || r.ptr != end) return false;
    return put(Json(value)) != nullptr;
  }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    if (!plain_unicode(str, length)) return false;
    return put(Json(std::string(str, length))) != nullptr;
  }
  bool StartObject() { return open(Json::value_t::object); }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    if (!plain_unicode(str, length)) return false;
    m_key.assign(str, length);
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    m_stack.pop_back();
    return true;
  }
  bool StartArray() { return open(Json::value_t::array); }
  bool EndArray(rapidjson::SizeType) {
    m_stack.pop_back();
    return true;
  }

 private:
  // Outside strings the reader refuses every byte that is not ASCII, so
  // checking the strings checks the whole text; this also catches the bytes
  // ED B0..BF xx that the reader makes of a lone low surrogate escape. A
  // decoded control character is fine here: the raw ones the reader would
  // let through were refused before it ran (has_raw_late_controls).
  static bool plain_unicode(const char* str, std::size_t length) {
    const std::string_view text(str, length);
    std::size_t i = 0;
    while (i < length) {
#if defined(__SSE2__)
      // ASCII, 64 and then 16 bytes at a time: bytes from 0x80 on have
      // their top bit set.
      if (length - i >= 64) {
        const auto* p = reinterpret_cast<const __m128i*>(str + i);
        const __m128i high = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                                          _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
        if (_mm_movemask_epi8(high) == 0) {
          i += 64;
          continue;
        }
      }
      if (length - i >= 16 && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(str + i))) == 0) {
        i += 16;
        continue;
      }
#else
      if (length - i >= 8) {
        constexpr std::uint64_t k_highs = 0x8080808080808080ULL;
        std::uint64_t w = 0;
        std::memcpy(&w, str + i, sizeof w);
        if ((w & k_highs) == 0) {
          i += 8;
          continue;
        }
      }
#endif
      if (static_cast<unsigned char>(str[i]) < 0x80) {
        ++i;
        continue;
      }
      const std::size_t sequence = utf8_sequence_length(text, i);
      if (sequence == 0) return false;
      i += sequence;
    }
    return true;
  }

  Json* put(Json&& value) {
    if (m_stack.empty()) {
      m_root = std::move(value);
      return &m_root;
    }
    Json& parent = *m_stack.back();
    if (parent.is_array()) {
      auto& array = parent.get_ref<Json::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    auto& object = parent.get_ref<Json::object_t&>();
    return &object.insert_or_assign(std::move(m_key), std::move(value)).first->second;
  }

  bool open(Json::value_t type) {
    if (static_cast<int>(m_stack.size()) + 1 >= k_max_json_depth) return false;
    Json* made = put(Json(type));
    m_stack.push_back(made);
    return true;
  }

  Json& m_root;
  std::vector<Json*> m_stack;
  std::string m_key;
};

// True when `text` holds a raw byte 0x1A-0x1F. The fast reader's 16-byte
// string scan lets these through (it stops only at bytes up to 0x19), and raw
// they are no JSON anywhere: such a text goes to the reference reader, which
// names the error. Without them, a control character in a decoded string
// came from an escape such as \u001b (terminal colours), and the fast reader
// keeps the text.
bool has_raw_late_controls(std::string_view text) {
  const char* p = text.data();
  std::size_t i = 0;
#if defined(__SSE2__)
  // 0x1A-0x1F become 0-5; every other byte becomes 6 or more.
  const __m128i base = _mm_set1_epi8(0x1A);
  const __m128i top = _mm_set1_epi8(5);
  for (; text.size() - i >= 16; i += 16) {
    const __m128i shifted = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), base);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(shifted, top), shifted)) != 0) return true;
  }
#endif
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x1A && c <= 0x1F) return true;
  }
  return false;
}

// The fast reader works in place on a copy ended by a NUL and followed by 16
// spare bytes, so its 16-byte loads never leave the buffer.
constexpr std::size_t k_scan_padding = 16;
// A reading loop keeps a buffer up to this size between texts: a few MiB
// spare the page faults of a fresh allocation on every long reply.
constexpr std::size_t k_kept_buffer = std::size_t{4} << 20;

std::optional<Json> parse_fast(std::string_view text, ParseScratch& scratch) {
  if (text.empty() || text.size() > std::numeric_limits<std::uint32_t>::max() / 2) return std::nullopt;
  if (has_raw_late_controls(text)) return std::nullopt;

  char* buffer = scratch.prepare(text.size());
  std::memcpy(buffer, text.data(), text.size());
  std::memset(buffer + text.size(), 0, 1 + k_scan_padding);

  Json root;
  ValueBuilder builder(root);
  rapidjson::InsituStringStream stream(buffer);
  rapidjson::Reader reader;
  constexpr unsigned k_flags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
  const bool failed = reader.Parse<k_flags>(stream, builder).IsError();
  // The in-place reader takes a NUL byte for the end of the text, and a NUL
  // is never valid JSON: a value that ends before the text's own end came
  // from a text with a NUL in it.
  const bool whole = stream.Tell() == text.size();
  scratch.trim();
  if (failed || !whole) return std::nullopt;
  return root;
}

// ---------------------------------------------------------------------------
// Writing. Runs of characters that need no escape are copied whole; numbers
// come from std::to_chars.

bool byte_needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\r':
      out.append("\\r");
      return;
    default: {
      constexpr char k_hex[] = "0123456789abcdef";
      const char escaped[6] = {'\\', 'u', '0', '0', k_hex[c >> 4], k_hex[c & 0xF]};
      out.append(escaped, sizeof escaped);
    }
  }
}

// The first byte at or after `p` that is below 0x20, a double quote, a
// backslash or not ASCII; `end` when there is none.
const char* next_special(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed: bytes from 0x80 on count as negative, so below 0x20 too.
    const __m128i special = _mm_or_si128(_mm_cmplt_epi8(block, space),
                                         _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)));
    if (const int mask = _mm_movemask_epi8(special); mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#else
  constexpr std::uint64_t k_ones = 0x0101010101010101ULL;
  constexpr std::uint64_t k_highs = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, sizeof w);
    const std::uint64_t quote = w ^ (k_ones * '"');
    const std::uint64_t backslash = w ^ (k_ones * '\\');
    const std::uint64_t special = ((w - k_ones * 0x20) & ~w & k_highs) | ((quote - k_ones) & ~quote & k_highs) |
                                  ((backslash - k_ones) & ~backslash & k_highs) | (w & k_highs);
    if (special != 0) break;
    p += 8;
  }
#endif
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80 || byte_needs_escape(c)) return p;
    ++p;
  }
  return end;
}

void append_string(std::string& out, std::string_view s) {
  const std::size_t start_size = out.size();
  // Room for the string unescaped and what usually follows it, growing
  // geometrically: a long string is then copied once.
  if (const std::size_t needed = out.size() + s.size() + 64; out.capacity() < needed) out.reserve(needed);
  out.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;
  while ((p = next_special(p, end)) != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence_length(s, static_cast<std::size_t>(p - s.data()));
      if (length == 0) {
        // Invalid bytes are replaced the way the library's own writer does it.
        out.resize(start_size);
        out.append(Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace));
        return;
      }
      p += length;
      continue;
    }
    out.append(run, static_cast<std::size_t>(p - run));
    append_escape(out, c);
    run = ++p;
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

template <typename Int>
void append_integer(std::string& out, Int value) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(r.ptr - digits));
}

// The decimal point stands inside or right after the digits while it is at
// most this many places from the first digit; further out the exponent form
// is used. Whole values keep ".0", so a double never reads as an integer.
constexpr int k_max_point_place = std::numeric_limits<double>::digits10;
// From this many places before the first digit on, the exponent form is used.
constexpr int k_min_point_place = -4;

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  if (value == 0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  // The shortest digits that read back as the same double, as d.ddde±x.
  char sci[40];
  const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view text(sci, static_cast<std::size_t>(r.ptr - sci));
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  char digits[24];
  int count = 0;
  for (const char c : text.substr(0, e)) {
    if (c != '.') digits[count++] = c;
  }
  // value = 0.digits * 10^point
  const int point = exponent + 1;
  const auto all = std::string_view(digits, static_cast<std::size_t>(count));
  if (count <= point && point <= k_max_point_place) {
    out.append(all);
    out.append(static_cast<std::size_t>(point - count), '0');
    out.append(".0");
  } else if (0 < point && point <= k_max_point_place) {
    out.append(all.substr(0, static_cast<std::size_t>(point)));
    out.push_back('.');
    out.append(all.substr(static_cast<std::size_t>(point)));
  } else if (k_min_point_place < point && point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(all);
  } else {
    out.push_back(all.front());
    if (count > 1) {
      out.push_back('.');
      out.append(all.substr(1));
    }
    out.push_back('e');
    append_integer(out, point - 1);
  }
}

class Writer {
 public:
  // `indent` < 0: compact; otherwise that many spaces per level.
  Writer(std::string& out, int indent) : m_out(out), m_indent(indent) {}

  void write(const Json& value, int level) {
    switch (value.type()) {
      case Json::value_t::object:
        write_object(value.get_ref<const Json::object_t&>(), level);
        return;
      case Json::value_t::array:
        write_array(value.get_ref<const Json::array_t&>(), level);
        return;
      case Json::value_t::string:
        append_string(m_out, value.get_ref<const std::string&>());
        return;
      case Json::value_t::boolean:
        m_out.append(value.get<bool>() ? "true" : "false");
        return;
      case Json::value_t::number_integer:
        append_integer(m_out, value.get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        append_integer(m_out, value.get<std::uint64_t>());
        return;
      case Json::value_t::number_float:
        append_double(m_out, value.get<double>());
        return;
      case Json::value_t::null:
        m_out.append("null");
        return;
      default:
        // Binary and discarded values never come from our reader.
        m_out.append(value.dump(m_indent, ' ', false, Json::error_handler_t::replace));
        return;
    }
  }

 private:
  void new_line(int level) {
    if (m_indent < 0) return;
    m_out.push_back('\n');
    m_out.append(static_cast<std::size_t>(level) * static_cast<std::size_t>(m_indent), ' ');
  }

  void write_object(const Json::object_t& object, int level) {
    if (object.empty()) {
      m_out.append("{}");
      return;
    }
    m_out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : object) {
      if (!first) m_out.push_back(',');
      first = false;
      new_line(level + 1);
      append_string(m_out, key);
      m_out.append(m_indent < 0 ? ":" : ": ");
      write(member, level + 1);
    }
    new_line(level);
    m_out.push_back('}');
  }

  void write_array(const Json::array_t& array, int level) {
    if (array.empty()) {
      m_out.append("[]");
      return;
    }
    m_out.push_back('[');
    bool first = true;
    for (const auto& element : array) {
      if (!first) m_out.push_back(',');
      first = false;
      new_line(level + 1);
      write(element, level + 1);
    }
    new_line(level);
    m_out.push_back(']');
  }

  std::string& m_out;
  int m_indent;
};

}  // namespace

char* ParseScratch::prepare(std::size_t size) {
  m_buffer.resize(size + 1 + k_scan_padding);
  return m_buffer.data();
}

void ParseScratch::trim() {
  // A very long line's buffer is not kept for the rest of the loop.
  if (m_buffer.capacity() > k_kept_buffer) std::vector<char>().swap(m_buffer);
}

Result<Json> parse_json(std::string_view text, ParseScratch& scratch) {
  // The library skips a leading byte order mark, but U+FEFF is neither JSON
  // white space nor the start of a value: a line that begins with one is not
  // JSON.
  scratch.m_checked_utf8 = false;
  if (text.starts_with(k_byte_order_mark)) {
    return make_error("syntax error while parsing value - invalid literal; last read: '<U+FEFF>' at line 1 column 1");
  }
  if (auto fast = parse_fast(text, scratch)) {
    scratch.m_checked_utf8 = true;
    return std::move(*fast);
  }
  return parse_checked(text);
}

Result<Json> parse_json(std::string_view text) {
  ParseScratch scratch;
  return parse_json(text, scratch);
}

Result<Json> parse_json_reference(std::string_view text) {
  if (text.starts_with(k_byte_order_mark)) return parse_json(text);
  return parse_checked(text);
}

void append_compact(std::string& out, const Json& value) { Writer(out, -1).write(value, 0); }

void append_string_value(std::string& out, std::string_view text) { append_string(out, text); }

std::string to_compact(const Json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

std::string to_line(const Json& value) {
  std::string line;
  append_compact(line, value);
  line.push_back('\n');
  return line;
}

std::string to_indented(const Json& value) {
  std::string out;
  Writer(out, 2).write(value, 0);
  return out;
}

}  // namespace tallowfen
