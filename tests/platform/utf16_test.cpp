// UTF-16 as UTF-8, checked on every system: names with unpaired surrogates
// become U+FFFD where they are shown, and console input read in chunks joins
// a surrogate pair that two reads split.

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/utf16.h"

namespace {

using platform::LoneSurrogate;
using platform::Utf16Reader;

const std::string k_replacement = "\xEF\xBF\xBD";

TEST(Utf16Text, UnpairedSurrogatesAreReplacedOrKeptAsAsked) {
  const struct {
    const char* description;
    std::u16string text;
    std::string replaced;
    std::string kept;
  } cases[] = {
      {"ASCII", u"skill-a", "skill-a", "skill-a"},
      {"two-byte characters", u"caf\u00E9", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"three-byte characters", u"\u65E5\u672C", "\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"a pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a high half alone inside", u"a\xD800z", "a" + k_replacement + "z", "a\xED\xA0\x80z"},
      {"a high half alone at the end", u"a\xDBFF", "a" + k_replacement, "a\xED\xAF\xBF"},
      {"a low half alone at the start", u"\xDC00z", k_replacement + "z", "\xED\xB0\x80z"},
      {"halves in the wrong order", u"\xDE00\xD83D", k_replacement + k_replacement, "\xED\xB8\x80\xED\xA0\xBD"},
      {"two high halves then a low one", u"\xD83D\xD83D\xDE00", k_replacement + "\xF0\x9F\x98\x80",
       "\xED\xA0\xBD\xF0\x9F\x98\x80"},
      {"empty", u"", "", ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    EXPECT_EQ(platform::utf8_from_utf16(row.text, LoneSurrogate::replace), row.replaced);
    EXPECT_EQ(platform::utf8_from_utf16(row.text, LoneSurrogate::keep), row.kept);
  }
}

// Reads everything through buffers of `size` bytes from a reader that hands
// out `chunks` one per call, then the end.
std::string read_all(std::vector<std::u16string> chunks, std::size_t size) {
  std::deque<std::u16string> left(chunks.begin(), chunks.end());
  Utf16Reader reader([&]() -> tallowfen::Result<std::u16string> {
    if (left.empty()) return std::u16string();
    std::u16string chunk = std::move(left.front());
    left.pop_front();
    return chunk;
  });
  std::string out;
  std::vector<char> buffer(size);
  for (int guard = 0; guard < 1000; ++guard) {
    auto n = reader.read(buffer.data(), buffer.size());
    if (!n) return out + "<error: " + n.error() + ">";
    if (*n == 0) return out;
    out.append(buffer.data(), *n);
  }
  return out + "<no end>";
}

TEST(Utf16Reader, ASurrogatePairSplitBetweenReadsIsJoined) {
  const struct {
    const char* description;
    std::vector<std::u16string> chunks;
    std::string text;
  } cases[] = {
      {"a pair in one chunk",
       {u"a\xD83D\xDE00"
        u"b"},
       "a\xF0\x9F\x98\x80"
       "b"},
      {"a pair split after its high half",
       {u"a\xD83D",
        u"\xDE00"
        u"b\n"},
       "a\xF0\x9F\x98\x80"
       "b\n"},
      {"the high half as a chunk of its own",
       {u"a", u"\xD83D", u"\xDE00", u"b"},
       "a\xF0\x9F\x98\x80"
       "b"},
      {"two split pairs in a row", {u"\xD83D", u"\xDE00\xD83D", u"\xDE01"}, "\xF0\x9F\x98\x80\xF0\x9F\x98\x81"},
      // Not valid Unicode, so it stays detectable as text that is not UTF-8.
      {"a high half followed by no low half",
       {u"a\xD83D", u"b"},
       "a\xED\xA0\xBD"
       "b"},
      {"a high half at the end of the input", {u"a\xD83D"}, "a\xED\xA0\xBD"},
      {"plain text", {u"{\"type\":", u"\"listTools\"}\n"}, "{\"type\":\"listTools\"}\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    for (const std::size_t size : {1, 2, 3, 4096}) {
      SCOPED_TRACE("buffer of " + std::to_string(size));
      EXPECT_EQ(read_all(row.chunks, size), row.text);
    }
  }
}

TEST(Utf16Reader, AReadErrorIsPassedOn) {
  int calls = 0;
  Utf16Reader reader([&]() -> tallowfen::Result<std::u16string> {
    if (++calls == 1) return std::u16string(u"ok");
    return tallowfen::make_error("console gone (os error 6)");
  });
  char buffer[16];
  auto first = reader.read(buffer, sizeof buffer);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(std::string(buffer, *first), "ok");
  auto second = reader.read(buffer, sizeof buffer);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "console gone (os error 6)");
}

}  // namespace
