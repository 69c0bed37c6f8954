// Line framing over real pipes: line endings, buffer boundaries, lines far
// longer than the buffer, invalid UTF-8 and end of input.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os.h"
#include "tallowfen/byte_source.h"
#include "tallowfen/line_reader.h"
#include "test_support.h"

namespace {

using platform::FileHandle;
using tallowfen::k_line_buffer_size;
using tallowfen::LineReader;
using test_support::make_pipe;
using test_support::Pipe;

// Pipe capacity on Linux is 64 KiB; smaller inputs are written before the
// reader starts so that every read returns a full buffer.
constexpr std::size_t k_prefill_limit = 60000;

// What one call of next_line is expected to give.
struct Step {
  enum Kind { line, error, end } kind;
  std::string text;
};

Step line(std::string text) { return Step{Step::line, std::move(text)}; }
const Step k_error{Step::error, ""};
const Step k_end{Step::end, ""};

struct FramingCase {
  const char* description;
  std::string input;
  std::vector<Step> steps;
};

std::string xs(std::size_t count) { return std::string(count, 'x'); }

std::vector<FramingCase> framing_cases() {
  const std::size_t b = k_line_buffer_size;
  return {
      {"two lines with line feeds", "a\nb\n", {line("a"), line("b"), k_end}},
      {"carriage return before line feed dropped", "a\r\nb\r\n", {line("a"), line("b"), k_end}},
      {"lone carriage return in the middle kept", "a\rb\n", {line("a\rb"), k_end}},
      {"only the last of two carriage returns dropped", "a\r\r\n", {line("a\r"), k_end}},
      {"last line without line feed", "a\nlast", {line("a"), line("last"), k_end}},
      {"carriage return of an unterminated last line kept", "last\r", {line("last\r"), k_end}},
      {"no input at all", "", {k_end}},
      {"one empty line", "\n", {line(""), k_end}},
      {"empty lines in a row", "\n\r\n\n", {line(""), line(""), line(""), k_end}},
      {"white space is left to the caller", "  x \t\n", {line("  x \t"), k_end}},
      {"NUL inside a line", std::string("a\0b\n", 4), {line(std::string("a\0b", 3)), k_end}},
      {"multi-byte characters",
       "caf\xC3\xA9\n\xF0\x9F\x98\x80\n",
       {line("caf\xC3\xA9"), line("\xF0\x9F\x98\x80"), k_end}},
      {"line fills the buffer but one byte, then line feed",
       xs(b - 1) + "\nnext\n",
       {line(xs(b - 1)), line("next"), k_end}},
      {"carriage return is the last byte of the first read",
       xs(b - 1) + "\r\nnext\n",
       {line(xs(b - 1)), line("next"), k_end}},
      {"carriage return and line feed end the first read",
       xs(b - 2) + "\r\nnext\n",
       {line(xs(b - 2)), line("next"), k_end}},
      {"line feed is the first byte of the second read", xs(b) + "\nnext\n", {line(xs(b)), line("next"), k_end}},
      {"carriage return is the first byte of the second read",
       xs(b) + "\r\nnext\n",
       {line(xs(b)), line("next"), k_end}},
      {"one byte into the second read", xs(b + 1) + "\r\nnext\n", {line(xs(b + 1)), line("next"), k_end}},
      {"carriage return at the end of the second read", xs(2 * b - 1) + "\r\n", {line(xs(2 * b - 1)), k_end}},
      {"exactly one buffer without line feed", xs(b), {line(xs(b)), k_end}},
      {"second line starts at a buffer boundary",
       xs(b - 1) + "\n" + xs(b) + "\n",
       {line(xs(b - 1)), line(xs(b)), k_end}},
      {"three-byte character split across reads",
       xs(b - 1) + "\xE2\x82\xAC\n",
       {line(xs(b - 1) + "\xE2\x82\xAC"), k_end}},
      {"line of 100000 bytes", xs(100000) + "\r\ntail", {line(xs(100000)), line("tail"), k_end}},
      {"short lines arriving in the same read as the end of a long one",
       xs(3 * b) + "\na\nb\r\n\nc",
       {line(xs(3 * b)), line("a"), line("b"), line(""), line("c"), k_end}},
      {"long line ended by the end of input", xs(5 * b) + "\r", {line(xs(5 * b) + "\r"), k_end}},
      {"long line whose last character is cut by the end of input", xs(3 * b) + "\xE2\x82", {k_error}},
      {"line of 300000 bytes, then one of 70000",
       xs(300000) + "\n" + xs(70000) + "\n",
       {line(xs(300000)), line(xs(70000)), k_end}},
      {"many lines crossing several buffers",
       [] {
         std::string s;
         for (int i = 0; i < 3000; ++i) s += "line " + std::to_string(i) + "\r\n";
         return s;
       }(),
       [] {
         std::vector<Step> steps;
         for (int i = 0; i < 3000; ++i) steps.push_back(line("line " + std::to_string(i)));
         steps.push_back(k_end);
         return steps;
       }()},
      {"invalid byte after a good line", "ok\nbad\xFF\nafter\n", {line("ok"), k_error}},
      {"surrogate bytes", "\xED\xA0\x80\n", {k_error}},
      {"overlong form", "\xC0\xAF\n", {k_error}},
      {"truncated character at the end of a line", "x\xE2\x82\n", {k_error}},
      {"truncated character split at the buffer boundary", xs(b - 1) + "\xE2\nnext\n", {k_error}},
      {"invalid unterminated last line", "ok\n\xC0\xAF", {line("ok"), k_error}},
  };
}

// Runs the steps against a reader over a pipe holding `input`.
void check_steps(const FramingCase& row, std::size_t buffer_size) {
  // A writer cut short by a failed check gets an error, not a fatal signal.
  platform::prepare_process();
  Pipe pipe = make_pipe();
  std::thread writer;
  // Runs on every way out, failed assertions included: a writer blocked on
  // a full pipe sees the read end go and stops.
  struct JoinWriter {
    Pipe& pipe;
    std::thread& writer;
    ~JoinWriter() {
      pipe.read.close();
      if (writer.joinable()) writer.join();
    }
  } join_writer{pipe, writer};
  if (row.input.size() <= k_prefill_limit) {
    ASSERT_TRUE(platform::write_all(pipe.write.get(), row.input).ok());
    pipe.write.close();
  } else {
    writer = std::thread([&pipe, &row] {
      // Odd chunk sizes so that reads end at many different places.
      const std::size_t chunks[] = {1, 7, 8191, 3, 8193, 4096, 12000};
      std::string_view rest = row.input;
      for (std::size_t i = 0; !rest.empty(); ++i) {
        const std::size_t n = std::min(rest.size(), chunks[i % std::size(chunks)]);
        if (!platform::write_all(pipe.write.get(), rest.substr(0, n)).ok()) break;
        rest.remove_prefix(n);
      }
      pipe.write.close();
    });
  }
  LineReader reader(pipe.read.get(), buffer_size);
  for (std::size_t i = 0; i < row.steps.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i);
    const Step& step = row.steps[i];
    auto got = reader.next_line();
    switch (step.kind) {
      case Step::line:
        ASSERT_TRUE(got.ok()) << got.error();
        ASSERT_TRUE(got->has_value()) << "end of input instead of a line";
        EXPECT_EQ(got->value().size(), step.text.size());
        EXPECT_TRUE(got->value() == step.text);
        break;
      case Step::error:
        ASSERT_FALSE(got.ok()) << "got a line instead of an error";
        EXPECT_NE(got.error().find("UTF-8"), std::string::npos) << got.error();
        break;
      case Step::end:
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_FALSE(got->has_value()) << "extra line: " << got->value().substr(0, 40);
        // End of input stays the end.
        auto again = reader.next_line();
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_FALSE(again->has_value());
        break;
    }
  }
}

