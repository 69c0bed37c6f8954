// UTF-8 checks, lossy decoding, white-space trimming, boundaries and the
// debug form of strings.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tallowfen/utf8.h"

namespace {

using tallowfen::debug_quote;
using tallowfen::decode_utf8_lossy;
using tallowfen::is_valid_utf8;
using tallowfen::trim_unicode_whitespace;
using tallowfen::utf8_floor_boundary;

// Encodes one code point; the tests build their inputs from code points so
// that every row names the character it is about.
std::string utf8_of(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

const std::string k_fffd = "\xEF\xBF\xBD";

struct ValidityCase {
  const char* description;
  std::string bytes;
  bool valid;
};

TEST(Utf8Validity, Table) {
  const std::vector<ValidityCase> cases = {
      {"empty text", "", true},
      {"ASCII", "hello, world", true},
      {"embedded NUL is a character", std::string("a\0b", 3), true},
      {"DEL", "\x7F", true},
      {"U+0080, smallest two-byte", "\xC2\x80", true},
      {"U+07FF, largest two-byte", "\xDF\xBF", true},
      {"U+0800, smallest three-byte", "\xE0\xA0\x80", true},
      {"U+D7FF, just below the surrogates", "\xED\x9F\xBF", true},
      {"U+E000, just above the surrogates", "\xEE\x80\x80", true},
      {"U+FFFF", "\xEF\xBF\xBF", true},
      {"U+10000, smallest four-byte", "\xF0\x90\x80\x80", true},
      {"U+10FFFF, largest code point", "\xF4\x8F\xBF\xBF", true},
      {"mixed widths", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", true},
      {"overlong NUL C0 80", "\xC0\x80", false},
      {"overlong C1 BF", "\xC1\xBF", false},
      {"overlong three-byte E0 9F BF", "\xE0\x9F\xBF", false},
      {"overlong four-byte F0 8F BF BF", "\xF0\x8F\xBF\xBF", false},
      {"surrogate U+D800", "\xED\xA0\x80", false},
      {"surrogate U+DFFF", "\xED\xBF\xBF", false},
      {"surrogate pair encoded as two three-byte sequences", "\xED\xA0\xBD\xED\xB8\x80", false},
      {"U+110000 above the range", "\xF4\x90\x80\x80", false},
      {"lead byte F5", "\xF5\x80\x80\x80", false},
      {"five-byte form", "\xF8\x88\x80\x80\x80", false},
      {"byte FE", "\xFE", false},
      {"byte FF", "\xFF", false},
      {"lone continuation byte", "\x80", false},
      {"continuation byte between ASCII",
       "a\xBF"
       "b",
       false},
      {"truncated two-byte at end", "ab\xC3", false},
      {"truncated three-byte at end", "\xE2\x82", false},
      {"truncated four-byte at end", "\xF0\x9F\x98", false},
      {"truncated three-byte followed by ASCII",
       "\xE2\x82"
       "A",
       false},
      {"valid text followed by a stray lead byte", "\xC3\xA9\xC3", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    EXPECT_EQ(is_valid_utf8(row.bytes), row.valid);
  }
}

struct LossyCase {
  const char* description;
  std::string bytes;
  std::string decoded;
};

TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
  const std::vector<LossyCase> cases = {
      {"valid text passes unchanged", "h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
      {"empty text", "", ""},
      {"truncated four-byte at end is one subpart", "\xF0\x9F\x98", k_fffd},
      {"truncated four-byte before ASCII",
       "\xF0\x9F\x98"
       "A",
       k_fffd + "A"},
      {"E0 80: 80 cannot follow E0, two replacements", "\xE0\x80", k_fffd + k_fffd},
      {"overlong C0 AF, two replacements", "\xC0\xAF", k_fffd + k_fffd},
      {"surrogate ED A0 80, three replacements", "\xED\xA0\x80", k_fffd + k_fffd + k_fffd},
      {"above U+10FFFF, four replacements", "\xF4\x90\x80\x80", k_fffd + k_fffd + k_fffd + k_fffd},
      {"lead byte F5 alone", "\xF5", k_fffd},
      {"two lone continuation bytes", "\x80\x80", k_fffd + k_fffd},
      {"invalid byte between ASCII",
       "a\xFF"
       "b",
       "a" + k_fffd + "b"},
      {"truncated sequence followed by a complete one", "\xE2\x82\xE2\x82\xAC", k_fffd + "\xE2\x82\xAC"},
      {"truncated sequences back to back", "\xF1\x80\x80\xE1\x80\xC2", k_fffd + k_fffd + k_fffd},
      {"mixed example from the substitution practice",
       "a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       "a" + k_fffd + k_fffd + k_fffd + "b" + k_fffd + "c" + k_fffd + k_fffd + "d"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    const std::string decoded = decode_utf8_lossy(row.bytes);
    EXPECT_EQ(decoded, row.decoded);
    EXPECT_TRUE(is_valid_utf8(decoded));
  }
}

// Every character with the White_Space property.
const std::vector<char32_t> k_white_space = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

// Characters that look blank or sit next to white space in the code charts
// but do not have the property.
const std::vector<char32_t> k_not_white_space = {
    0x0000, 0x001C, 0x001F, 0x0084, 0x0086, 0x00AD, 0x1681, 0x180E,
    0x200B, 0x200C, 0x200D, 0x202A, 0x2060, 0x3001, 0xFEFF, 0x1F600,
};

TEST(Utf8Trim, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  for (const char32_t cp : k_white_space) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(cp));
    const std::string ws = utf8_of(cp);
    EXPECT_EQ(trim_unicode_whitespace(ws + "x"), "x");
    EXPECT_EQ(trim_unicode_whitespace("x" + ws), "x");
    EXPECT_EQ(trim_unicode_whitespace(ws + ws + "x y" + ws + ws), "x y");
    EXPECT_EQ(trim_unicode_whitespace(ws), "");
    // Inside the text it stays.
    EXPECT_EQ(trim_unicode_whitespace(" a" + ws + "b "), "a" + ws + "b");
  }
}

TEST(Utf8Trim, KeepsCharactersWithoutTheProperty) {
  for (const char32_t cp : k_not_white_space) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(cp));
    const std::string c = utf8_of(cp);
    EXPECT_EQ(trim_unicode_whitespace(" " + c + "x" + c + "\t"), c + "x" + c);
    EXPECT_EQ(trim_unicode_whitespace(c), c);
  }
}

struct TrimCase {
  const char* description;
  std::string text;
  std::string trimmed;
};

TEST(Utf8Trim, Table) {
  const std::vector<TrimCase> cases = {
      {"empty text", "", ""},
      {"nothing to trim", "{\"a\":1}", "{\"a\":1}"},
      {"only white space of several kinds", " \t\r\n" + utf8_of(0x3000) + utf8_of(0x85), ""},
      {"mixed white space around a JSON line", utf8_of(0x3000) + " \t{\"a\":1}\r" + utf8_of(0x2028) + "\n",
       "{\"a\":1}"},
      {"multi-byte character at the end is kept", " caf\xC3\xA9 ", "caf\xC3\xA9"},
      {"ideographic comma next to ideographic space", utf8_of(0x3000) + utf8_of(0x3001) + utf8_of(0x3000),
       utf8_of(0x3001)},
      {"zero width space stops the trim", " " + utf8_of(0x200B) + " x ", utf8_of(0x200B) + " x"},
      {"byte order mark stops the trim", utf8_of(0xFEFF) + " x", utf8_of(0xFEFF) + " x"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    EXPECT_EQ(trim_unicode_whitespace(row.text), row.trimmed);
  }
}

TEST(Utf8Trim, ReturnsAViewIntoTheInput) {
  const std::string text = "  inner  ";
  const std::string_view trimmed = trim_unicode_whitespace(text);
  EXPECT_EQ(trimmed, "inner");
  EXPECT_EQ(trimmed.data(), text.data() + 2);
}

struct FloorCase {
  const char* description;
  std::size_t limit;
  std::size_t boundary;
};

TEST(Utf8FloorBoundary, Table) {
  // a | é (2 bytes) | € (3 bytes) | 😀 (4 bytes): boundaries 0 1 3 6 10.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  ASSERT_EQ(text.size(), 10u);
  const std::vector<FloorCase> cases = {
      {"start", 0, 0},
      {"after the ASCII letter", 1, 1},
      {"inside the two-byte character", 2, 1},
      {"after the two-byte character", 3, 3},
      {"first continuation byte of the euro sign", 4, 3},
      {"second continuation byte of the euro sign", 5, 3},
      {"after the euro sign", 6, 6},
      {"inside the emoji, first continuation", 7, 6},
      {"inside the emoji, second continuation", 8, 6},
      {"inside the emoji, last continuation", 9, 6},
      {"end of text", 10, 10},
      {"limit past the end", 11, 10},
      {"limit far past the end", 1000, 10},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    EXPECT_EQ(utf8_floor_boundary(text, row.limit), row.boundary);
  }
}

TEST(Utf8FloorBoundary, EmptyAndAsciiText) {
  EXPECT_EQ(utf8_floor_boundary("", 0), 0u);
  EXPECT_EQ(utf8_floor_boundary("", 5), 0u);
  EXPECT_EQ(utf8_floor_boundary("abcdef", 4), 4u);
}

struct QuoteCase {
  const char* description;
  std::string text;
  std::string quoted;
};

TEST(DebugQuote, Table) {
  const std::vector<QuoteCase> cases = {
      {"plain name", "skills", R"("skills")"},
      {"empty text", "", R"("")"},
      {"Windows path doubles each backslash", R"(C:\skills)", R"("C:\\skills")"},
      {"double quote", R"(say "hi")", R"("say \"hi\"")"},
      {"single quote is left alone", "it's", R"("it's")"},
      {"line feed, carriage return, tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"NUL", std::string("a\0b", 3), R"("a\0b")"},
      {"other control characters in braces", "\x01\x1B", R"("\u{1}\u{1b}")"},
      {"DEL", "\x7F", R"("\u{7f}")"},
      {"C1 control NEL",
       "a\xC2\x85"
       "b",
       R"("a\u{85}b")"},
      {"first and last C1 control", "\xC2\x80\xC2\x9F", R"("\u{80}\u{9f}")"},
      {"no-break space after the C1 range is not a control", "\xC2\xA0", "\"\xC2\xA0\""},
      {"non-ASCII as it is", "caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    EXPECT_EQ(debug_quote(row.text), row.quoted);
  }
}

}  // namespace
