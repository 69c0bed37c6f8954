// The framework's loop over real pipes: line framing, trimming, invalid
// input, end of input, read and write failures, and its log events.

#include <algorithm>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "platform/os.h"
#include "rillwork/server.h"
#include "tallowfen/byte_source.h"
#include "tallowfen/log.h"
#include "test_support.h"

namespace {

using rillwork::Json;
using rillwork::McpServer;
using rillwork::ToolDefinition;

using test_support::make_pipe;
using test_support::Pipe;
using test_support::repeat;

// "echo" yields its arguments; every call is counted.
McpServer make_server(int& calls) {
  std::vector<ToolDefinition> tools;
  tools.push_back(ToolDefinition{"echo", "Echoes its arguments", Json{{"type", "object"}}});
  return McpServer("pipe-server", "1.0.0", std::move(tools), [&calls](std::string, Json arguments) {
    ++calls;
    return rillwork::Result<Json>(std::move(arguments));
  });
}

struct RunOutcome {
  bool ok = false;
  std::string error;
  std::string output;
};

// Feeds `input` to run() through one pipe and collects its output from
// another, each on its own thread, as a peer process would.
RunOutcome run_over_pipes(McpServer& server, const std::string& input) {
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  std::thread writer([&] {
    (void)platform::write_all(in.write.get(), input);
    in.write.close();
  });
  RunOutcome outcome;
  std::thread reader([&] { outcome.output = test_support::read_all(out.read.get()); });
  auto status = server.run(in.read.get(), out.write.get());
  // Closing our ends lets both helpers finish even when run() stopped early.
  in.read.close();
  out.write.close();
  writer.join();
  reader.join();
  outcome.ok = status.ok();
  if (!status.ok()) outcome.error = status.error();
  return outcome;
}

// The same with the input handed over as a string, at most `max_read` bytes
// per read, as a pipe may hand it out; the output still goes through a pipe.
RunOutcome run_from_string(McpServer& server, const std::string& input, std::size_t max_read) {
  Pipe out = make_pipe();
  RunOutcome outcome;
  std::thread reader([&] { outcome.output = test_support::read_all(out.read.get()); });
  tallowfen::StringSource source(input, max_read);
  auto status = server.run(source, out.write.get());
  out.write.close();
  reader.join();
  outcome.ok = status.ok();
  if (!status.ok()) outcome.error = status.error();
  return outcome;
}

std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }
std::string pong(int id) {
  return R"({"error":{"code":-32601,"message":"method not found: ping"},"id":)" + std::to_string(id) +
         R"(,"jsonrpc":"2.0"})" + "\n";
}
// Arrays nested `depth` levels deep.
std::string nested(int depth) { return repeat("[", depth) + repeat("]", depth); }
const std::string k_not_a_request =
    R"({"error":{"code":-32601,"message":"method not found: "},"id":null,"jsonrpc":"2.0"})"
    "\n";
const std::string k_long_text(20000, 'q');

struct RunCase {
  std::string description;
  std::string input;
  std::string expected_output;
  bool expect_ok;
};

// Failures and test listings name the row by its description.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.description; }

const std::vector<RunCase>& run_cases() {
  static const std::vector<RunCase> cases = {
      {"empty input ends at once with success", "", "", true},
      {"blank and white-space-only lines get no reply",
       "\n \t \n\r\n\xE3\x80\x80\xC2\xA0\n\xE2\x80\xA8\x0B\x0C\n\xC2\x85\n", "", true},
      {"Unicode white space around a message is trimmed", "\xE2\x80\x83" + ping(1) + "\xC2\xA0\xE2\x80\xA9\n", pong(1),
       true},
      {"leading spaces and a CR LF ending are accepted", "   " + ping(2) + "\r\n", pong(2), true},
      {"an invalid JSON line gets no reply and the next one is answered", "{\"id\":1,\n" + ping(3) + "\n", pong(3),
       true},
      {"two values on one line are not valid JSON", ping(4) + " " + ping(5) + "\n" + ping(6) + "\n", pong(6), true},
      {"a value followed by other characters is not valid JSON", ping(7) + "x\n" + ping(8) + "\n", pong(8), true},
      {"nesting of 128 levels is rejected", nested(128) + "\n" + ping(9) + "\n", pong(9), true},
      {"nesting of 127 levels is accepted", nested(127) + "\n", k_not_a_request, true},
      {"nesting inside a request counts from the outer object",
       R"({"id":10,"method":"ping","params":)" + nested(126) + "}\n" + R"({"id":11,"method":"ping","params":)" +
           nested(127) + "}\n",
       pong(10), true},
      {"CR LF endings throughout", ping(12) + "\r\n" + ping(13) + "\r\n", pong(12) + pong(13), true},
      {"a byte order mark before a request is not JSON", "\xEF\xBB\xBF" + ping(16) + "\n" + ping(17) + "\n", pong(17),
       true},
      {"raw control bytes past the 16th byte of a string or a key are not JSON",
       "{\"id\":30,\"method\":\"pingpingpingpingping\x1A\"}\n"
       "{\"id\":31,\"method\":\"ping\",\"abcdefghijklmnopqrstu\x1B\":1}\n"
       "{\"id\":32,\"method\":\"ping\",\"params\":\"abcdefghijklmnopqr\\n\x1F\"}\n" +
           ping(33) + "\n",
       pong(33), true},
      {"the last line without a line feed is answered before the end", ping(14) + "\n" + ping(15), pong(14) + pong(15),
       true},
      {"a last line ending in a lone CR is answered", ping(16) + "\r", pong(16), true},
      {"replies come back in request order",
       R"({"id":"a","method":"tools/call","params":{"name":"echo","arguments":"first"}})"
       "\n" +
           ping(17) + "\n" +
           R"({"id":"b","method":"tools/call","params":{"name":"echo","arguments":"second"}})"
           "\n",
       R"({"id":"a","jsonrpc":"2.0","result":{"content":[{"text":"first","type":"text"}]}})"
       "\n" +
           pong(17) +
           R"({"id":"b","jsonrpc":"2.0","result":{"content":[{"text":"second","type":"text"}]}})"
           "\n",
       true},
      {"a line longer than the read buffer is read whole",
       R"({"id":18,"method":"tools/call","params":{"name":"echo","arguments":")" + k_long_text + "\"}}\n",
       R"({"id":18,"jsonrpc":"2.0","result":{"content":[{"text":")" + k_long_text + "\",\"type\":\"text\"}]}}\n", true},
      {"invalid UTF-8 ends the loop with an error and no reply", ping(19) + "\n\xFF\n" + ping(20) + "\n", pong(19),
       false},
      {"invalid UTF-8 inside a JSON string is a read failure", "{\"id\":21,\"method\":\"p\xC3\"}\n", "", false},
      {"an incomplete sequence at the end of input is a read failure", ping(22) + "\n\xE2\x82", pong(22), false},
      {"an encoded surrogate is a read failure", "\"\xED\xA0\x80\"\n", "", false},
  };
  return cases;
}