TEST(LineReader, FramingWithTheDefaultBuffer) {
  for (const auto& row : framing_cases()) {
    SCOPED_TRACE(row.description);
    check_steps(row, k_line_buffer_size);
  }
}

// Tiny buffers put a read boundary at every position of the short rows.
TEST(LineReader, FramingWithTinyBuffers) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}}) {
    SCOPED_TRACE(testing::Message() << "buffer of " << size);
    for (const auto& row : framing_cases()) {
      if (row.input.size() > 1000) continue;
      SCOPED_TRACE(row.description);
      check_steps(row, size);
    }
  }
}

// Lines over a limit are dropped as they arrive: the reader reports each
// one's size (its ending not counted) and goes on with the next line.
struct LimitCase {
  const char* description;
  std::string input;
  std::size_t limit;
  std::vector<std::string> lines;    // the lines returned, in order
  std::vector<std::size_t> dropped;  // the sizes reported, in order
};

std::vector<LimitCase> limit_cases() {
  const std::size_t b = k_line_buffer_size;
  return {
      {"a line of exactly the limit is kept", "abcd\nxy\n", 4, {"abcd", "xy"}, {}},
      {"one byte over the limit is dropped", "abcde\nxy\n", 4, {"xy"}, {5}},
      {"the carriage return of a CR LF ending is not counted", "abcd\r\nxy\r\n", 4, {"abcd", "xy"}, {}},
      {"a carriage return inside the line is counted", "abc\rd\nxy\n", 4, {"xy"}, {5}},
      {"dropped line ending in CR LF reports its size without the ending", "abcdefgh\r\nxy\n", 4, {"xy"}, {8}},
      {"several long lines in a row", "aaaaaa\nbbbbbbb\nok\ncccccccc", 4, {"ok"}, {6, 7, 8}},
      {"an unterminated last line over the limit", "ok\nabcdefg", 4, {"ok"}, {7}},
      {"an unterminated last line ending in CR counts the CR", "ok\nabcd\r", 4, {"ok"}, {5}},
      {"a limit of zero keeps only empty lines", "\n\r\na\n", 0, {"", ""}, {1}},
      {"a dropped line is not checked for UTF-8", "\xff\xff\xff\xff\xff\nok\n", 4, {"ok"}, {5}},
      {"a long line across many buffers", xs(5 * b + 17) + "\r\n" + xs(10) + "\n", 2 * b, {xs(10)}, {5 * b + 17}},
      {"a line of the limit across buffers is kept", xs(2 * b) + "\r\nz\n", 2 * b, {xs(2 * b), "z"}, {}},
  };
}

