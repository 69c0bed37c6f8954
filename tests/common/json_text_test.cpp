// The JSON written form: compact text, escapes, member order, numbers,
// nesting limit, error messages and the indented rendering.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tallowfen/json_rpc.h"
#include "tallowfen/json_text.h"
#include "testing/helpers.h"

namespace {

using tallowfen::Json;
using tallowfen::k_max_json_depth;
using tallowfen::parse_json;
using tallowfen::to_compact;
using tallowfen::to_indented;
using tallowfen::to_line;
using test_support::repeat;

struct EscapeCase {
  const char* description;
  std::string value;
  std::string written;
};

TEST(JsonCompact, StringEscapes) {
  const std::vector<EscapeCase> cases = {
      {"double quote", "a\"b", R"("a\"b")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"backspace", "\b", R"("\b")"},
      {"tab", "\t", R"("\t")"},
      {"line feed", "\n", R"("\n")"},
      {"form feed", "\f", R"("\f")"},
      {"carriage return", "\r", R"("\r")"},
      {"NUL", std::string(1, '\0'), R"("\u0000")"},
      {"U+0001", "\x01", R"("\u0001")"},
      {"vertical tab has no short form", "\x0B", R"("\u000b")"},
      {"U+000E", "\x0E", R"("\u000e")"},
      {"escape character, lower-case hex", "\x1B", R"("\u001b")"},
      {"U+001F, last control character", "\x1F", R"("\u001f")"},
      {"space is the first plain character", " ", R"(" ")"},
      {"slash is not escaped", "a/b", R"("a/b")"},
      {"DEL is not escaped", "\x7F", "\"\x7F\""},
      {"non-ASCII as UTF-8", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"line separator as UTF-8", "\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    EXPECT_EQ(to_compact(Json(row.value)), row.written);
    // Keys use the same escapes.
    Json object = Json::object();
    object[row.value] = 1;
    EXPECT_EQ(to_compact(object), "{" + row.written + ":1}");
  }
}

struct RewriteCase {
  const char* description;
  std::string input;
  std::string written;
};

TEST(JsonCompact, RewritesParsedText) {
  const std::vector<RewriteCase> cases = {
      {"white space outside strings removed", "{ \"a\" : [ 1 , 2 ] ,\n\t\"b\" : { } }", R"({"a":[1,2],"b":{}})"},
      {"white space inside strings kept", R"({"a b":" x "})", R"({"a b":" x "})"},
      {"members sorted", R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {"byte order: empty, upper case, underscore, lower case, longer, non-ASCII",
       R"({"é":1,"z":2,"aa":3,"a":4,"_":5,"A":6,"":7,"B":8})", R"({"":7,"A":6,"B":8,"_":5,"a":4,"aa":3,"z":2,"é":1})"},
      {"byte order, not UTF-16 order: U+FF21 before U+1F600", "{\"\xF0\x9F\x98\x80\":1,\"\xEF\xBC\xA1\":2}",
       "{\"\xEF\xBC\xA1\":2,\"\xF0\x9F\x98\x80\":1}"},
      {"nested objects sorted at every level", R"({"z":{"y":[{"b":1,"a":2}],"x":{"d":null,"c":true}},"m":false})",
       R"({"m":false,"z":{"x":{"c":true,"d":null},"y":[{"a":2,"b":1}]}})"},
      {"array order kept", R"([3,1,2,"b","a"])", R"([3,1,2,"b","a"])"},
      {"escaped input written in the plain form", R"(["\u00e9","\/","\u002F","\u001F","\uD83D\uDE00"])",
       "[\"\xC3\xA9\",\"/\",\"/\",\"\\u001f\",\"\xF0\x9F\x98\x80\"]"},
      {"literals", "[true,false,null]", "[true,false,null]"},
      {"empty containers", R"({"a":[],"b":{}})", R"({"a":[],"b":{}})"},
      {"scalar at top level", R"("text")", R"("text")"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    auto parsed = parse_json(row.input);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(to_compact(*parsed), row.written);
  }
}

TEST(JsonCompact, LineIsCompactTextWithOneLineFeed) {
  const Json value = Json::parse(R"({"b":[1,"x\ny"],"a":null})");
  EXPECT_EQ(to_line(value), "{\"a\":null,\"b\":[1,\"x\\ny\"]}\n");
}

struct NumberCase {
  const char* description;
  std::string input;
  std::string written;
};

// Integers that fit in 64 bits come back as they were written; every other
// number comes back as the shortest text of its double.
TEST(JsonNumbers, RoundTrip) {
  const std::vector<NumberCase> cases = {
      {"zero", "0", "0"},
      {"minus one", "-1", "-1"},
      {"largest signed 64-bit", "9223372036854775807", "9223372036854775807"},
      {"smallest signed 64-bit", "-9223372036854775808", "-9223372036854775808"},
      {"above signed range, still unsigned 64-bit", "9223372036854775808", "9223372036854775808"},
      {"largest unsigned 64-bit", "18446744073709551615", "18446744073709551615"},
      {"one above unsigned range becomes a double", "18446744073709551616", "1.8446744073709552e19"},
      {"one below signed range becomes a double", "-9223372036854775809", "-9.223372036854776e18"},
      {"trailing zero of a fraction dropped", "1.50", "1.5"},
      {"exponent form of a whole number", "1e2", "100.0"},
      {"upper-case exponent", "1E2", "100.0"},
      {"whole number written with a fraction stays a double", "3.0", "3.0"},
      {"negative fraction", "-0.25", "-0.25"},
      {"one tenth", "0.1", "0.1"},
      {"more digits than a double holds", "0.1000000000000000055511151231257827", "0.1"},
      {"large exponent: no plus sign", "1e21", "1e21"},
      {"small exponent: no leading zero", "1e-7", "1e-7"},
      {"exponent of two digits", "2.5e-12", "2.5e-12"},
      {"exponent form from 1e15 on", "1e15", "1e15"},
      {"whole number just below 1e15 in full", "999999999999999.0", "999999999999999.0"},
      {"fraction with 15 places before the point", "123456789012345.6", "123456789012345.6"},
      {"one ten-thousandth still in full", "0.0001", "0.0001"},
      {"one hundred-thousandth in exponent form", "0.00001", "1e-5"},
      {"negative zero stays a double", "-0.0", "-0.0"},
      {"minus zero without fraction is the integer zero", "-0", "0"},
      {"smallest subnormal", "5e-324", "5e-324"},
      {"largest double", "1.7976931348623157e308", "1.7976931348623157e308"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    auto parsed = parse_json(row.input);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(to_compact(*parsed), row.written);
    // Inside a container the same rule holds.
    auto wrapped = parse_json("{\"n\":[" + row.input + "]}");
    ASSERT_TRUE(wrapped.ok()) << wrapped.error();
    EXPECT_EQ(to_compact(*wrapped), "{\"n\":[" + row.written + "]}");
  }
}

// Significant digits of a decimal number text: no sign, no exponent, no
// point, no leading or trailing zeros.
std::string significant_digits(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  text = text.substr(0, text.find_first_of("eE"));
  std::string digits;
  for (char c : text) {
    if (c != '.') digits += c;
  }
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

TEST(JsonNumbers, NonIntegersUseTheShortestTextThatReadsBackAsTheSameDouble) {
  const std::vector<std::string> inputs = {
      "1.50",
      "1e2",
      "0.3",
      "2.5e-8",
      "123456.789e3",
      "-7.0e-310",
      "1e-7",
      "1e300",
      "3.14159265358979323846",
      "6.02214076e23",
      "18446744073709551616",
      "-1e19",
      "0.00001",
      "1e15",
      "1e16",
      "123e-2",
      "4.35",
      "-0.0",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    const double expected = std::strtod(input.c_str(), nullptr);
    auto parsed = parse_json(input);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    ASSERT_TRUE(parsed->is_number_float());
    const std::string written = to_compact(*parsed);

    // Read back as a double, not as an integer, and to the same value.
    EXPECT_NE(written.find_first_of(".eE"), std::string::npos);
    char* end = nullptr;
    const double back = std::strtod(written.c_str(), &end);
    EXPECT_EQ(end, written.c_str() + written.size());
    EXPECT_EQ(back, expected);
    EXPECT_EQ(std::signbit(back), std::signbit(expected));

    // No more significant digits than the shortest round-trip form.
    char shortest[64];
    const auto [ptr, ec] = std::to_chars(shortest, shortest + sizeof shortest, expected, std::chars_format::scientific);
    ASSERT_EQ(ec, std::errc());
    EXPECT_EQ(significant_digits(written), significant_digits(std::string_view(shortest, ptr)));

    // And a second pass changes nothing.
    auto again = parse_json(written);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(to_compact(*again), written);
  }
}

struct DepthCase {
  const char* description;
  std::string text;
  bool accepted;
};

TEST(JsonDepth, LimitIs128Levels) {
  const int limit = k_max_json_depth;
  ASSERT_EQ(limit, 128);
  const std::vector<DepthCase> cases = {
      {"127 nested arrays", repeat("[", 127) + repeat("]", 127), true},
      {"128 nested arrays", repeat("[", 128) + repeat("]", 128), false},
      {"200 nested arrays", repeat("[", 200) + repeat("]", 200), false},
      {"127 nested objects", repeat("{\"a\":", 126) + "{}" + repeat("}", 126), true},
      {"128 nested objects", repeat("{\"a\":", 127) + "{}" + repeat("}", 127), false},
      {"127 levels alternating objects and arrays", repeat("{\"k\":[", 63) + "{}" + repeat("]}", 63), true},
      {"128 levels alternating objects and arrays", repeat("[{\"k\":", 64) + "0" + repeat("}]", 64), false},
      {"siblings do not add up",
       "[" + repeat("[", 126) + repeat("]", 126) + "," + repeat("[", 126) + repeat("]", 126) + "]", true},
      {"brackets inside a string are not nesting", repeat("[", 127) + "\"" + repeat("[{", 50) + "\"" + repeat("]", 127),
       true},
      {"escaped quote keeps the string open", repeat("[", 126) + "\"\\\"" + repeat("[", 10) + "\"" + repeat("]", 126),
       true},
      {"escaped backslash closes the string before the next bracket",
       repeat("[", 127) + "\"\\\\\",[]" + repeat("]", 127), false},
      {"127 levels after white space and line feeds", "\n  \n" + repeat("[ ", 127) + repeat("]", 127), true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    auto parsed = parse_json(row.text);
    EXPECT_EQ(parsed.ok(), row.accepted) << (parsed.ok() ? std::string("accepted") : parsed.error());
    if (!parsed.ok()) {
      EXPECT_TRUE(std::regex_match(parsed.error(), std::regex(".+ at line \\d+ column \\d+"))) << parsed.error();
    }
  }
}

struct ErrorCase {
  const char* description;
  std::string text;
  int line;
  int column;
};

TEST(JsonErrors, MessageNamesLineAndColumn) {
  const std::vector<ErrorCase> cases = {
      {"empty text", "", 1, 1},
      {"two values", "1 2", 1, 3},
      {"trailing garbage after an object", "{} x", 1, 4},
      {"trailing comma in an array", "[1,]", 1, 4},
      {"trailing comma in an object", R"({"a":1,})", 1, 8},
      {"missing colon", R"({"a" 1})", 1, 6},
      {"error on a later line", "\n\n  [1,\n  2,,]", 4, 5},
      {"unterminated array", "[1,2", 1, 5},
      {"byte order mark in front", "\xEF\xBB\xBF[1]", 1, 1},
      {"nesting too deep on the second line", "[\n" + repeat("[", 127), 2, 127},
  };
  const std::regex shape("(.+) at line (\\d+) column (\\d+)");
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    auto parsed = parse_json(row.text);
    ASSERT_FALSE(parsed.ok());
    std::smatch match;
    ASSERT_TRUE(std::regex_match(parsed.error(), match, shape)) << parsed.error();
    EXPECT_EQ(std::stoi(match[2].str()), row.line) << parsed.error();
    EXPECT_EQ(std::stoi(match[3].str()), row.column) << parsed.error();
    // One position only, and no library prefix in front of the description.
    const std::string description = match[1].str();
    EXPECT_EQ(description.find(" line "), std::string::npos) << parsed.error();
    EXPECT_NE(description.front(), '[') << parsed.error();
  }
}

TEST(JsonErrors, InvalidTextsAreRejected) {
  const std::vector<RewriteCase> cases = {
      {"white space only", " \t\n", ""},
      {"lone surrogate escape", R"("\ud800")", ""},
      {"invalid UTF-8 in a string", "\"a\xFF\"", ""},
      {"control character raw in a string", "\"a\nb\"", ""},
      {"single quotes", "'a'", ""},
      {"leading zero", "01", ""},
      {"number too large for a double", "1e400", ""},
      {"truncated literal", "tru", ""},
      {"comment", "[1] // note", ""},
      {"NaN", "NaN", ""},
      {"byte order mark before a value", "\xEF\xBB\xBF{}", ""},
      {"byte order mark alone", "\xEF\xBB\xBF", ""},
      {"byte order mark after white space",
       " \xEF\xBB\xBF"
       "1",
       ""},
  };
  const std::regex shape(".+ at line \\d+ column \\d+");
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    auto parsed = parse_json(row.input);
    ASSERT_FALSE(parsed.ok()) << to_compact(*parsed);
    EXPECT_TRUE(std::regex_match(parsed.error(), shape)) << parsed.error();
  }
}

struct ErrorTextCase {
  const char* description;
  std::string text;
  std::string error;
};

// Raw bytes 0x1A-0x1F past the first 16 bytes of a string slip through the
// reader's bulk scan; they are refused like every other control byte, with
// the same words and position.
TEST(JsonErrors, RawControlBytesInStringsAreRefusedWithTheirPosition) {
  const std::vector<ErrorTextCase> cases = {
      {"SUB before the closing quote", "\"cpp]]]]]]]]]]]p\x1A\"",
       "syntax error while parsing value - invalid string: control character U+001A (SUB) must be escaped to "
       "\\u001A; last read: '\"cpp]]]]]]]]]]]p<U+001A>' at line 1 column 17"},
      {"US in a key", "{\"abcdefghijklmnopqrst\x1F\":1}",
       "syntax error while parsing object key - invalid string: control character U+001F (US) must be escaped to "
       "\\u001F; last read: '\"abcdefghijklmnopqrst<U+001F>'; expected string literal at line 1 column 23"},
      {"ESC right after an escape, on the second line", "[1,\n\"abcdefghijklmnopq\\t\x1Bxyz\"]",
       "syntax error while parsing value - invalid string: control character U+001B (ESC) must be escaped to "
       "\\u001B; last read: '\"abcdefghijklmnopq\\t<U+001B>' at line 2 column 21"},
      {"RS in a member value past 32 bytes", "{\"k\":\"" + std::string(33, 'x') + "\x1E\"}",
       "syntax error while parsing value - invalid string: control character U+001E (RS) must be escaped to "
       "\\u001E; last read: '\"" +
           std::string(33, 'x') + "<U+001E>' at line 1 column 40"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    const auto parsed = parse_json(row.text);
    ASSERT_FALSE(parsed.ok()) << to_compact(*parsed);
    EXPECT_EQ(parsed.error(), row.error);
  }
}

// A NUL byte is no JSON anywhere. Both readers take one for the end of
// their text, so a NUL right after a whole value is read as an invalid
// character, as any other raw control character there would be; elsewhere a
// NUL cuts the value short or stands inside a string, which the reference
// reader reports itself. Wherever it stands, both readers give the same
// words and position.
TEST(JsonErrors, NulBytesAreInvalidCharactersWhereverTheyStand) {
  const std::string nul(1, '\0');
  const std::string after_value = "syntax error while parsing value - invalid literal; last read: ";
  const std::string cut_short =
      "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal";
  struct NulCase {
    const char* description;
    std::string text;
    std::string error;
  };
  const std::vector<NulCase> cases = {
      {"after a number", "12" + nul, after_value + "'12<U+0000>'; expected end of input at line 1 column 3"},
      {"inside a number", "12" + nul + "3", after_value + "'12<U+0000>'; expected end of input at line 1 column 3"},
      {"after an object", "{}" + nul, after_value + "'{}<U+0000>'; expected end of input at line 1 column 3"},
      {"after an object and white space", "{} " + nul + " ",
       after_value + "'{} <U+0000>'; expected end of input at line 1 column 4"},
      {"after a request, before text that is no JSON", R"({"type":"listTools","id":1})" + nul + " this is not JSON",
       after_value + "'1}<U+0000>'; expected end of input at line 1 column 28"},
      {"before text that is no JSON", "12" + nul + "xyz",
       after_value + "'12<U+0000>'; expected end of input at line 1 column 3"},
      {"two of them after a value", "[1]" + nul + nul,
       after_value + "'1]<U+0000>'; expected end of input at line 1 column 4"},
      {"on a later line", "[1]\n " + nul,
       after_value + "'1]<U+000A> <U+0000>'; expected end of input at line 2 column 2"},
      {"before a value", nul + "[1]", cut_short + " at line 1 column 1"},
      {"between elements", "[1," + nul + "2]", cut_short + " at line 1 column 4"},
      {"inside a string", "[\"a" + nul + "b\"]",
       "syntax error while parsing value - invalid string: control character U+0000 (NUL) must be escaped to "
       "\\u0000; last read: '\"a<U+0000>' at line 1 column 4"},
      {"alone", nul, cut_short + " at line 1 column 1"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    const auto parsed = parse_json(row.text);
    ASSERT_FALSE(parsed.ok()) << to_compact(*parsed);
    EXPECT_EQ(parsed.error(), row.error);
    const auto reference = tallowfen::parse_json_reference(row.text);
    ASSERT_FALSE(reference.ok()) << to_compact(*reference);
    EXPECT_EQ(reference.error(), row.error);
  }
}

// Control characters written as escapes (terminal colours are \u001b) are
// read by the fast reader, with the reference reader's value; the same
// characters raw are no JSON and get the reference reader's error.
TEST(JsonReaders, EscapedControlCharactersStayWithTheFastReader) {
  const std::string long_run(100, 'x');
  const std::vector<std::pair<const char*, std::string>> escaped = {
      {"colour escapes in a value", R"({"text":"\u001b[32mok\u001b[0m"})"},
      {"every late control character", R"(["\u001a\u001b\u001c\u001d\u001e\u001f"])"},
      {"an escape in a key", R"({"a\u001bb":1})"},
      {"escapes in the middle of a long string", "[\"" + long_run + "\\u001b" + long_run + "\\u001F\"]"},
      {"an escape beside non-ASCII text", "[\"caf\xC3\xA9\\u001b[0m\"]"},
  };
  for (const auto& [description, text] : escaped) {
    SCOPED_TRACE(description);
    tallowfen::ParseScratch scratch;
    const auto parsed = parse_json(text, scratch);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_TRUE(scratch.last_text_checked_utf8());
    const auto reference = tallowfen::parse_json_reference(text);
    ASSERT_TRUE(reference.ok()) << reference.error();
    EXPECT_EQ(to_compact(*parsed), to_compact(*reference));
  }
  const std::vector<std::pair<const char*, std::string>> raw = {
      {"a raw ESC in a value", "{\"text\":\"\x1B[32mok\"}"},
      {"a raw ESC in a long string", "[\"" + long_run + "\x1B" + long_run + "\"]"},
      {"a raw 0x1F beside an escaped one", "[\"\\u001b\x1F\"]"},
  };
  for (const auto& [description, text] : raw) {
    SCOPED_TRACE(description);
    tallowfen::ParseScratch scratch;
    const auto parsed = parse_json(text, scratch);
    ASSERT_FALSE(parsed.ok()) << to_compact(*parsed);
    EXPECT_FALSE(scratch.last_text_checked_utf8());
    const auto reference = tallowfen::parse_json_reference(text);
    ASSERT_FALSE(reference.ok());
    EXPECT_EQ(parsed.error(), reference.error());
  }
}

// A request line is written without building the message first; it is the
// same bytes as the built message written as a line.
TEST(JsonRpcRequestLine, IsTheBuiltRequestWrittenAsALine) {
  const std::vector<std::tuple<std::uint64_t, std::string, Json>> cases = {
      {1, "initialize", Json{{"capabilities", Json::object()}, {"protocolVersion", "2024-11-05"}}},
      {2, "tools/list", Json::object()},
      {18446744073709551615u, "tools/call", Json{{"arguments", Json{{"b", 1.5}, {"a", "x\ny\"z"}}}, {"name", "t"}}},
      {7, "we\"ird\\method\u00e9\x01", Json::array({nullptr, true, -3})},
      {8, "", Json(nullptr)},
      {9, "bad bytes \xFF", Json::object()},
  };
  for (const auto& [id, method, params] : cases) {
    SCOPED_TRACE(method);
    EXPECT_EQ(tallowfen::json_rpc::request_line(id, method, params),
              to_line(tallowfen::json_rpc::request(id, method, params)));
  }
}

struct IndentCase {
  const char* description;
  std::string input;
  std::string rendered;
};

TEST(JsonIndented, Rendering) {
  const std::vector<IndentCase> cases = {
      {"scalar", "42", "42"},
      {"empty object", "{}", "{}"},
      {"empty array", "[]", "[]"},
      {"flat object with sorted members", R"({"stdout":"hi\n","exit_code":0})",
       "{\n  \"exit_code\": 0,\n  \"stdout\": \"hi\\n\"\n}"},
      {"nested with empty containers", R"({"b":{"z":[],"a":{}},"a":[1,{"y":2.5,"x":"s"}],"e":{}})",
       "{\n"
       "  \"a\": [\n"
       "    1,\n"
       "    {\n"
       "      \"x\": \"s\",\n"
       "      \"y\": 2.5\n"
       "    }\n"
       "  ],\n"
       "  \"b\": {\n"
       "    \"a\": {},\n"
       "    \"z\": []\n"
       "  },\n"
       "  \"e\": {}\n"
       "}"},
      {"strings keep the compact escapes", "[\"tab\\there\",\"\\u001b\",\"\xC3\xA9/\"]",
       "[\n  \"tab\\there\",\n  \"\\u001b\",\n  \"\xC3\xA9/\"\n]"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    auto parsed = parse_json(row.input);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(to_indented(*parsed), row.rendered);
  }
}

}  // namespace

namespace {

// One working buffer serves a loop's texts one after another: each reads as
// it would alone, whatever the text before it left in the buffer, and a very
// long text's buffer is let go after it while a short one's is kept.
TEST(JsonScratch, EachTextReadsAsAloneAndALongTextsBufferIsNotKept) {
  struct Step {
    const char* description;
    std::string text;
    bool buffer_kept;
  };
  const std::string long_string = "\"" + std::string(std::size_t{5} << 20, 'x') + "\"";
  const std::vector<Step> steps = {
      {"a short object", R"({"a":[1,2,{"b":"text"}]})", true},
      {"a shorter text after it", "7", true},
      {"a string whose end the longer text's bytes follow", R"("ab")", true},
      {"text that is not JSON", R"({"a":)", true},
      {"valid text after the error", R"([true,false,null])", true},
      {"a text longer than the kept buffer", long_string, false},
      {"a short text after the long one", R"({"after":"long"})", true},
      {"an escaped string", R"("a\"b\\c\u00e9")", true},
  };
  tallowfen::ParseScratch scratch;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.description);
    const auto with_scratch = parse_json(step.text, scratch);
    const auto alone = parse_json(step.text);
    ASSERT_EQ(with_scratch.ok(), alone.ok());
    if (alone.ok()) {
      EXPECT_EQ(*with_scratch, *alone);
    } else {
      EXPECT_EQ(with_scratch.error(), alone.error());
    }
    if (step.buffer_kept) {
      EXPECT_GE(scratch.capacity(), step.text.size());
    } else {
      EXPECT_EQ(scratch.capacity(), 0u);
    }
  }
}

}  // namespace
