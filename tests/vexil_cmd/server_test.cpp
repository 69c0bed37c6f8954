// vexil-cmd end to end: the real program started with piped standard
// streams, driven line by line as the host drives it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/os.h"
#include "platform/process.h"
#include "session.h"
#include "tallowfen/json_text.h"
#include "test_support.h"

namespace {

using namespace vexil_test;
using test_support::probe_command;
using test_support::repeat;
using test_support::TempDir;

// The JSON text of a string, for splicing a command into a request line.
std::string quoted(const std::string& text) { return tallowfen::to_compact(Json(text)); }

// The error text the platform gives for starting a program in `dir`.
std::string start_error_in(const std::filesystem::path& dir) {
  platform::SpawnOptions options;
  options.argv = {platform::path_to_utf8(test_support::program_path("child_probe"))};
  options.working_dir = dir;
  auto child = platform::spawn(options);
  return child ? "started" : child.error();
}

TEST(VexilCmdTranscript, HandshakeListAndOneCallAreByteExact) {
  Session session;
  EXPECT_EQ(
      session.request(
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"),
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"vexil-cmd","version":"0.1.0"}}})"
      "\n");
  // No reply to the notification: the next line read is the list's reply.
  session.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
               "\n");
  EXPECT_EQ(
      session.request(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"),
      R"({"id":2,"jsonrpc":"2.0","result":{"tools":[{"description":"Execute a shell command on the remote host. Returns stdout, stderr, and exit code.",)"
      R"("inputSchema":{"properties":{"command":{"description":"The shell command to execute","type":"string"},)"
      R"("timeout_secs":{"description":"Timeout in seconds. Default: 60","type":"integer"},)"
      R"("working_dir":{"description":"Working directory for the command. Default: system default","type":"string"}},)"
      R"("required":["command"],"type":"object"},"name":"run_command"}]}})"
      "\n");
  EXPECT_EQ(
      session.request(
          R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"run_command","arguments":{"command":)" +
          quoted(probe_command({"line=hello"})) + "}}}"),
      R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"exit_code\": 0,\n  \"stderr\": \"\",\n  \"stderr_truncated\": false,\n  \"stdout\": \"hello\\n\",\n  \"stdout_truncated\": false\n}","type":"text"}]}})"
      "\n");
  EXPECT_EQ(
      session.request(R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":{"name":"run_command"}})"),
      R"({"id":"x","jsonrpc":"2.0","result":{"content":[{"text":"missing required field: command","type":"text"}],"isError":true}})"
      "\n");
  EXPECT_EQ(session.request(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"Run_command"}})"),
            R"({"error":{"code":-32602,"message":"unknown tool: Run_command"},"id":4,"jsonrpc":"2.0"})"
            "\n");
  const auto ending = session.finish();
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.rest_of_stdout, "");
  EXPECT_EQ(ending.stderr_text, "");
}

struct CommandCase {
  const char* description;
  Json arguments;
  bool is_error;
  std::string error_text;  // for failures
  Json expected;           // for successes
};

