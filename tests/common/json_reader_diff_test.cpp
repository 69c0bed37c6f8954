// The fast JSON reader against the library's own reader: for every text both
// accept or both refuse, accepted texts give the same value down to the kind
// of each number, and refused ones the same error text. The writer against
// the library's own writer, whose form it keeps apart from the exponent.

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tallowfen/json_text.h"
#include "testing/helpers.h"

namespace {

using tallowfen::Json;
using tallowfen::parse_json;
using tallowfen::parse_json_reference;
using test_support::repeat;

// Equal values of the same kinds: 1, 1u and 1.0 differ, and so do 0.0 and -0.0.
::testing::AssertionResult same_value(const Json& a, const Json& b, const std::string& where = "$") {
  if (a.type() != b.type()) {
    return ::testing::AssertionFailure() << where << ": kinds differ: " << a.type_name() << " vs " << b.type_name()
                                         << " (" << a.dump() << " vs " << b.dump() << ")";
  }
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return ::testing::AssertionFailure() << where << ": member counts differ";
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key()) return ::testing::AssertionFailure() << where << ": keys differ";
        if (auto r = same_value(*ia, *ib, where + "." + ia.key()); !r) return r;
      }
      return ::testing::AssertionSuccess();
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return ::testing::AssertionFailure() << where << ": lengths differ";
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (auto r = same_value(a[i], b[i], where + "[" + std::to_string(i) + "]"); !r) return r;
      }
      return ::testing::AssertionSuccess();
    }
    case Json::value_t::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      if (std::memcmp(&x, &y, sizeof x) != 0) {
        return ::testing::AssertionFailure() << where << ": doubles differ: " << a.dump() << " vs " << b.dump();
      }
      return ::testing::AssertionSuccess();
    }
    default:
      if (a != b) return ::testing::AssertionFailure() << where << ": " << a.dump() << " vs " << b.dump();
      return ::testing::AssertionSuccess();
  }
}

::testing::AssertionResult reads_alike(const std::string& text) {
  const auto fast = parse_json(text);
  const auto reference = parse_json_reference(text);
  if (fast.ok() != reference.ok()) {
    return ::testing::AssertionFailure() << "fast reader " << (fast.ok() ? "accepts" : "refuses")
                                         << " what the library " << (reference.ok() ? "accepts" : "refuses") << ": "
                                         << (fast.ok() ? reference.error() : fast.error());
  }
  if (!fast.ok()) {
    if (fast.error() != reference.error()) {
      return ::testing::AssertionFailure() << "errors differ: " << fast.error() << " vs " << reference.error();
    }
    return ::testing::AssertionSuccess();
  }
  return same_value(*fast, *reference);
}

struct TextCase {
  const char* description;
  std::string text;
};

