// The front-end loop in process, its input handed over as a string in reads
// of any size: the replies it writes, the lines it logs and how it ends,
// with a registry that holds no skills.

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "message_loop.h"
#include "platform/os.h"
#include "skill_registry.h"
#include "tallowfen/byte_source.h"
#include "tallowfen/log.h"
#include "test_support.h"

namespace {

constexpr const char* k_target = "tallowfen_skill_host";
const std::string k_closed = "info tallowfen_skill_host: tallowfen-skill-host stdin closed, exiting\n";

struct LoopCase {
  const char* description;
  std::string input;
  std::string output;                // every line written, in order
  std::string log;                   // every line logged, as "level target: message"
  std::optional<std::string> error;  // none: the loop ends at end of input
};

std::vector<LoopCase> loop_cases() {
  const std::string list_tools = R"({"type":"listTools","id":1})";
  const std::string tools_reply = R"({"id":1,"tools":[],"type":"toolResult"})"
                                  "\n";
  return {
      {"one reply per message, in order",
       list_tools + "\n" + R"({"type":"nope","id":"x"})" + "\n",
       tools_reply + R"({"error":"unknown message type: nope","id":"x","type":"error"})" + "\n",
       "warning tallowfen_skill_host: unknown message type from Qt: nope\n" + k_closed,
       {}},
      {"blank and Unicode white-space lines get nothing",
       "\n \t\r\n\xE3\x80\x80\xC2\xA0\n\xE2\x80\xA8\n",
       "",
       k_closed,
       {}},
      {"CR LF, white space around a message and an unended last line",
       "\xC2\xA0 " + list_tools + " \r\n" + list_tools,
       tools_reply + tools_reply,
       k_closed,
       {}},
      {"a line that is not JSON is logged trimmed and answered with nothing",
       "  hello there \n" + list_tools + "\n",
       tools_reply,
       "warning tallowfen_skill_host: invalid JSON from Qt: hello there \xE2\x80\x94 syntax error while parsing value "
       "- "
       "invalid literal; last read: 'h' at line 1 column 1\n" +
           k_closed,
       {}},
      {"a byte order mark makes a line invalid JSON",
       "\xEF\xBB\xBF" + list_tools + "\n",
       "",
       "warning tallowfen_skill_host: invalid JSON from Qt: \xEF\xBB\xBF" + list_tools +
           " \xE2\x80\x94 syntax error while parsing value - invalid literal; last read: '<U+FEFF>' at line 1 column "
           "1\n" +
           k_closed,
       {}},
      {"raw control bytes past the 16th byte of a string or a key make a line invalid JSON",
       "{\"type\":\"listTools\",\"id\":\"abcdefghijklmnopq\x1A\"}\n"
       "{\"type\":\"listTools\",\"id\":1,\"abcdefghijklmnopqr\x1F\":0}\n" +
           list_tools + "\n",
       tools_reply,
       "warning tallowfen_skill_host: invalid JSON from Qt: {\"type\":\"listTools\",\"id\":\"abcdefghijklmnopq\x1A\"} "
       "\xE2\x80\x94 syntax error while parsing value - invalid string: control character U+001A (SUB) must be "
       "escaped to \\u001A; last read: '\"abcdefghijklmnopq<U+001A>' at line 1 column 44\n"
       "warning tallowfen_skill_host: invalid JSON from Qt: "
       "{\"type\":\"listTools\",\"id\":1,\"abcdefghijklmnopqr\x1F\":0} "
       "\xE2\x80\x94 syntax error while parsing object key - invalid string: control character U+001F (US) must be "
       "escaped to \\u001F; last read: '\"abcdefghijklmnopqr<U+001F>'; expected string literal at line 1 column 47\n" +
           k_closed,
       {}},
      {"bytes that are not UTF-8 end the loop with the error, unannounced", list_tools + "\n\xFF\n" + list_tools + "\n",
       tools_reply, "", "stream did not contain valid UTF-8"},
  };
}

// Captures the host's log lines at info and above.
class MessageLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::prepare_process(); }

  test_support::LogCapture m_log{{std::string(k_target)}, "tallowfen_skill_host=info"};
};

TEST_F(MessageLoopTest, RepliesLogLinesAndTheEnd) {
  for (const std::size_t max_read : {std::size_t{1}, std::size_t{5}, tallowfen::StringSource::k_unlimited}) {
    for (const auto& row : loop_cases()) {
      SCOPED_TRACE(testing::Message() << row.description << ", reads of at most " << max_read);
      (void)m_log.take();
      tallowfen::SkillRegistry registry({"/nonexistent/tallowfen-loop-test-skills"});
      test_support::Pipe out = test_support::make_pipe();
      std::string written;
      std::thread reader([&] {
        char buffer[4096];
        for (;;) {
          auto n = platform::read_some(out.read.get(), buffer, sizeof buffer);
          if (!n || *n == 0) break;
          written.append(buffer, *n);
        }
      });
      tallowfen::StringSource source(row.input, max_read);
      const auto ended = tallowfen::run_message_loop(registry, source, out.write.get());
      out.write.close();
      reader.join();
      EXPECT_EQ(written, row.output);
      EXPECT_EQ(m_log.text(), row.log);
      if (row.error) {
        ASSERT_FALSE(ended.ok());
        EXPECT_EQ(ended.error(), *row.error);
      } else {
        EXPECT_TRUE(ended.ok()) << ended.error();
      }
    }
  }
}

}  // namespace