class RunTest : public ::testing::TestWithParam<RunCase> {
 protected:
  static void SetUpTestSuite() { platform::prepare_process(); }
};

TEST_P(RunTest, OutputAndStatus) {
  const RunCase& c = GetParam();
  SCOPED_TRACE(c.description);
  int calls = 0;
  McpServer server = make_server(calls);
  const RunOutcome outcome = run_over_pipes(server, c.input);
  EXPECT_EQ(outcome.output, c.expected_output);
  EXPECT_EQ(outcome.ok, c.expect_ok) << outcome.error;
  if (!c.expect_ok) {
    EXPECT_FALSE(outcome.error.empty());
  }
}

// The loop reads through a byte source: whatever the pieces the input comes
// in, the replies and the outcome are those of the pipe.
TEST_P(RunTest, SameOutputFromAStringInSmallReads) {
  const RunCase& c = GetParam();
  for (const std::size_t max_read : {std::size_t{1}, std::size_t{7}, tallowfen::StringSource::k_unlimited}) {
    SCOPED_TRACE(testing::Message() << c.description << ", reads of at most " << max_read);
    int calls = 0;
    McpServer server = make_server(calls);
    const RunOutcome outcome = run_from_string(server, c.input, max_read);
    EXPECT_EQ(outcome.output, c.expected_output);
    EXPECT_EQ(outcome.ok, c.expect_ok) << outcome.error;
    if (!c.expect_ok) {
      EXPECT_EQ(outcome.error, "stream did not contain valid UTF-8");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, RunTest, ::testing::ValuesIn(run_cases()));

TEST(RunWriteFailure, ClosedOutputLosesRepliesAndTheLoopGoesOn) {
  platform::prepare_process();
  int calls = 0;
  McpServer server = make_server(calls);
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  out.read.close();  // every write now fails with a broken pipe
  const std::string input = R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":"a"}})"
                            "\n" +
                            ping(2) + "\n" +
                            R"({"id":3,"method":"tools/call","params":{"name":"echo","arguments":"b"}})" + "\n";
  ASSERT_TRUE(platform::write_all(in.write.get(), input).ok());
  in.write.close();
  const auto status = server.run(in.read.get(), out.write.get());
  EXPECT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(calls, 2);
}

// Captures the framework's log lines while the filter lets them through.
class RunLogTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::prepare_process(); }

  test_support::LogCapture m_log{{"rillwork"}, "rillwork=info"};
};

TEST_F(RunLogTest, OnlyInvalidJsonIsLoggedAndTheEndIsAnnounced) {
  int calls = 0;
  McpServer server = make_server(calls);
  // Blank and white-space-only lines are skipped, not logged as invalid.
  const RunOutcome outcome = run_over_pipes(server, "\n  \t\r\n{\"id\": 1,\n\xE3\x80\x80\xC2\xA0\n[1,2]x\n\n");
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.output, "");
  const std::string logged = m_log.text();
  const std::regex expected(
      "error rillwork: invalid JSON: [^\n]+ at line 1 column [0-9]+\n"
      "error rillwork: invalid JSON: [^\n]+ at line 1 column [0-9]+\n"
      "info rillwork: pipe-server shutting down\n");
  EXPECT_TRUE(std::regex_match(logged, expected)) << logged;
}

TEST_F(RunLogTest, RawControlBytePastTheFirstBlockIsLoggedWithItsPosition) {
  int calls = 0;
  McpServer server = make_server(calls);
  const RunOutcome outcome = run_over_pipes(server, "{\"id\":1,\"method\":\"abcdefghijklmnopq\x1A\"}\n");
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(m_log.text(),
            "error rillwork: invalid JSON: syntax error while parsing value - invalid string: control character U+001A "
            "(SUB) must be escaped to \\u001A; last read: '\"abcdefghijklmnopq<U+001A>' at line 1 column 36\n"
            "info rillwork: pipe-server shutting down\n");
}

TEST_F(RunLogTest, ReadFailureIsNotAnnouncedAsShutdown) {
  int calls = 0;
  McpServer server = make_server(calls);
  const RunOutcome outcome = run_over_pipes(server, "\xC0\xAF\n");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(m_log.text().find("shutting down"), std::string::npos) << m_log.text();
}

}  // namespace
