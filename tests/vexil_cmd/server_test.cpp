// vexil-cmd end to end: the real program started with piped standard
// streams, driven line by line as the host drives it.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os.h"
#include "platform/process.h"
#include "tallowfen/json_text.h"
#include "tallowfen/line_reader.h"
#include "test_support.h"

namespace {

using tallowfen::Json;

const char* const k_binary = TEST_BIN_DIR "/vexil-cmd";
constexpr std::size_t k_limit = 524288;
const std::string k_marker = "\n... [output truncated]";
const std::string k_replacement = "\xEF\xBF\xBD";

using test_support::TempDir;

// One running vexil-cmd with its three standard streams piped to the test.
class Session {
 public:
  Session() {
    platform::SpawnOptions options;
    options.argv = {k_binary};
    options.stdin_mode = platform::Stdio::pipe;
    options.stdout_mode = platform::Stdio::pipe;
    options.stderr_mode = platform::Stdio::pipe;
    auto child = platform::spawn(options);
    if (!child) throw std::runtime_error("cannot start vexil-cmd: " + child.error());
    m_child = std::move(*child);
    m_reader.emplace(m_child.stdout_pipe().get());
  }
  ~Session() {
    if (!m_finished) {
      m_child.stdin_pipe().close();
      (void)m_child.wait();
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void send(std::string_view bytes) {
    const auto written = platform::write_all(m_child.stdin_pipe().get(), bytes);
    if (!written) throw std::runtime_error("cannot write to vexil-cmd: " + written.error());
  }

  // The next output line with its line feed, or a marker text that matches
  // no expected reply.
  std::string read_line() {
    auto line = m_reader->next_line();
    if (!line) return "<read error: " + line.error() + ">";
    if (!*line) return "<end of output>";
    return **line + "\n";
  }

  std::string request(std::string_view line) {
    send(std::string(line) + "\n");
    return read_line();
  }

  struct Ending {
    int status = -1;
    std::string rest_of_stdout;
    std::string stderr_text;
  };

  // Closes the input, reads what is left and waits for the exit.
  Ending finish() {
    Ending ending;
    m_child.stdin_pipe().close();
    for (std::string line = read_line(); line != "<end of output>"; line = read_line()) {
      ending.rest_of_stdout += line;
      if (line.starts_with("<read error")) break;
    }
    auto status = m_child.drain_and_wait(
        std::nullopt, [&](std::string_view chunk) { ending.rest_of_stdout.append(chunk); },
        [&](std::string_view chunk) { ending.stderr_text.append(chunk); });
    m_finished = true;
    if (status && *status) ending.status = **status;
    return ending;
  }

 private:
  platform::Child m_child;
  std::optional<tallowfen::LineReader> m_reader;
  bool m_finished = false;
};

std::string call_line(int id, const Json& arguments) {
  return tallowfen::to_compact(
      Json{{"jsonrpc", "2.0"},
           {"id", id},
           {"method", "tools/call"},
           {"params", Json{{"name", "run_command"}, {"arguments", arguments}}}});
}

// The parts of a tool result reply that the tests look at.
struct ToolReply {
  bool well_formed = false;
  std::string problem;
  bool is_error = false;
  std::string text;
  Json value;  // the parsed text of a successful call
};

ToolReply read_tool_reply(const std::string& line, int id) {
  ToolReply out;
  auto reply = tallowfen::parse_json(line);
  if (!reply) {
    out.problem = "reply is not JSON: " + line.substr(0, 200);
    return out;
  }
  const Json& r = *reply;
  if (!r.is_object() || r.value("id", Json()) != Json(id) || r.value("jsonrpc", "") != "2.0" || !r.contains("result")) {
    out.problem = "not a result reply: " + line.substr(0, 200);
    return out;
  }
  const Json& result = r["result"];
  const Json& content = result.value("content", Json::array());
  if (content.size() != 1 || content[0].value("type", "") != "text" || !content[0]["text"].is_string()) {
    out.problem = "content is not one text item: " + line.substr(0, 200);
    return out;
  }
  if (result.contains("isError") && result["isError"] != true) {
    out.problem = "isError present but not true";
    return out;
  }
  out.is_error = result.contains("isError");
  out.text = content[0]["text"].get<std::string>();
  if (!out.is_error) {
    auto value = tallowfen::parse_json(out.text);
    if (!value) {
      out.problem = "text is not JSON: " + out.text.substr(0, 200);
      return out;
    }
    out.value = std::move(*value);
  }
  out.well_formed = true;
  return out;
}

Json result_object(int exit_code, const std::string& out, const std::string& err, bool out_cut = false,
                   bool err_cut = false) {
  return Json{{"exit_code", exit_code},
              {"stderr", err},
              {"stderr_truncated", err_cut},
              {"stdout", out},
              {"stdout_truncated", out_cut}};
}

TEST(VexilCmdTranscript, HandshakeListAndOneCallAreByteExact) {
  Session session;
  EXPECT_EQ(session.request(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"vexil-cmd","version":"0.1.0"}}})"
            "\n");
  // No reply to the notification: the next line read is the list's reply.
  session.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
               "\n");
  EXPECT_EQ(session.request(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"),
            R"({"id":2,"jsonrpc":"2.0","result":{"tools":[{"description":"Execute a shell command on the remote host. Returns stdout, stderr, and exit code.",)"
            R"("inputSchema":{"properties":{"command":{"description":"The shell command to execute","type":"string"},)"
            R"("timeout_secs":{"description":"Timeout in seconds. Default: 60","type":"integer"},)"
            R"("working_dir":{"description":"Working directory for the command. Default: system default","type":"string"}},)"
            R"("required":["command"],"type":"object"},"name":"run_command"}]}})"
            "\n");
  EXPECT_EQ(session.request(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"run_command","arguments":{"command":"echo hello"}}})"),
            R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"exit_code\": 0,\n  \"stderr\": \"\",\n  \"stderr_truncated\": false,\n  \"stdout\": \"hello\\n\",\n  \"stdout_truncated\": false\n}","type":"text"}]}})"
            "\n");
  EXPECT_EQ(session.request(R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":{"name":"run_command"}})"),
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
  const char* arguments;  // JSON text
  bool is_error;
  const char* error_text;  // for failures
  Json expected;           // for successes
};