TEST(JsonReaderDiff, TableOfTexts) {
  const std::vector<TextCase> cases = {
      {"object with every kind", R"({"a":1,"b":-2,"c":1.5,"d":"x","e":true,"f":false,"g":null,"h":[],"i":{}})"},
      {"duplicate key, later wins", R"({"a":1,"a":2})"},
      {"duplicate key replacing a container", R"({"a":{"b":[1,2]},"a":"x"})"},
      {"duplicate key with a container replacing a scalar", R"({"a":1,"a":{"b":[1,2]}})"},
      {"minus zero is the integer zero", "-0"},
      {"minus zero with fraction", "-0.0"},
      {"largest unsigned 64-bit", "18446744073709551615"},
      {"one above unsigned 64-bit", "18446744073709551616"},
      {"smallest signed 64-bit", "-9223372036854775808"},
      {"one below signed 64-bit", "-9223372036854775809"},
      {"positive integer within signed range stays unsigned", "[5, 9223372036854775807]"},
      {"exponent with plus sign", "1E+2"},
      {"many digits", "3.14159265358979323846264338327950288419716939937510"},
      {"subnormal", "4.9406564584124654e-324"},
      {"underflow to zero", "1e-400"},
      {"overflow", "1e400"},
      {"huge exponent on zero", "0e400"},
      {"leading zero", "01"},
      {"fraction without digits", "1."},
      {"exponent without digits", "1e"},
      {"plus sign", "+1"},
      {"escapes", R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00")"},
      {"escaped NUL", R"("a\u0000b")"},
      {"lone high surrogate", R"("\ud800")"},
      {"lone low surrogate", R"("\udc00")"},
      {"low surrogate first", R"("\udc00\ud800")"},
      {"high surrogate then a letter escape", R"("\ud800\u0041")"},
      {"lone low surrogate as a key", R"({"\udfff":1})"},
      {"surrogate encoded raw in UTF-8", "\"\xED\xA0\x80\""},
      {"Hangul syllable that starts with ED", "\"\xED\x9F\xBF\""},
      {"invalid UTF-8", "\"\xC0\xAF\""},
      {"truncated UTF-8", "\"\xE2\x82\""},
      {"raw control character", "\"a\x01\""},
      {"raw DEL", "\"a\x7F\""},
      {"raw NUL in a string", std::string("\"a\0b\"", 5)},
      {"NUL after a value", std::string("1\0", 2)},
      {"NUL alone", std::string(1, '\0')},
      {"invalid escape", R"("\x")"},
      {"short unicode escape", R"("\u12")"},
      {"unterminated string", R"("abc)"},
      {"white space around", " \t\r\n[ 1 , 2 ]\n "},
      {"vertical tab is not white space", "\v1"},
      {"empty", ""},
      {"white space only", "   "},
      {"trailing comma", "[1,]"},
      {"two values", "1 2"},
      {"literal prefix", "nul"},
      {"capital literal", "True"},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "1"},
      {"127 levels", repeat("[", 127) + repeat("]", 127)},
      {"128 levels", repeat("[", 128) + repeat("]", 128)},
      {"128 levels of objects", repeat("{\"a\":", 127) + "{}" + repeat("}", 127)},
      {"128 levels, unbalanced", repeat("[", 128)},
      {"long string with escapes at every offset", "\"" + repeat("abcdefg\\n\\\"\\\\\\u001f\xC3\xA9", 40) + "\""},
      {"string of 100000 bytes", "\"" + std::string(100000, 'x') + "\""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    EXPECT_TRUE(reads_alike(row.text));
  }
}

// Every raw control byte and DEL at every offset from 0 to 40 of a string and
// of a key, alone and right after an escape, with and without more text
// before the closing quote. Strings are scanned 16 bytes at a time, so the
// offsets cross the first block edges at every alignment.
TEST(JsonReaderDiff, RawControlBytesAtEveryOffsetOfStringsAndKeys) {
  std::vector<char> bytes;
  for (int b = 0x00; b <= 0x1F; ++b) bytes.push_back(static_cast<char>(b));
  bytes.push_back('\x7F');
  const std::vector<std::string> escapes = {"", "\\n", "\\\"", "\\u00e9", "\\u001f"};
  const std::vector<std::string> tails = {"", "0123456789abcdefghij"};
  int accepted = 0;
  int refused = 0;
  for (const char byte : bytes) {
    for (std::size_t offset = 0; offset <= 40; ++offset) {
      for (const auto& escape : escapes) {
        // The escape, when there is one, ends right before the byte, which
        // stands at `offset` of the string's text.
        if (escape.size() > offset) continue;
        for (const auto& tail : tails) {
          const std::string inner = std::string(offset - escape.size(), 'a') + escape + byte + tail;
          const std::vector<std::string> texts = {"\"" + inner + "\"", "{\"" + inner + "\":1}",
                                                  "[1,{\"k\":\"" + inner + "\"}]"};
          for (const auto& text : texts) {
            SCOPED_TRACE(testing::Message() << "byte " << static_cast<int>(static_cast<unsigned char>(byte))
                                            << " at offset " << offset << " after '" << escape << "' in " << text);
            EXPECT_TRUE(reads_alike(text));
            (parse_json_reference(text).ok() ? accepted : refused) += 1;
          }
        }
      }
    }
  }
  // DEL is a plain character; each of the 32 bytes below 0x20 must be escaped.
  EXPECT_GT(accepted, 0);
  EXPECT_EQ(refused, 32 * accepted);
}

// Texts from a small grammar that favours the edges, half of them then
// damaged by one random edit.
class TextGenerator {
 public:
  explicit TextGenerator(std::uint32_t seed) : m_random(seed) {}