const std::vector<CommandCase>& command_cases() {
  static const std::string missing_dir =
      platform::path_to_utf8(std::filesystem::temp_directory_path() / "vexil-cmd-test-missing" / "dir");
  static const std::vector<CommandCase> cases = {
      {"a command's output and exit code", Json{{"command", probe_command({"line=hello"})}}, false, "",
       result_object(0, "hello\n", "")},
      {"a non-zero exit code is a normal result with both streams",
       Json{{"command", probe_command({"line=out", "errline=err", "exit=3"})}}, false, "",
       result_object(3, "out\n", "err\n")},
      {"invalid UTF-8 output becomes U+FFFD per maximal invalid subsequence",
       Json{{"command", probe_command({"errhex=61ff62c0af63e28264", "hex=e282ac"})}}, false, "",
       result_object(
           0, "\xE2\x82\xAC",
           not_utf8_reading("\x61\xff\x62\xc0\xaf\x63\xe2\x82\x64",
                            "a" + k_replacement + "b" + k_replacement + k_replacement + "c" + k_replacement + "d")
               .text)},
      {"the command's standard input is empty", Json{{"command", probe_command({"count"})}}, false, "",
       result_object(0, "0\n", "")},
      {"a command that reads its input sees its end at once",
       Json{{"command", probe_command({"cat", "line=rc=0"})}, {"timeout_secs", 10}}, false, "",
       result_object(0, "rc=0\n", "")},
      {"a time-out given as a string falls back to the default and the call runs",
       Json{{"command", probe_command({"line=s"})}, {"timeout_secs", "30"}}, false, "", result_object(0, "s\n", "")},
      {"the largest time-out means no deadline",
       Json{{"command", probe_command({"line=m"})}, {"timeout_secs", 18446744073709551615ull}}, false, "",
       result_object(0, "m\n", "")},
      {"the server's environment is passed on", Json{{"command", probe_command({"env=VEXIL_TEST_MARK"})}}, false, "",
       result_object(0, "mark-42\n", "")},
      {"a background process holding a pipe is waited for",
       Json{{"command", probe_command({"later=200,late", "line=early"})}}, false, "",
       result_object(0, "early\nlate\n", "")},
      {"both pipes drained at once: a full stderr does not stall",
       Json{{"command", probe_command({"errfill=3000000,65", "line=done"})}}, false, "",
       result_object(0, "done\n", std::string(k_limit, 'e') + k_marker, false, true)},
      {"command missing", Json::object(), true, "missing required field: command", Json()},
      {"command as a number", Json{{"command", 5}}, true, "missing required field: command", Json()},
      {"arguments that are not an object", Json("echo hi"), true, "missing required field: command", Json()},
      {"a working directory that does not exist",
       Json{{"command", probe_command({"line=never"})}, {"working_dir", missing_dir}}, true,
       "failed to execute command: " + start_error_in(platform::path_from_utf8(missing_dir)), Json()},
      {"a time-out of zero with a command still running",
       Json{{"command", probe_command({"sleep=2000"})}, {"timeout_secs", 0}}, true, "command timed out after 0 seconds",
       Json()},
  };
  return cases;
}

TEST(VexilCmdCommands, EachCaseInOneSession) {
  // The server passes its environment on to the commands it runs.
  test_support::EnvGuard mark("VEXIL_TEST_MARK");
  mark.set("mark-42");
  // One session for all: a later case also shows that earlier ones left the
  // request pipe in order.
  Session session;
  int id = 100;
  for (const CommandCase& c : command_cases()) {
    SCOPED_TRACE(c.description);
    ++id;
    const ToolReply reply = read_tool_reply(session.request(call_line(id, c.arguments)), id);
    ASSERT_TRUE(reply.well_formed) << reply.problem;
    EXPECT_EQ(reply.is_error, c.is_error) << reply.text.substr(0, 300);
    if (c.is_error) {
      EXPECT_EQ(reply.text, c.error_text);
    } else {
      EXPECT_TRUE(reply.value == c.expected) << reply.text.substr(0, 300);
      EXPECT_EQ(reply.text, tallowfen::to_indented(c.expected));
    }
  }
  const auto ending = session.finish();
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.stderr_text, "");
}

struct LimitCase {
  const char* description;
  std::string command;
  bool on_stderr;
  std::string expected_text;
  bool truncated;
};

// 0xFF bytes, each one U+FFFD of three bytes where output is read as UTF-8
// alone: 174762 of them just fit, one more is cut before a character.
LimitCase just_under_in_replacements() {
  const auto got = not_utf8_reading(std::string(174762, '\xFF'), repeat(k_replacement, 174762));
  return {"replacement characters count three bytes: just under", probe_command({"fill=174762,ff"}), false, got.text,
          got.truncated};
}
LimitCase over_in_replacements() {
  const auto got =
      not_utf8_reading(std::string(174763, '\xFF'), repeat(k_replacement, 174762) + k_marker, /*lossy_cut=*/true);
  return {"replacement characters count three bytes: over, cut before a character", probe_command({"fill=174763,ff"}),
          false, got.text, got.truncated};
}