const std::vector<CommandCase>& command_cases() {
  static const std::vector<CommandCase> cases = {
      {"a command's output and exit code", R"({"command":"echo hello"})", false, "",
       result_object(0, "hello\n", "")},
      {"a non-zero exit code is a normal result with both streams",
       R"({"command":"echo out; echo err >&2; exit 3"})", false, "", result_object(3, "out\n", "err\n")},
      {"a process killed by signal 9 reports 137", R"({"command":"echo before; kill -9 $$"})", false, "",
       result_object(137, "before\n", "")},
      {"a process killed by signal 15 reports 143", R"({"command":"kill -TERM $$"})", false, "",
       result_object(143, "", "")},
      {"invalid UTF-8 output becomes U+FFFD per maximal invalid subsequence",
       R"({"command":"printf 'a\\377b\\300\\257c\\342\\202d' >&2; printf '\\342\\202\\254'"})", false, "",
       result_object(0, "\xE2\x82\xAC", "a" + k_replacement + "b" + k_replacement + k_replacement + "c" +
                                             k_replacement + "d")},
      {"the command's standard input is the null device", R"({"command":"readlink /proc/self/fd/0"})", false, "",
       result_object(0, "/dev/null\n", "")},
      {"a command that reads its input sees its end at once", R"({"command":"cat; echo \"rc=$?\"","timeout_secs":10})", false, "",
       result_object(0, "rc=0\n", "")},
      {"a time-out given as a string falls back to the default and the call runs",
       R"({"command":"echo s","timeout_secs":"30"})", false, "", result_object(0, "s\n", "")},
      {"the largest time-out means no deadline",
       R"({"command":"echo m","timeout_secs":18446744073709551615})", false, "", result_object(0, "m\n", "")},
      {"the server's environment is passed on", R"({"command":"printf %s \"$VEXIL_TEST_MARK\""})", false, "",
       result_object(0, "mark-42", "")},
      {"a command with arguments that need quoting stays one argument",
       R"({"command":"printf '%s|' \"a b\" 'c\"d' "})", false, "", result_object(0, "a b|c\"d|", "")},
      {"a background process holding a pipe is waited for", R"({"command":"(sleep 0.2; echo late) & echo early"})",
       false, "", result_object(0, "early\nlate\n", "")},
      {"both pipes drained at once: a full stderr does not stall",
       R"({"command":"head -c 3000000 /dev/zero | tr '\\000' e >&2; echo done"})", false, "",
       result_object(0, "done\n", std::string(k_limit, 'e') + k_marker, false, true)},
      {"command missing", R"({})", true, "missing required field: command", Json()},
      {"command as a number", R"({"command":5})", true, "missing required field: command", Json()},
      {"arguments that are not an object", R"("echo hi")", true, "missing required field: command", Json()},
      {"a working directory that does not exist",
       R"({"command":"echo never","working_dir":"/nonexistent/vexil-cmd-test"})", true,
       "failed to execute command: No such file or directory (os error 2)", Json()},
      {"a time-out of zero with a command still running", R"({"command":"sleep 2","timeout_secs":0})", true,
       "command timed out after 0 seconds", Json()},
  };
  return cases;
}

class VexilCmdCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::setenv("VEXIL_TEST_MARK", "mark-42", 1); }
};