  std::string text() {
    std::string out;
    space(out);
    value(out, 0);
    space(out);
    if (chance(2)) damage(out);
    return out;
  }

 private:
  bool chance(int one_in) { return pick(one_in) == 0; }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_random); }

  void space(std::string& out) {
    static const char* const k_spaces[] = {"", "", "", " ", "\n", "\t", "\r\n", "  "};
    out += k_spaces[pick(8)];
  }

  void number(std::string& out) {
    static const char* const k_numbers[] = {"0",
                                            "-0",
                                            "1",
                                            "-1",
                                            "0.5",
                                            "-0.0",
                                            "1e2",
                                            "1E-2",
                                            "1e+2",
                                            "123456789",
                                            "18446744073709551615",
                                            "18446744073709551616",
                                            "-9223372036854775808",
                                            "-9223372036854775809",
                                            "9223372036854775807",
                                            "9223372036854775808",
                                            "1.7976931348623157e308",
                                            "2.2250738585072014e-308",
                                            "5e-324",
                                            "1e-7",
                                            "1e21",
                                            "0.1000000000000000055511151231257827",
                                            "123.456e-78",
                                            "99999999999999999999999",
                                            "4.35",
                                            "1e15",
                                            "100000000000000000000000000000e-10",
                                            "-1.5e-300",
                                            "0.000001",
                                            "7e22"};
    if (chance(3)) {
      // A random integer or decimal of a random length.
      if (chance(2)) out += '-';
      const int digits = 1 + pick(22);
      out += static_cast<char>('1' + pick(9));
      for (int i = 1; i < digits; ++i) out += static_cast<char>('0' + pick(10));
      if (chance(3)) {
        out += '.';
        for (int i = pick(18) + 1; i > 0; --i) out += static_cast<char>('0' + pick(10));
      }
      if (chance(3)) out += "e" + std::to_string(pick(700) - 350);
      return;
    }
    out += k_numbers[pick(static_cast<int>(std::size(k_numbers)))];
  }

  void string(std::string& out) {
    static const char* const k_pieces[] = {"a",
                                           "key",
                                           "hello world",
                                           "\\\"",
                                           "\\\\",
                                           "\\/",
                                           "\\n",
                                           "\\t",
                                           "\\b",
                                           "\\f",
                                           "\\r",
                                           "\\u0000",
                                           "\\u001F",
                                           "\\u00e9",
                                           "\\u20AC",
                                           "\\ud83d\\ude00",
                                           "\\ud800",
                                           "\\udc00",
                                           "\xC3\xA9",
                                           "\xE2\x82\xAC",
                                           "\xF0\x9F\x98\x80",
                                           "\xED\x9F\xBF",
                                           "{[,:]}",
                                           "        ",
                                           "0123456789abcdef",
                                           "\x7F"};
    out += '"';
    const int pieces = pick(4) == 0 ? 40 : pick(6);
    for (int i = 0; i < pieces; ++i) out += k_pieces[pick(static_cast<int>(std::size(k_pieces)))];
    out += '"';
  }

  void value(std::string& out, int depth) {
    const int kind = depth > 130 ? 4 + pick(4) : (depth > 6 && !chance(12) ? 4 + pick(4) : pick(8));
    switch (kind) {
      case 0:
      case 1: {
        out += '[';
        const int n = depth > 6 ? 1 : pick(5);
        for (int i = 0; i < n; ++i) {
          if (i > 0) out += ',';
          space(out);
          value(out, depth + 1);
          space(out);
        }
        out += ']';
        return;
      }
      case 2:
      case 3: {
        out += '{';
        const int n = depth > 6 ? 1 : pick(5);
        for (int i = 0; i < n; ++i) {
          if (i > 0) out += ',';
          space(out);
          // Few distinct keys, so duplicates are common.
          if (chance(2)) {
            out += "\"k" + std::to_string(pick(3)) + "\"";
          } else {
            string(out);
          }
          space(out);
          out += ':';
          space(out);
          value(out, depth + 1);
        }
        out += '}';
        return;
      }
      case 4:
      case 5:
        number(out);
        return;
      case 6:
        string(out);
        return;
      default: {
        static const char* const k_literals[] = {"true", "false", "null"};
        out += k_literals[pick(3)];
        return;
      }
    }
  }

  void damage(std::string& out) {
    static const char k_bytes[] = {'"',    '\\',   '[',    ']',    '{',    '}',    ',',  ':',    '-',
                                   '.',    'e',    '0',    '1',    ' ',    '\n',   '\0', '\x01', '\x7F',
                                   '\x80', '\xBF', '\xC0', '\xED', '\xEF', '\xFF', 'u'};
    if (out.empty()) return;
    const auto at = static_cast<std::size_t>(pick(static_cast<int>(out.size())));
    const char byte = k_bytes[pick(static_cast<int>(sizeof k_bytes))];
    switch (pick(4)) {
      case 0:
        out[at] = byte;
        break;
      case 1:
        out.insert(at, 1, byte);
        break;
      case 2:
        out.erase(at, 1);
        break;
      default:
        out.resize(at);
        break;
    }
  }

  std::mt19937 m_random;
};

