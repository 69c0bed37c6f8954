// The bounded collector must give exactly what decoding the whole stream and
// then cutting it would give, while holding only a bounded prefix. The
// expected results are written from the rule itself: every maximal invalid
// sequence becomes U+FFFD, and text longer than 524288 bytes is cut at the
// start of the character holding byte 524288, then marked.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_command.h"
#include "tallowfen/utf8.h"

namespace {

using vexil_cmd::LimitedText;
using vexil_cmd::OutputCollector;

// The expected result written from the rule alone, sharing no code with the
// collector: decode every byte, then cut.
constexpr std::size_t k_limit = 524288;
const std::string k_marker = "\n... [output truncated]";
const std::string k_replacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at `at`, or 0 when there is
// none; `valid_prefix` is then the length of the longest start of one (at
// least 1), which one U+FFFD replaces.
std::size_t sequence_at(const std::string& raw, std::size_t at, std::size_t& valid_prefix) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(raw[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead < 0x80) {
    length = 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;   // no overlong forms
    if (lead == 0xED) second_high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;   // no overlong forms
    if (lead == 0xF4) second_high = 0x8F;  // nothing past U+10FFFF
  }
  valid_prefix = 1;
  if (length == 0) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= raw.size()) return 0;
    const unsigned char low = i == 1 ? second_low : 0x80;
    const unsigned char high = i == 1 ? second_high : 0xBF;
    if (byte(at + i) < low || byte(at + i) > high) return 0;
    valid_prefix = i + 1;
  }
  return length;
}

LimitedText decoded_and_cut_by_the_rule(const std::string& raw) {
  std::string text;
  for (std::size_t at = 0; at < raw.size();) {
    std::size_t valid_prefix = 0;
    if (const std::size_t length = sequence_at(raw, at, valid_prefix); length > 0) {
      text.append(raw, at, length);
      at += length;
    } else {
      text += k_replacement;
      at += valid_prefix;
    }
  }
  if (text.size() <= k_limit) return {text, false};
  // Cut at the start of the character that byte k_limit falls in.
  std::size_t cut = k_limit;
  while ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return {text.substr(0, cut) + k_marker, true};
}

std::string xs(std::size_t n) { return std::string(n, 'x'); }

// Deterministic bytes of every kind: ASCII, valid multi-byte characters,
// stray continuation bytes, cut-off sequences and bytes that are never valid.
std::string mixed_bytes(std::size_t n, std::uint32_t seed) {
  static const std::vector<std::string> pieces = {
      "a",    "\n",       "\xC3\xA9",     "\xE2\x82\xAC",     "\xF0\x9F\x98\x80",
      "\x80", "\xBF",     "\xC3",         "\xE2\x82",         "\xF0\x9F\x98",
      "\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\x80"};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string out;
  while (out.size() < n) out += pieces[pick(rng)];
  out.resize(n);
  return out;
}

// A row's bytes are made when the row runs, so listing the rows stays cheap.
struct LimitCase {
  std::string description;
  std::function<std::string()> raw;
  std::optional<bool> truncated;  // for hand-written rows: checks the row itself
};

// Failures and test listings name the row by its description.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.description; }