TEST_F(VexilCmdCommands, EachCaseInOneSession) {
  // One session for all: a later case also shows that earlier ones left the
  // request pipe in order.
  Session session;
  int id = 100;
  for (const CommandCase& c : command_cases()) {
    SCOPED_TRACE(c.description);
    auto arguments = tallowfen::parse_json(c.arguments);
    ASSERT_TRUE(arguments.ok()) << arguments.error();
    ++id;
    const ToolReply reply = read_tool_reply(session.request(call_line(id, *arguments)), id);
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

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

const std::vector<LimitCase>& limit_cases() {
  static const std::vector<LimitCase> cases = {
      {"stdout of exactly the limit is whole", "head -c 524288 /dev/zero | tr '\\000' x", false,
       std::string(k_limit, 'x'), false},
      {"stdout one byte over is cut and marked", "head -c 524289 /dev/zero | tr '\\000' x", false,
       std::string(k_limit, 'x') + k_marker, true},
      {"stderr of exactly the limit is whole", "head -c 524288 /dev/zero | tr '\\000' y >&2", true,
       std::string(k_limit, 'y'), false},
      {"stderr one byte over is cut and marked", "head -c 524289 /dev/zero | tr '\\000' y >&2", true,
       std::string(k_limit, 'y') + k_marker, true},
      {"replacement characters count three bytes: just under", "head -c 174762 /dev/zero | tr '\\000' '\\377'",
       false, repeat(k_replacement, 174762), false},
      {"replacement characters count three bytes: over, cut before a character",
       "head -c 174763 /dev/zero | tr '\\000' '\\377'", false, repeat(k_replacement, 174762) + k_marker, true},
      {"a stream far beyond the limit", "head -c 50000000 /dev/zero | tr '\\000' z", false,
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
  std::filesystem::create_directory(dir.path() / "sub dir");
  Session session;
  const auto where = (dir.path() / "sub dir").string();
  const ToolReply reply =
      read_tool_reply(session.request(call_line(1, Json{{"command", "pwd -P; ls .."}, {"working_dir", where}})), 1);
  ASSERT_TRUE(reply.well_formed) << reply.problem;
  EXPECT_TRUE(reply.value == result_object(0, where + "\nsub dir\n", "")) << reply.text;
}

// State letter of a process from /proc, or none when it does not exist.
std::optional<char> process_state(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

TEST(VexilCmdTimeout, OnlyTheMessageComesBackAndTheProcessKeepsRunning) {
  TempDir dir;
  const auto pid_file = (dir.path() / "pid").string();
  Session session;
  const std::string command =
      "echo partial; echo partial-err >&2; echo $$ > '" + pid_file + "'; exec sleep 30";
  const ToolReply reply =
      read_tool_reply(session.request(call_line(7, Json{{"command", command}, {"timeout_secs", 1}})), 7);
  ASSERT_TRUE(reply.well_formed) << reply.problem;
  EXPECT_TRUE(reply.is_error);
  EXPECT_EQ(reply.text, "command timed out after 1 seconds");

  std::ifstream in(pid_file);
  long pid = 0;
  ASSERT_TRUE(in >> pid) << "the command never wrote its pid";
  const auto state = process_state(pid);
  ASSERT_TRUE(state.has_value()) << "the command's process is gone";
  EXPECT_NE(*state, 'Z') << "the command's process has ended";
  ::kill(static_cast<pid_t>(pid), SIGKILL);  // our own leftover
  // Once ended, the leftover waits as a zombie of the server...
  for (int i = 0; i < 500 && process_state(pid) != std::optional<char>('Z'); ++i) ::usleep(10'000);
  EXPECT_EQ(process_state(pid), std::optional<char>('Z'));

  // The server goes on serving...
  EXPECT_EQ(session.request(R"({"id":8,"method":"nothing"})"),
            R"({"error":{"code":-32601,"message":"method not found: nothing"},"id":8,"jsonrpc":"2.0"})"
            "\n");
  // ...and the next command collects the ended leftover.
  const ToolReply next = read_tool_reply(session.request(call_line(9, Json{{"command", "true"}})), 9);
  ASSERT_TRUE(next.well_formed) << next.problem;
  EXPECT_FALSE(next.is_error) << next.text;
  EXPECT_EQ(process_state(pid), std::nullopt);
  const auto ending = session.finish();
  EXPECT_EQ(ending.status, 0);
}

TEST(VexilCmdInput, RequestsSentTogetherWithACallAreAnsweredInOrder) {
  Session session;
  session.send(call_line(1, Json{{"command", "cat"}, {"timeout_secs", 10}}) + "\n" + R"({"id":2,"method":"tools/list"})" + "\n" +
               call_line(3, Json{{"command", "echo third"}}) + "\n");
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
  ::setenv("TALLOWFEN_LOG", "trace", 1);
  Session session;
  ::unsetenv("TALLOWFEN_LOG");
  // Invalid JSON and the end of input are framework events; the fixed
  // filter keeps them off standard error.
  session.send("{not json\n[1,2\n  \n");
  session.send(R"({"id":1,"method":"tools/call","params":{"name":"run_command","arguments":{"command":"true"}}})");
  const auto ending = session.finish();
  EXPECT_EQ(ending.status, 0);
  EXPECT_TRUE(ending.rest_of_stdout.starts_with(R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"exit_code\": 0,)"))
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