const std::vector<LimitCase>& limit_cases() {
  static const std::vector<LimitCase> cases = {
      {"stdout of exactly the limit is whole", probe_command({"fill=524288,78"}), false, std::string(k_limit, 'x'),
       false},
      {"stdout one byte over is cut and marked", probe_command({"fill=524289,78"}), false,
       std::string(k_limit, 'x') + k_marker, true},
      {"stderr of exactly the limit is whole", probe_command({"errfill=524288,79"}), true, std::string(k_limit, 'y'),
       false},
      {"stderr one byte over is cut and marked", probe_command({"errfill=524289,79"}), true,
       std::string(k_limit, 'y') + k_marker, true},
      just_under_in_replacements(),
      over_in_replacements(),
      {"a stream far beyond the limit", probe_command({"fill=50000000,7a"}), false,
       std::string(k_limit, 'z') + k_marker, true},
  };
  return cases;
}

TEST(VexilCmdLimits, StreamsAreLimitedToTheirDecodedSize) {
  Session session;
  int id = 200;
  for (const LimitCase& c : limit_cases()) {
    SCOPED_TRACE(c.description);
    ++id;
    const ToolReply reply = read_tool_reply(session.request(call_line(id, Json{{"command", c.command}})), id);
    ASSERT_TRUE(reply.well_formed) << reply.problem;
    ASSERT_FALSE(reply.is_error) << reply.text;
    const char* stream = c.on_stderr ? "stderr" : "stdout";
    const char* other = c.on_stderr ? "stdout" : "stderr";
    const std::string flag = std::string(stream) + "_truncated";
    const std::string& got = reply.value[stream].get_ref<const std::string&>();
    EXPECT_EQ(got.size(), c.expected_text.size());
    EXPECT_TRUE(got == c.expected_text);
    EXPECT_EQ(reply.value[flag], c.truncated);
    EXPECT_EQ(reply.value[other], "");
    EXPECT_EQ(reply.value[std::string(other) + "_truncated"], false);
    EXPECT_EQ(reply.value["exit_code"], 0);
  }
}

TEST(VexilCmdWorkingDir, CommandStartsInTheGivenFolder) {
  TempDir dir;
  const struct {
    const char* description;
    std::string folder;
  } cases[] = {
      {"a folder name with a space", "sub dir"},
      {"a folder name beyond ASCII", "d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC"},
  };
  Session session;
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const auto folder = dir.path() / platform::path_from_utf8(c.folder);
    std::filesystem::create_directory(folder);
    const auto where = platform::path_to_utf8(folder);
    ++id;
    const ToolReply reply = read_tool_reply(
        session.request(call_line(id, Json{{"command", probe_command({"cwd"})}, {"working_dir", where}})), id);
    ASSERT_TRUE(reply.well_formed) << reply.problem;
    EXPECT_TRUE(reply.value == result_object(0, where + "\n", "")) << reply.text;
  }
}