TEST(LineReader, LinesOverTheLimitAreDroppedAndReported) {
  for (const std::size_t buffer : {std::size_t{1}, std::size_t{3}, k_line_buffer_size}) {
    for (const auto& row : limit_cases()) {
      SCOPED_TRACE(testing::Message() << row.description << ", buffer of " << buffer);
      Pipe pipe = make_pipe();
      std::thread writer([&] {
        (void)platform::write_all(pipe.write.get(), row.input);
        pipe.write.close();
      });
      LineReader reader(pipe.read.get(), buffer);
      std::vector<std::size_t> dropped;
      reader.limit_lines(row.limit, [&](std::size_t bytes) { dropped.push_back(bytes); });
      std::vector<std::string> lines;
      for (;;) {
        auto got = reader.next_line();
        ASSERT_TRUE(got.ok()) << got.error();
        if (!*got) break;
        lines.push_back(**got);
      }
      writer.join();
      EXPECT_EQ(lines, row.lines);
      EXPECT_EQ(dropped, row.dropped);
    }
  }
}

// Hands out its chunks one per read (the rest of a chunk on the next read
// when it asks for less), then end of input.
class ChunkSource final : public tallowfen::ByteSource {
 public:
  explicit ChunkSource(std::vector<std::string> chunks) : m_chunks(std::move(chunks)) {}

  tallowfen::Result<std::size_t> read_some(char* buffer, std::size_t size) override {
    if (m_next == m_chunks.size()) return std::size_t{0};
    std::string& chunk = m_chunks[m_next];
    const std::size_t n = std::min(size, chunk.size());
    chunk.copy(buffer, n);
    chunk.erase(0, n);
    if (chunk.empty()) ++m_next;
    return n;
  }

 private:
  std::vector<std::string> m_chunks;
  std::size_t m_next = 0;
};

// After one very long line the buffer goes back to a small size, also on a
// busy stream whose every read ends inside a line, so that the buffer never
// empties.
TEST(LineReader, GivesUpAGrownBufferWhileEveryReadEndsInsideALine) {
  constexpr std::size_t k_long = std::size_t{20} << 20;
  constexpr std::size_t k_kept = std::size_t{4} << 20;
  constexpr int k_lines = 300;
  const std::string head(10, 'h');
  const std::string tail(90, 't');
  std::vector<std::string> chunks{xs(k_long) + "\n" + head};
  for (int i = 0; i < k_lines; ++i) chunks.push_back(tail + "\n" + head);
  ChunkSource source(std::move(chunks));
  LineReader reader(source);

  auto first = reader.next_raw_line();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->size(), k_long);
  EXPECT_GT(reader.buffer_capacity(), k_long);
  for (int i = 0; i < k_lines; ++i) {
    SCOPED_TRACE(i);
    auto got = reader.next_line();
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_TRUE(*got);
    ASSERT_EQ(**got, head + tail);
  }
  EXPECT_LE(reader.buffer_capacity(), k_kept);
  auto last = reader.next_line();
  ASSERT_TRUE(last.ok()) << last.error();
  EXPECT_EQ(*last, std::optional<std::string>(head));
}

TEST(LineReader, ReadErrorCarriesTheOsText) {
  Pipe pipe = make_pipe();
  // The write end cannot be read from.
  LineReader reader(pipe.write.get());
  auto got = reader.next_line();
  ASSERT_FALSE(got.ok());
  char buffer[4];
  auto direct = platform::read_some(pipe.write.get(), buffer, sizeof buffer);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(got.error(), direct.error());
  EXPECT_NE(got.error().find(" (os error "), std::string::npos) << got.error();
}

}  // namespace
