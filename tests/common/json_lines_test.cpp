// The JSON-lines loop fed from strings: what reaches the message and bad-line
// handlers, in which order, and how the loop ends, whatever the pieces the
// bytes arrive in.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tallowfen/byte_source.h"
#include "tallowfen/json_lines.h"
#include "tallowfen/line_reader.h"

namespace {

using tallowfen::ByteSource;
using tallowfen::Json;
using tallowfen::LineReader;
using tallowfen::Result;
using tallowfen::StringSource;

constexpr std::string_view k_not_utf8 = "stream did not contain valid UTF-8";
constexpr std::string_view k_bom = "\xEF\xBB\xBF";
// U+00A0, U+2003 and U+3000: Unicode white space that is not JSON white space.
constexpr std::string_view k_no_break_space = "\xC2\xA0";
constexpr std::string_view k_em_space = "\xE2\x80\x83";
constexpr std::string_view k_ideographic_space = "\xE3\x80\x80";

// What the handlers saw, one entry per call, in order.
std::string message(std::string_view compact) { return "message " + std::string(compact); }
std::string bad(std::string_view text, std::string_view error) {
  return "bad [" + std::string(text) + "] " + std::string(error);
}
std::string dropped(std::size_t bytes) { return "dropped " + std::to_string(bytes); }

struct Outcome {
  std::vector<std::string> events;
  std::optional<std::string> error;  // none: the loop reached the end of input
};

Outcome read_all(ByteSource& source, std::optional<std::size_t> limit = std::nullopt,
                 std::size_t buffer_size = tallowfen::k_line_buffer_size) {
  Outcome outcome;
  LineReader reader(source, buffer_size);
  if (limit) reader.limit_lines(*limit, [&](std::size_t bytes) { outcome.events.push_back(dropped(bytes)); });
  const Result<void> ended = tallowfen::read_json_lines(
      reader, [&](Json value) { outcome.events.push_back(message(tallowfen::to_compact(value))); },
      [&](std::string_view text, std::string_view error) { outcome.events.push_back(bad(text, error)); });
  if (!ended) outcome.error = ended.error();
  return outcome;
}

struct Case {
  const char* description;
  std::string input;
  std::vector<std::string> events;
  std::optional<std::string> error;
  std::optional<std::size_t> limit;
};

std::string s(std::string_view text) { return std::string(text); }

std::vector<Case> cases() {
  const std::string ws = s(k_no_break_space) + s(k_em_space) + s(k_ideographic_space);
  return {
      {"one message per line",
       "{\"a\":1}\n[2]\n\"three\"\n",
       {message("{\"a\":1}"), message("[2]"), message("\"three\"")},
       {},
       {}},
      {"no input at all", "", {}, {}, {}},
      {"blank lines are skipped", "\n\n  \t \n{\"a\":1}\n\r\n", {message("{\"a\":1}")}, {}, {}},
      {"a line of Unicode white space is blank", ws + "\n" + ws + "\t\r\n{}\n", {message("{}")}, {}, {}},
      {"Unicode white space around a message is trimmed",
       ws + " {\"b\":[true]} " + ws + "\n",
       {message("{\"b\":[true]}")},
       {},
       {}},
      {"CR LF endings", "{\"a\":1}\r\n{\"a\":2}\r\n", {message("{\"a\":1}"), message("{\"a\":2}")}, {}, {}},
      {"the last line needs no line feed",
       "{\"a\":1}\n{\"a\":2}",
       {message("{\"a\":1}"), message("{\"a\":2}")},
       {},
       {}},
      {"an unended last line of white space and CR is blank", "{}\n \r", {message("{}")}, {}, {}},
      {"a lone CR inside a line is JSON white space", "{\"a\":\r1}\n", {message("{\"a\":1}")}, {}, {}},
      {"a line that starts with a byte order mark is a bad line",
       s(k_bom) + "{\"id\":1}\n{\"id\":2}\n",
       {bad(s(k_bom) + "{\"id\":1}",
            "syntax error while parsing value - invalid literal; last read: '<U+FEFF>' at line 1 column 1"),
        message("{\"id\":2}")},
       {},
       {}},
      {"a byte order mark alone is not white space",
       s(k_bom) + "\n",
       {bad(s(k_bom), "syntax error while parsing value - invalid literal; last read: '<U+FEFF>' at line 1 column 1")},
       {},
       {}},
      {"invalid JSON is reported trimmed and the loop goes on",
       "  hello there\t\n{\"id\":1,\n{\"a\":1} x\n{\"ok\":true}\n",
       {bad("hello there", "syntax error while parsing value - invalid literal; last read: 'h' at line 1 column 1"),
        bad("{\"id\":1,",
            "syntax error while parsing object key - unexpected end of input; expected string literal at line 1 "
            "column 9"),
        bad("{\"a\":1} x",
            "syntax error while parsing value - invalid literal; last read: '1} x'; expected end of input at line 1 "
            "column 9"),
        message("{\"ok\":true}")},
       {},
       {}},
      {"invalid UTF-8 ends the loop with the error",
       "{\"a\":1}\n{\"a\":\"\xFF\"}\n{\"a\":3}\n",
       {message("{\"a\":1}")},
       s(k_not_utf8),
       {}},
      {"invalid UTF-8 in an unended last line", "{}\n\xC0\xAF", {message("{}")}, s(k_not_utf8), {}},
      {"invalid UTF-8 in a blank-looking line still ends the loop", "\xED\xA0\x80\n{}\n", {}, s(k_not_utf8), {}},
      {"a line over the limit is dropped and reported",
       "{\"a\":1}\n[1,2,3,4,5,6,7,8,9]\r\n{\"b\":2}\n",
       {message("{\"a\":1}"), dropped(19), message("{\"b\":2}")},
       {},
       std::size_t{10}},
      {"a dropped line is not checked for UTF-8",
       "[\"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\"]\n[1]\n",
       {dropped(16), message("[1]")},
       {},
       std::size_t{10}},
      {"a line of exactly the limit is kept", "[1,2,3,44]\n", {message("[1,2,3,44]")}, {}, std::size_t{10}},
  };
}

// The same rows whatever the pieces the bytes come in: a pipe hands them
// out in reads of any size down to one byte.
TEST(JsonLines, MessagesBadLinesAndTheEnd) {
  for (const std::size_t max_read : {StringSource::k_unlimited, std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
    for (const auto& row : cases()) {
      SCOPED_TRACE(testing::Message() << row.description << ", reads of at most " << max_read);
      StringSource source(row.input, max_read);
      const Outcome got = read_all(source, row.limit);
      EXPECT_EQ(got.events, row.events);
      EXPECT_EQ(got.error, row.error);
    }
  }
}

// The loop holds lines to UTF-8 without a pass of its own over a line that
// parses. Every ill-formed sequence, wherever it stands in a value that
// would parse without it, still ends the loop with the read error; the same
// places with well-formed characters give messages.
TEST(JsonLines, IllFormedUtf8EndsTheLoopWhereverItStands) {
  const std::vector<std::pair<const char*, std::string>> ill_formed = {
      {"byte FF", "\xFF"},
      {"lone continuation byte", "\x80"},
      {"overlong slash", "\xC0\xAF"},
      {"overlong three-byte form", "\xE0\x80\x80"},
      {"surrogate", "\xED\xA0\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80"},
      {"lead byte F5", "\xF5\x80\x80\x80"},
      {"cut short by ASCII", "\xE2\x82x"},
      {"cut short by the end of the line", "\xE2\x82"},
  };
  const std::vector<std::pair<const char*, std::string>> well_formed = {
      {"e acute", "\xC3\xA9"}, {"euro sign", "\xE2\x82\xAC"}, {"emoji", "\xF0\x9F\x98\x80"}};
  const std::string long_run(100, 'x');
  // Where the characters go; @ marks the place. The first ones are inside
  // strings, the rest outside any string.
  const std::vector<std::pair<const char*, std::string>> places = {
      {"a string value", R"({"k":"a@b"})"},
      {"a key", R"({"a@b":1})"},
      {"a string in an array", R"(["@"])"},
      {"the middle of a long string", "[\"" + long_run + "@" + long_run + "\"]"},
      {"the end of a long string", "[\"" + long_run + "@\"]"},
  };
  const std::string nul(1, '\0');
  const std::vector<std::pair<const char*, std::string>> outside = {
      {"after a NUL that ends the value for the reference reader", "{} " + nul + "@"},
      {"after the value", "{}@"},
      {"after the value and a space", "{} @"},
      {"before the value", "@{}"},
      {"between members", R"({"a":1,@"b":2})"},
  };
  const auto place = [](const std::string& pattern, const std::string& bytes) {
    std::string line = pattern;
    line.replace(line.find('@'), 1, bytes);
    return line;
  };
  for (const auto& [where, pattern] : places) {
    for (const auto& [what, bytes] : ill_formed) {
      SCOPED_TRACE(testing::Message() << what << " in " << where);
      StringSource source("[0]\n" + place(pattern, bytes) + "\n[2]\n");
      const Outcome got = read_all(source);
      EXPECT_EQ(got.events, std::vector<std::string>{message("[0]")});
      EXPECT_EQ(got.error, s(k_not_utf8));
    }
    for (const auto& [what, bytes] : well_formed) {
      SCOPED_TRACE(testing::Message() << what << " in " << where);
      const std::string line = place(pattern, bytes);
      StringSource source(line + "\n");
      const Outcome got = read_all(source);
      EXPECT_EQ(got.events, std::vector<std::string>{message(line)});
      EXPECT_EQ(got.error, std::nullopt);
    }
  }
  for (const auto& [where, pattern] : outside) {
    for (const auto& [what, bytes] : ill_formed) {
      SCOPED_TRACE(testing::Message() << what << " " << where);
      StringSource source("[0]\n" + place(pattern, bytes) + "\n[2]\n");
      const Outcome got = read_all(source);
      EXPECT_EQ(got.events, std::vector<std::string>{message("[0]")});
      EXPECT_EQ(got.error, s(k_not_utf8));
    }
  }
}

// A read that fails: chunks are handed out one per read, then the error.
class FailingSource final : public ByteSource {
 public:
  FailingSource(std::vector<std::string> chunks, std::string error)
      : m_chunks(std::move(chunks)), m_error(std::move(error)) {}

  Result<std::size_t> read_some(char* buffer, std::size_t size) override {
    ++m_reads_after_error;
    if (m_next == m_chunks.size()) return tallowfen::make_error(m_error);
    m_reads_after_error = 0;
    std::string& chunk = m_chunks[m_next];
    const std::size_t n = std::min(size, chunk.size());
    chunk.copy(buffer, n);
    chunk.erase(0, n);
    if (chunk.empty()) ++m_next;
    return n;
  }

  // Reads made since the error was first returned, that one included.
  int reads_after_error() const { return m_reads_after_error; }

 private:
  std::vector<std::string> m_chunks;
  std::string m_error;
  std::size_t m_next = 0;
  int m_reads_after_error = 0;
};

TEST(JsonLines, AReadErrorEndsTheLoopWithItsText) {
  const std::string error = "Input/output error (os error 5)";
  struct ErrorCase {
    const char* description;
    std::vector<std::string> chunks;
    std::vector<std::string> events;
  };
  const std::vector<ErrorCase> rows = {
      {"on the first read", {}, {}},
      {"after whole lines", {"{\"a\":1}\n", "{\"a\":2}\n"}, {message("{\"a\":1}"), message("{\"a\":2}")}},
      {"in the middle of a line, which is not delivered", {"{\"a\":1}\n{\"a\"", ":2}"}, {message("{\"a\":1}")}},
      {"after a line without its line feed", {"{\"a\":1}"}, {}},
      {"after a bad line",
       {"nope\n"},
       {bad("nope", "syntax error while parsing value - invalid literal; last read: 'no' at line 1 column 2")}},
  };
  for (const std::size_t buffer : {std::size_t{1}, std::size_t{3}, tallowfen::k_line_buffer_size}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(testing::Message() << row.description << ", buffer of " << buffer);
      FailingSource source(row.chunks, error);
      const Outcome got = read_all(source, std::nullopt, buffer);
      EXPECT_EQ(got.events, row.events);
      EXPECT_EQ(got.error, error);
      // The loop stops at the error rather than asking again.
      EXPECT_EQ(source.reads_after_error(), 1);
    }
  }
}

// A line longer than the buffer goes through the reader's long-line path;
// the loop sees it whole, and its neighbours unchanged.
TEST(JsonLines, LinesFarLongerThanTheBuffer) {
  const std::string long_text(300000, 'x');
  const std::string long_message = "{\"t\":\"" + long_text + "\"}";
  struct LongCase {
    const char* description;
    std::string input;
    std::vector<std::string> events;
    std::optional<std::size_t> limit;
  };
  const std::vector<LongCase> rows = {
      {"kept whole without a limit",
       "[1]\n" + long_message + "\r\n[2]",
       {message("[1]"), message(long_message), message("[2]")},
       {}},
      {"dropped over a limit",
       "[1]\n" + long_message + "\r\n[2]",
       {message("[1]"), dropped(long_message.size()), message("[2]")},
       std::size_t{100000}},
      {"kept at a limit it fits", long_message + "\n", {message(long_message)}, long_message.size()},
  };
  for (const std::size_t max_read : {StringSource::k_unlimited, std::size_t{4096}, std::size_t{65537}}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(testing::Message() << row.description << ", reads of at most " << max_read);
      StringSource source(row.input, max_read);
      const Outcome got = read_all(source, row.limit);
      ASSERT_EQ(got.events.size(), row.events.size());
      for (std::size_t i = 0; i < row.events.size(); ++i) {
        EXPECT_TRUE(got.events[i] == row.events[i]) << "event " << i << ": " << got.events[i].substr(0, 60);
      }
      EXPECT_EQ(got.error, std::nullopt);
    }
  }
}

// The transcript hook sees every line as read, blank and bad ones included,
// before anything else is done with it; dropped lines never reach it.
TEST(JsonLines, EveryLineReachesTheTranscriptFirst) {
  StringSource source("{\"a\":1}\r\n \n nope\n[1,2,3,4,5,6]\n\"end\"", 3);
  LineReader reader(source);
  std::vector<std::string> seen;
  reader.limit_lines(8, [&](std::size_t bytes) { seen.push_back(dropped(bytes)); });
  const auto ended = tallowfen::read_json_lines(
      reader, [&](Json value) { seen.push_back(message(tallowfen::to_compact(value))); },
      [&](std::string_view text, std::string_view) { seen.push_back("bad [" + s(text) + "]"); },
      [&](std::string_view line) { seen.push_back("line [" + s(line) + "]"); });
  ASSERT_TRUE(ended.ok()) << ended.error();
  const std::vector<std::string> expected = {"line [{\"a\":1}]", message("{\"a\":1}"), "line [ ]",
                                             "line [ nope]",     "bad [nope]",         dropped(13),
                                             "line [\"end\"]",   message("\"end\"")};
  EXPECT_EQ(seen, expected);
}

}  // namespace