std::vector<LimitCase> limit_cases() {
  const std::size_t L = k_limit;
  const auto bytes = [](std::string s) { return [s = std::move(s)] { return s; }; };
  const auto x_then = [](std::size_t n, std::string tail) {
    return [n, tail = std::move(tail)] { return xs(n) + tail; };
  };
  std::vector<LimitCase> cases = {
      {"empty stream", bytes(""), false},
      {"exactly the limit", x_then(L, ""), false},
      {"one byte over the limit", x_then(L + 1, ""), true},
      {"far over the limit", x_then(3 * L + 17, ""), true},
      {"a two-byte character straddling the limit", x_then(L - 1, "\xC3\xA9"), true},
      {"a two-byte character ending at the limit", x_then(L - 2, "\xC3\xA9"), false},
      {"a three-byte character straddling the limit", x_then(L - 2, "\xE2\x82\xAC" + xs(9)), true},
      {"a four-byte character straddling the limit", x_then(L - 1, "\xF0\x9F\x98\x80"), true},
      {"a four-byte character ending one past the limit", x_then(L - 3, "\xF0\x9F\x98\x80" + xs(100)), true},
      {"a replacement character ending at the limit", x_then(L - 3, "\xFF"), false},
      {"a replacement character ending one past the limit", x_then(L - 2, "\xFF"), true},
      {"invalid bytes only, just under the limit once decoded", [L] { return std::string(L / 3, '\xFF'); }, false},
      {"invalid bytes only, over the limit once decoded", [L] { return std::string(L / 3 + 1, '\xFF'); }, true},
      {"invalid bytes well past the raw limit", [L] { return std::string(L + 100, '\x80'); }, true},
      {"a cut-off sequence at the limit followed by more text", x_then(L - 1, "\xE2\x82" + xs(10)), true},
      {"a cut-off four-byte sequence straddling the limit", x_then(L - 1, "\xF0\x9F\x98" + xs(10)), true},
      {"a valid character at the edge of the kept raw bytes", x_then(L + 2, "\xE2\x82\xAC" + xs(1000)), true},
      {"a four-byte character at the edge of the kept raw bytes", x_then(L + 1, "\xF0\x9F\x98\x80" + xs(5)), true},
      {"a cut-off sequence right at the end of the kept raw bytes", x_then(L + 3, "\xF0\x9F" + xs(5)), true},
      {"an invalid stream ending exactly at the kept raw bytes", x_then(L, "\xF0\x9F\x98\x80"), true},
  };
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    const std::size_t size = L - 8 + seed * 3;  // around the limit on both sides
    cases.push_back({"mixed bytes, " + std::to_string(size) + " raw, seed " + std::to_string(seed),
                     [size, seed] { return mixed_bytes(size, seed); }, std::nullopt});
  }
  for (std::uint32_t seed = 11; seed <= 13; ++seed) {
    cases.push_back({"mixed bytes, twice the limit, seed " + std::to_string(seed),
                     [L, seed] { return mixed_bytes(2 * L + seed, seed); }, true});
  }
  // Every multi-byte or invalid piece placed at each offset around the limit.
  const std::vector<std::string> edges = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                          "\xFF",     "\xE2\x82",     "\xF0\x9F\x98"};
  for (std::size_t e = 0; e < edges.size(); ++e) {
    for (int offset = -5; offset <= 5; ++offset) {
      cases.push_back({"piece " + std::to_string(e) + " at offset " + std::to_string(offset),
                       x_then(static_cast<std::size_t>(static_cast<long>(L) + offset), edges[e] + "\xC3\xA9y"),
                       std::nullopt});
    }
  }
  return cases;
}

// How a stream may arrive: a first piece of `head` bytes (0 for none), then
// pieces of `step` bytes. Small steps start near the limit, where it matters.
struct ChunkPlan {
  std::size_t head;
  std::size_t step;
};
const ChunkPlan k_chunk_plans[] = {{0, 1 << 30},      {0, 4096},         {0, 65536},
                                   {k_limit - 16, 1}, {k_limit - 16, 3}, {7, 65521}};

class OutputLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(OutputLimitTest, BoundedCollectorMatchesDecodingEverything) {
  const LimitCase& c = GetParam();
  SCOPED_TRACE(c.description);
  const std::string raw_bytes = c.raw();
  const LimitedText expected = decoded_and_cut_by_the_rule(raw_bytes);
  if (c.truncated) {
    ASSERT_EQ(expected.truncated, *c.truncated);
  }
  if (expected.truncated) {
    ASSERT_TRUE(expected.text.ends_with(k_marker));
    ASSERT_LE(expected.text.size(), k_limit + k_marker.size());
  }
  for (const ChunkPlan& plan : k_chunk_plans) {
    SCOPED_TRACE("head " + std::to_string(plan.head) + ", step " + std::to_string(plan.step));
    OutputCollector collector;
    const std::string_view raw(raw_bytes);
    std::size_t at = std::min(plan.head, raw.size());
    if (at > 0) collector.append(raw.substr(0, at));
    // Past the edge of what is kept, the rest arrives in large pieces.
    while (at < raw.size()) {
      const std::size_t step = at > OutputCollector::k_raw_keep + 64 ? std::size_t{1} << 20 : plan.step;
      collector.append(raw.substr(at, step));
      at += std::min(step, raw.size() - at);
    }
    const LimitedText got = collector.finish();
    EXPECT_EQ(got.truncated, expected.truncated);
    EXPECT_TRUE(got.text == expected.text) << "sizes " << got.text.size() << " vs " << expected.text.size();
    EXPECT_TRUE(tallowfen::is_valid_utf8(got.text));
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, OutputLimitTest, ::testing::ValuesIn(limit_cases()));

TEST(OutputLimit, TruncatedAsciiIsTheLimitPlusTheMarker) {
  OutputCollector collector;
  collector.append(xs(k_limit + 1));
  const LimitedText got = collector.finish();
  EXPECT_TRUE(got.truncated);
  EXPECT_EQ(got.text.size(), 524311u);
  EXPECT_EQ(got.text.substr(k_limit), "\n... [output truncated]");
}

TEST(OutputLimit, MemoryStaysBoundedWhateverArrives) {
  OutputCollector collector;
  const std::string chunk(1 << 20, '\xFF');
  for (int i = 0; i < 64; ++i) collector.append(chunk);
  EXPECT_EQ(collector.kept_size(), OutputCollector::k_raw_keep);
  EXPECT_TRUE(collector.finish().truncated);
}

// Latin-1 as the other encoding: every byte is the character of that number,
// so the expected texts can be written by hand.
std::optional<std::string> latin1(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      text.push_back(c);
    } else {
      text.push_back(static_cast<char>(0xC0 | (b >> 6)));
      text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return text;
}

std::optional<std::string> no_reading(std::string_view) { return std::nullopt; }

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(OutputLimit, StreamsThatAreNotUtf8AreReadInTheOtherEncoding) {
  const std::string e_acute = "\xC3\xA9";
  const struct {
    const char* description;
    OutputCollector::Decoder decoder;
    std::string raw;
    std::string text;
    bool truncated;
  } cases[] = {
      {"UTF-8 stays as it is", latin1, "caf" + e_acute, "caf" + e_acute, false},
      {"other bytes are read in the other encoding", latin1, "caf\xE9", "caf" + e_acute, false},
      {"one stray byte makes the whole stream the other encoding", latin1, e_acute + "\xE9",
       "\xC3\x83\xC2\xA9" + e_acute, false},
      {"without a reading the bytes get U+FFFD", no_reading, "caf\xE9", "caf" + k_replacement, false},
      {"the limit counts the decoded text", latin1, std::string(k_limit / 2, '\xE9'), repeat(e_acute, k_limit / 2),
       false},
      {"one more character is cut and marked", latin1, std::string(k_limit / 2 + 1, '\xE9'),
       repeat(e_acute, k_limit / 2) + k_marker, true},
      {"the cut falls before a character that straddles the limit", latin1, xs(k_limit - 1) + "\xE9\xE9",
       xs(k_limit - 1) + k_marker, true},
      // The kept bytes end inside the euro sign that follows; the stream is
      // still UTF-8, so the leading character stays one character.
      {"UTF-8 cut inside a character stays UTF-8", latin1,
       e_acute + xs(OutputCollector::k_raw_keep - 3) + "\xE2\x82\xAC" + "tail", e_acute + xs(k_limit - 2) + k_marker,
       true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    OutputCollector collector(k_limit, row.decoder);
    collector.append(row.raw);
    const LimitedText got = collector.finish();
    EXPECT_EQ(got.truncated, row.truncated);
    EXPECT_EQ(got.text.size(), row.text.size());
    EXPECT_TRUE(got.text == row.text);
  }
}

// Whether a stream is UTF-8 is decided over every byte the command wrote:
// one invalid byte makes the whole stream the other encoding wherever it
// falls, also far past what is kept. The rows feed the stream in several
// chunkings so that characters straddle chunk edges past the kept part too.
TEST(OutputLimit, OneInvalidByteAnywhereMakesTheStreamTheOtherEncoding) {
  const std::string e_acute = "\xC3\xA9";
  const std::string euro = "\xE2\x82\xAC";
  const std::string text_of_e = repeat(e_acute, k_limit / 2);  // 512 KiB of UTF-8
  // What the whole stream read in Latin-1 gives, cut by the rule.
  const auto latin1_cut = [](const std::string& raw) {
    std::string text = *latin1(raw);
    text.resize(tallowfen::utf8_floor_boundary(text, k_limit));
    return text + k_marker;
  };
  const std::string as_utf8 = repeat(e_acute, k_limit / 2) + k_marker;
  const struct {
    const char* description;
    std::string raw;
    std::string text;
  } cases[] = {
      {"within the limit", "\xFF" + text_of_e, latin1_cut("\xFF" + text_of_e)},
      {"at limit+1", text_of_e + "\xFF", latin1_cut(text_of_e + "\xFF")},
      {"at limit+10", text_of_e + xs(9) + "\xFF", latin1_cut(text_of_e + xs(9) + "\xFF")},
      {"far past the limit", text_of_e + xs(3 << 20) + "\xFF" + xs(100),
       latin1_cut(text_of_e + xs(3 << 20) + "\xFF" + xs(100))},
      {"far past the limit, a character cut short at the end", text_of_e + xs(1 << 20) + "\xE2\x82",
       latin1_cut(text_of_e + xs(1 << 20) + "\xE2\x82")},
      {"far past the limit, a surrogate", text_of_e + xs(1 << 20) + "\xED\xA0\x80",
       latin1_cut(text_of_e + xs(1 << 20) + "\xED\xA0\x80")},
      {"far past the limit, only whole characters: UTF-8", text_of_e + repeat(euro, 1 << 18), as_utf8},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    ASSERT_TRUE(row.text.ends_with(k_marker));
    for (const std::size_t step : {row.raw.size(), std::size_t{4096}, std::size_t{4097}, std::size_t{1}}) {
      SCOPED_TRACE("chunks of " + std::to_string(step));
      OutputCollector collector(k_limit, latin1);
      for (std::size_t at = 0; at < row.raw.size(); at += step)
        collector.append(std::string_view(row.raw).substr(at, step));
      const LimitedText got = collector.finish();
      EXPECT_TRUE(got.truncated);
      EXPECT_EQ(got.text.size(), row.text.size());
      EXPECT_TRUE(got.text == row.text);
    }
  }
}

}  // namespace