TEST(JsonReaderDiff, GeneratedTexts) {
  TextGenerator generator(20261217);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = generator.text();
    const bool alike = reads_alike(text);
    EXPECT_TRUE(alike) << "text: " << text;
    if (!alike) break;
    if (parse_json_reference(text).ok()) ++accepted;
  }
  // The generator must exercise both outcomes, not only one of them.
  EXPECT_GT(accepted, 2000);
  EXPECT_LT(accepted, 19000);
}

TEST(JsonReaderDiff, DeepNestingAtEveryLimitEdge) {
  for (int depth = 120; depth <= 136; ++depth) {
    SCOPED_TRACE(depth);
    EXPECT_TRUE(reads_alike(repeat("[", depth) + repeat("]", depth)));
    EXPECT_TRUE(reads_alike(repeat("{\"a\":[", depth / 2) + "1" + repeat("]}", depth / 2)));
  }
}

// The writer keeps the library's form apart from the exponent of doubles, so
// values without such doubles are written exactly as the library writes them,
// but for the choice between two shortest forms of a double.
TEST(JsonWriterDiff, GeneratedValuesWrittenAsTheLibraryDoes) {
  TextGenerator generator(7);
  int compared = 0;
  int differing = 0;
  for (int i = 0; i < 20000; ++i) {
    const auto value = parse_json_reference(generator.text());
    if (!value.ok()) continue;
    const std::string library = value->dump(-1, ' ', false, Json::error_handler_t::replace);
    if (library.find("e+") != std::string::npos || library.find("e-") != std::string::npos) continue;
    ++compared;
    const std::string ours = tallowfen::to_compact(*value);
    if (ours != library) {
      // Where a double has two shortest forms, the library's digit
      // generation may pick the one farther from the value: both must read
      // back as the same value, ours being no longer.
      const auto ours_back = parse_json_reference(ours);
      ASSERT_TRUE(ours_back.ok()) << ours;
      ASSERT_TRUE(same_value(*ours_back, *value)) << ours << " vs " << library;
      ASSERT_LE(ours.size(), library.size()) << ours << " vs " << library;
      ++differing;
      continue;
    }
    ASSERT_EQ(tallowfen::to_indented(*value), value->dump(2, ' ', false, Json::error_handler_t::replace));
  }
  EXPECT_GT(compared, 2000);
  EXPECT_LT(differing, compared / 10);
}

TEST(JsonWriterDiff, InvalidUtf8InAStringIsReplacedAsBefore) {
  const std::vector<TextCase> cases = {
      {"stray continuation byte",
       "a\x80"
       "b"},
      {"byte FF", "\xFF"},
      {"truncated sequence at the end", "abc\xE2\x82"},
      {"surrogate bytes", "\xED\xA0\x80"},
      {"invalid byte among escapes", "\"\n\xC0\x80\t"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    const Json value(std::string(row.text));
    EXPECT_EQ(tallowfen::to_compact(value), value.dump(-1, ' ', false, Json::error_handler_t::replace));
    Json object = Json::object();
    object[row.text] = value;
    EXPECT_EQ(tallowfen::to_compact(object), object.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

}  // namespace