TEST(VexilCmdTimeout, OnlyTheMessageComesBackAndTheProcessKeepsRunning) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  Session session;
  const std::string command = probe_command(
      {"line=partial", "errline=partial-err", "\"pidfile=" + platform::path_to_utf8(pid_file) + "\"", "sleep=30000"});
  const ToolReply reply =
      read_tool_reply(session.request(call_line(7, Json{{"command", command}, {"timeout_secs", 3}})), 7);
  ASSERT_TRUE(reply.well_formed) << reply.problem;
  EXPECT_TRUE(reply.is_error);
  EXPECT_EQ(reply.text, "command timed out after 3 seconds");

  std::ifstream in(pid_file);
  long pid = 0;
  ASSERT_TRUE(in >> pid) << "the command never wrote its pid";
  EXPECT_TRUE(test_support::process_alive(pid)) << "the command's process has ended";
  (void)platform::terminate_process(pid);  // our own leftover
  for (int i = 0; i < 500 && test_support::process_alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(test_support::process_alive(pid));

  // The server goes on serving.
  EXPECT_EQ(session.request(R"({"id":8,"method":"nothing"})"),
            R"({"error":{"code":-32601,"message":"method not found: nothing"},"id":8,"jsonrpc":"2.0"})"
            "\n");
  const ToolReply next = read_tool_reply(session.request(call_line(9, Json{{"command", probe_command({})}})), 9);
  ASSERT_TRUE(next.well_formed) << next.problem;
  EXPECT_FALSE(next.is_error) << next.text;
  const auto ending = session.finish();
  EXPECT_EQ(ending.status, 0);
}

TEST(VexilCmdInput, RequestsSentTogetherWithACallAreAnsweredInOrder) {
  Session session;
  session.send(call_line(1, Json{{"command", probe_command({"cat"})}, {"timeout_secs", 10}}) + "\n" +
               R"({"id":2,"method":"tools/list"})" + "\n" +
               call_line(3, Json{{"command", probe_command({"line=third"})}}) + "\n");
  const ToolReply first = read_tool_reply(session.read_line(), 1);
  ASSERT_TRUE(first.well_formed) << first.problem;
  EXPECT_TRUE(first.value == result_object(0, "", "")) << first.text;
  EXPECT_TRUE(session.read_line().starts_with(R"({"id":2,"jsonrpc":"2.0","result":{"tools":[{)"));
  const ToolReply third = read_tool_reply(session.read_line(), 3);
  ASSERT_TRUE(third.well_formed) << third.problem;
  EXPECT_TRUE(third.value == result_object(0, "third\n", "")) << third.text;
}

TEST(VexilCmdInput, InvalidUtf8InputEndsWithStatusOne) {
  Session session;
  session.send(R"({"id":1,"method":"ping"})"
               "\n\xFF\xFE\n"
               R"({"id":2,"method":"ping"})"
               "\n");
  const auto ending = session.finish();
  EXPECT_EQ(ending.status, 1);
  EXPECT_EQ(ending.rest_of_stdout,
            R"({"error":{"code":-32601,"message":"method not found: ping"},"id":1,"jsonrpc":"2.0"})"
            "\n");
  EXPECT_EQ(ending.stderr_text, "Error: stream did not contain valid UTF-8\n");
}

TEST(VexilCmdInput, EndOfInputEndsWithStatusZeroAndNoFrameworkLogs) {
  // The host's filter variable asks for everything; the server's filter is
  // fixed and must not follow it.
  std::optional<Session> started;
  {
    test_support::EnvGuard filter("TALLOWFEN_LOG");
    filter.set("trace");
    started.emplace();
  }
  Session& session = *started;
  // Invalid JSON and the end of input are framework events; the fixed
  // filter keeps them off standard error.
  session.send("{not json\n[1,2\n  \n");
  session.send(R"({"id":1,"method":"tools/call","params":{"name":"run_command","arguments":{"command":)" +
               quoted(probe_command({})) + "}}}");
  const auto ending = session.finish();
  EXPECT_EQ(ending.status, 0);
  EXPECT_TRUE(ending.rest_of_stdout.starts_with(
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"exit_code\": 0,)"))
      << ending.rest_of_stdout;
  EXPECT_EQ(ending.stderr_text, "");
}

TEST(VexilCmdInput, ImmediateEndOfInput) {
  Session session;
  const auto ending = session.finish();
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.rest_of_stdout, "");
  EXPECT_EQ(ending.stderr_text, "");
}

}  // namespace
