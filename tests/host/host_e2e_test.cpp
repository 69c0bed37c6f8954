// The real host binary driven the way the desktop front-end drives it: JSON
// lines on piped standard streams, log lines on standard error.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "fake_skill.h"
#include "platform/file.h"
#include "platform/os.h"
#include "platform/process.h"
#include "tallowfen/json_text.h"
#include "test_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tallowfen::Json;
using tallowfen::parse_json;
using tallowfen::to_compact;
using test_support::Driver;
using test_support::make_binary_skill;
using test_support::split_lines;
using test_support::TempDir;
using test_support::tools_named;
using test_support::write_file;

namespace {

using test_support::host_binary;

// A host started in a temporary folder with its own HOME and no colour.
struct Host {
  TempDir temp;
  std::unique_ptr<Driver> driver;

  explicit Host(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> argv{host_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    env.insert(env.begin(), {"HOME=" + (temp.path() / "home").string(), "NO_COLOR=1", "-TALLOWFEN_LOG"});
    start(std::move(argv), std::move(env), temp.path());
  }
  Host(std::vector<std::string> argv, std::vector<std::string> env, fs::path cwd) { start(argv, env, cwd); }

  void start(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& cwd) {
    driver = std::make_unique<Driver>(std::move(argv), cwd, std::move(env));
  }
  Json next() {
    auto line = driver->read_line(30s);
    EXPECT_TRUE(line.has_value()) << "no line from the host; stderr:\n" << driver->stderr_text(0ms);
    return line ? Json::parse(*line) : Json();
  }
  std::string next_raw() { return driver->read_line(30s).value_or("<none>"); }
};

const std::regex k_log_line(
    R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [a-z_:]+: .*$)");

}  // namespace

TEST(HostStartup, CapabilitiesReadyComesFirstEvenWithRequestsWaiting) {
  Host host;
  host.driver->send(R"({"type":"listTools","id":1})");
  host.driver->send(R"({"type":"nope","id":2})");
  EXPECT_EQ(host.next_raw(), R"({"tools":[],"type":"capabilitiesReady"})");
  EXPECT_EQ(host.next_raw(), R"({"id":1,"tools":[],"type":"toolResult"})");
  EXPECT_EQ(host.next_raw(), R"({"error":"unknown message type: nope","id":2,"type":"error"})");
  host.driver->close_stdin();
  EXPECT_EQ(host.driver->wait(), 0);
  const auto log = host.driver->stderr_text();
  EXPECT_NE(log.find(" INFO tallowfen_skill_host: tallowfen-skill-host starting, skills_dirs=[\"skills\"]\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" WARN tallowfen_skill_host::skill_registry: skills directory not found: skills\n"),
            std::string::npos);
  EXPECT_NE(log.find(" INFO tallowfen_skill_host: tallowfen-skill-host stdin closed, exiting\n"), std::string::npos);
  for (const auto& line : split_lines(log)) EXPECT_TRUE(std::regex_match(line, k_log_line)) << line;
}

TEST(HostProtocol, TranscriptWithoutSkills) {
  struct Step {
    const char* description;
    std::string input;     // one line, sent with a line feed unless it already ends
    std::string expected;  // exact reply line; empty: no reply
  };
  const std::string deep127 = std::string(126, '[') + std::string(126, ']');
  const std::string deep128 = std::string(127, '[') + std::string(127, ']');
  const std::vector<Step> steps{
      {"id absent gives null", R"({"type":"listTools"})", R"({"id":null,"tools":[],"type":"toolResult"})"},
      {"string id", R"({"type":"listTools","id":"a/\u00e9"})", R"({"id":"a/é","tools":[],"type":"toolResult"})"},
      {"object id re-ordered", R"({"type":"listTools","id":{"b":1,"a":{"d":2,"c":3}}})",
       R"({"id":{"a":{"c":3,"d":2},"b":1},"tools":[],"type":"toolResult"})"},
      {"array id", R"({"type":"listTools","id":[true,false,null]})",
       R"({"id":[true,false,null],"tools":[],"type":"toolResult"})"},
      {"numbers: integers unchanged, others shortest",
       R"({"type":"listTools","id":[1.50,-0,18446744073709551615,-9223372036854775808,1e2]})",
       R"({"id":[1.5,0,18446744073709551615,-9223372036854775808,100.0],"tools":[],"type":"toolResult"})"},
      {"escapes", R"({"type":"listTools","id":"\"\\\b\f\n\r\t\u0001\u001f/"})",
       R"({"id":"\"\\\b\f\n\r\t\u0001\u001f/","tools":[],"type":"toolResult"})"},
      {"empty object", "{}", R"({"error":"unknown message type: ","id":null,"type":"error"})"},
      {"a number", "42", R"({"error":"unknown message type: ","id":null,"type":"error"})"},
      {"an array with an object inside", R"([{"type":"listTools","id":1}])",
       R"({"error":"unknown message type: ","id":null,"type":"error"})"},
      {"type of the wrong case", R"({"type":"ListTools","id":3})",
       R"({"error":"unknown message type: ListTools","id":3,"type":"error"})"},
      {"type not a string", R"({"type":1,"id":4})", R"({"error":"unknown message type: ","id":4,"type":"error"})"},
      {"tool call without tool", R"({"type":"toolCall","id":5})",
       R"({"error":"unknown tool: ","id":5,"type":"toolError"})"},
      {"tool call of an unknown tool", R"({"type":"toolCall","id":6,"tool":"run_command","args":{}})",
       R"({"error":"unknown tool: run_command","id":6,"type":"toolError"})"},
      {"reload of an unknown skill", R"({"type":"reloadSkill","id":7,"skill":"ghost"})",
       R"({"error":"skill 'ghost' not found","id":7,"type":"toolError"})"},
      {"reload of a path", R"({"type":"reloadSkill","id":8,"skill":"../skills"})",
       R"({"error":"skill '../skills' not found","id":8,"type":"toolError"})"},
      {"blank line", "", ""},
      {"white space only", " \t \xe3\x80\x80 \xc2\xa0", ""},
      {"not JSON", "hello there", ""},
      {"two values", "{} {}", ""},
      {"trailing garbage", R"({"type":"listTools"} x)", ""},
      {"127 levels accepted", R"({"type":"listTools","id":)" + deep127 + "}",
       R"({"id":)" + deep127 + R"(,"tools":[],"type":"toolResult"})"},
      {"128 levels rejected", R"({"type":"listTools","id":)" + deep128 + "}", ""},
      {"surrounded by Unicode white space", "\xe2\x80\x83{\"type\":\"listTools\",\"id\":9}\xe3\x80\x80",
       R"({"id":9,"tools":[],"type":"toolResult"})"},
      {"CR LF ending", "{\"type\":\"listTools\",\"id\":10}\r\n", R"({"id":10,"tools":[],"type":"toolResult"})"},
      {"a byte order mark before a request is not JSON", "\xEF\xBB\xBF{\"type\":\"listTools\",\"id\":11}", ""},
      {"a byte order mark after white space is not JSON either", " \xEF\xBB\xBF{\"type\":\"listTools\",\"id\":12}", ""},
      {"raw SUB past the 16th byte of a string", "{\"type\":\"listTools\",\"id\":\"abcdefghijklmnopq\x1A\"}", ""},
      {"raw US past the 16th byte of a key", "{\"type\":\"listTools\",\"id\":2,\"abcdefghijklmnopqr\x1F\":0}", ""},
      {"raw ESC right after an escape", "{\"type\":\"listTools\",\"id\":\"abcdefghijklmnopq\\n\x1B\"}", ""},
      {"escaped SUB, US and ESC are kept", R"({"type":"listTools","id":"abcdefghijklmnopq\u001a\u001f\u001b"})",
       R"({"id":"abcdefghijklmnopq\u001a\u001f\u001b","tools":[],"type":"toolResult"})"},
      {"a byte order mark inside a string is kept", "{\"type\":\"listTools\",\"id\":\"\xEF\xBB\xBF\"}",
       "{\"id\":\"\xEF\xBB\xBF\",\"tools\":[],\"type\":\"toolResult\"}"},
      {"a NUL after a request, then text", std::string(R"({"type":"listTools","id":13})") + '\0' + " this is not JSON",
       ""},
      {"a NUL after a request", std::string(R"({"type":"listTools","id":14})") + '\0', ""},
  };
  Host host;
  std::string expected_output = "{\"tools\":[],\"type\":\"capabilitiesReady\"}\n";
  for (const auto& step : steps) {
    host.driver->send_raw(step.input.ends_with("\n") ? step.input : step.input + "\n");
    if (!step.expected.empty()) expected_output += step.expected + "\n";
  }
  // The last line has no line feed and is still answered.
  host.driver->send_raw(R"({"type":"listTools","id":"last"})");
  expected_output += "{\"id\":\"last\",\"tools\":[],\"type\":\"toolResult\"}\n";
  host.driver->close_stdin();
  const auto output = host.driver->read_rest();
  const auto got = split_lines(output);
  const auto want = split_lines(expected_output);
  ASSERT_EQ(got.size(), want.size()) << output;
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "line " << i;
  EXPECT_EQ(host.driver->wait(), 0);

  const auto log = host.driver->stderr_text();
  EXPECT_NE(log.find(" WARN tallowfen_skill_host: invalid JSON from Qt: hello there \xe2\x80\x94 "), std::string::npos)
      << log;
  EXPECT_NE(log.find(" WARN tallowfen_skill_host: unknown message type from Qt: ListTools\n"), std::string::npos);
  EXPECT_NE(
      log.find(" ERROR tallowfen_skill_host: tool call failed: tool=run_command, error=unknown tool: run_command\n"),
      std::string::npos);
  EXPECT_NE(log.find(" INFO tallowfen_skill_host: reloading skill: ghost\n"), std::string::npos);
  EXPECT_NE(
      log.find(" WARN tallowfen_skill_host: invalid JSON from Qt: \xEF\xBB\xBF{\"type\":\"listTools\",\"id\":11} "),
      std::string::npos)
      << log;
  EXPECT_NE(log.find(" WARN tallowfen_skill_host: invalid JSON from Qt: {\"type\":\"listTools\",\"id\":"
                     "\"abcdefghijklmnopq\x1A\"} \xE2\x80\x94 syntax error while parsing value - invalid string: "
                     "control character U+001A (SUB) must be escaped to \\u001A; last read: "
                     "'\"abcdefghijklmnopq<U+001A>' at line 1 column 44\n"),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find(std::string(R"( WARN tallowfen_skill_host: invalid JSON from Qt: {"type":"listTools","id":13})") + '\0' +
               " this is not JSON \xE2\x80\x94 syntax error while parsing value - invalid literal; last read: "
               "'13}<U+0000>'; expected end of input at line 1 column 29\n"),
      std::string::npos)
      << log;
  // Blank and white-space lines leave no trace.
  EXPECT_EQ(log.find("invalid JSON from Qt:  "), std::string::npos);
}

TEST(HostProtocol, InvalidUtf8EndsTheHostWithStatusOne) {
  Host host;
  host.driver->send(R"({"type":"listTools","id":1})");
  host.driver->send_raw("{\"type\":\"listTools\",\"id\":\"\xc3\x28\"}\n");
  host.driver->send(R"({"type":"listTools","id":3})");
  EXPECT_EQ(host.next_raw(), R"({"tools":[],"type":"capabilitiesReady"})");
  EXPECT_EQ(host.next_raw(), R"({"id":1,"tools":[],"type":"toolResult"})");
  EXPECT_EQ(host.driver->read_line(10s), std::nullopt);
  EXPECT_EQ(host.driver->wait(), 1);
  const auto log = host.driver->stderr_text();
  EXPECT_TRUE(log.ends_with("Error: stream did not contain valid UTF-8\n")) << log;
}

TEST(HostProtocol, ClosedStdoutDoesNotStopTheHost) {
  Host host;
  host.driver->close_stdout();
  for (int i = 0; i < 3; ++i) host.driver->send(R"({"type":"listTools","id":1})");
  host.driver->close_stdin();
  EXPECT_EQ(host.driver->wait(), 0);
  const auto log = host.driver->stderr_text();
  EXPECT_NE(
      log.find("ERROR tallowfen_skill_host: failed to write to stdout: " + test_support::closed_pipe_error() + "\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("tallowfen-skill-host stdin closed, exiting"), std::string::npos);
}

TEST(HostCommandLine, HelpAndErrors) {
  struct Case {
    const char* description;
    std::vector<std::string> args;
    int status;
    bool help_on_stdout;
    std::string error_text = "";
  };
  const std::string missing = "error: --skills-dir: 1 required SKILLS_DIR missing";
  const Case cases[] = {
      {"--help", {"--help"}, 0, true},
      {"-h after a valid option", {"--skills-dir", "x", "-h"}, 0, true},
      {"unknown option", {"--verbose"}, 2, false},
      {"missing value", {"--skills-dir"}, 2, false, missing},
      {"an option where the value belongs: --help", {"--skills-dir", "--help"}, 2, false, missing},
      {"an option where the value belongs: -x", {"--skills-dir", "-x"}, 2, false, missing},
      {"an option where the value belongs: --", {"--skills-dir", "--"}, 2, false, missing},
      {"an option where the second value belongs",
       {"--skills-dir", "a", "--skills-dir", "--verbose"},
       2,
       false,
       missing},
      {"positional argument", {"extra"}, 2, false},
      {"one value per occurrence", {"--skills-dir", "a", "b"}, 2, false},
      {"value that is not Unicode (a lone surrogate)", {"--skills-dir", "bad\xED\xA0\x80"}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    TempDir temp;
    // A skill that would start a server proves nothing is scanned.
    make_binary_skill(temp.path() / "skills", "s", "s", tools_named({"t"}));
    std::vector<std::string> argv{host_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Driver driver(argv, temp.path(), {"NO_COLOR=1"});
    driver.close_stdin();
    const auto out = driver.read_rest();
    EXPECT_EQ(driver.wait(), c.status);
    const auto err = driver.stderr_text();
    if (c.help_on_stdout) {
      EXPECT_NE(out.find("Tallowfen skill host"), std::string::npos) << out;
      EXPECT_NE(out.find("--skills-dir SKILLS_DIR"), std::string::npos) << out;
      EXPECT_NE(out.find("Directories containing skill sub-directories with SKILL.md files (can be specified "
                         "multiple times)"),
                std::string::npos);
      EXPECT_NE(out.find("skills]"), std::string::npos);
      EXPECT_NE(out.find("Print help"), std::string::npos);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(out, "");
      EXPECT_NE(err.find("Usage: tallowfen-skill-host"), std::string::npos) << err;
      EXPECT_EQ(err.find("starting"), std::string::npos);
      EXPECT_NE(err.find(c.error_text), std::string::npos) << err;
    }
  }
}

TEST(HostCommandLine, ValuesThatStartWithADash) {
  struct Case {
    const char* description;
    std::vector<std::string> args;
    std::string skills_dirs;
  };
  const Case cases[] = {
      {"a value given with = may start with a dash", {"--skills-dir=-x"}, R"(["-x"])"},
      {"a lone dash is a value", {"--skills-dir", "-"}, R"(["-"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    TempDir temp;
    std::vector<std::string> argv{host_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Driver driver(argv, temp.path(), {"NO_COLOR=1", "-TALLOWFEN_LOG"});
    driver.close_stdin();
    EXPECT_EQ(driver.read_rest(), "{\"tools\":[],\"type\":\"capabilitiesReady\"}\n");
    EXPECT_EQ(driver.wait(), 0);
    const auto err = driver.stderr_text();
    EXPECT_NE(err.find("tallowfen-skill-host starting, skills_dirs=" + c.skills_dirs + "\n"), std::string::npos) << err;
  }
}

TEST(HostLogging, ColourAndFilter) {
  struct Case {
    const char* description;
    std::vector<std::string> env;
    bool colour;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::string starting = "tallowfen-skill-host starting, skills_dirs=";
  // Time, level and target each wrapped in their own escapes.
  const std::string coloured = "Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mtallowfen_skill_host:\x1b[0m " + starting;
  const std::string not_found = "skills directory not found: skills";
  const Case cases[] = {
      {"NO_COLOR empty keeps colour", {"NO_COLOR=", "-TALLOWFEN_LOG"}, true, {coloured, not_found}, {}},
      {"NO_COLOR unset keeps colour", {"-NO_COLOR", "-TALLOWFEN_LOG"}, true, {starting}, {}},
      {"NO_COLOR=1 drops colour",
       {"NO_COLOR=1", "-TALLOWFEN_LOG"},
       false,
       {"Z  INFO tallowfen_skill_host: " + starting, not_found},
       {}},
      {"a longer directive governs its target",
       {"NO_COLOR=1", "TALLOWFEN_LOG=tallowfen_skill_host::skill_registry=error"},
       false,
       {starting},
       {not_found}},
      {"the host's own directive is replaced by info",
       {"NO_COLOR=1", "TALLOWFEN_LOG=tallowfen_skill_host=error"},
       false,
       {starting, not_found},
       {}},
      {"invalid directives are ignored",
       {"NO_COLOR=1", "TALLOWFEN_LOG=loud,=x,a=b=c"},
       false,
       {starting, not_found},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    TempDir temp;
    Driver driver({host_binary()}, temp.path(), c.env);
    driver.close_stdin();
    driver.read_rest();
    EXPECT_EQ(driver.wait(), 0);
    const auto log = driver.stderr_text();
    EXPECT_EQ(log.find("\x1b[") != std::string::npos, c.colour) << log;
    for (const auto& text : c.present) EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    for (const auto& text : c.absent) EXPECT_EQ(log.find(text), std::string::npos) << text << "\n" << log;
  }
}

TEST(HostSkills, StartupReportToolCallsAndLogs) {
  Host host_setup_only;  // provides a temporary folder
  const fs::path skills = host_setup_only.temp.path() / "s";
  make_binary_skill(skills, "alpha", "alpha", tools_named({"mixed", "no_content", "is_error", "error_reply", "noise"}));
  make_binary_skill(skills, "beta", "beta", tools_named({"die"}));
  make_binary_skill(skills, "gamma", "gamma", tools_named({"echo"}));
  make_binary_skill(skills, "otheros", "otheros", tools_named({"w"}), "normal", "    os: [plan9]\n");
  make_binary_skill(skills, "broken", "broken", tools_named({"b"}), "init_error");
  // A program every machine has: the shell.
  const std::string shell = platform::shell_command("").argv.front();
  write_file(skills / "needy" / "SKILL.md",
             "---\nname: needy\nmetadata:\n  openclaw:\n    requires:\n      bins: [" + shell +
                 ", no-such-prog-1, no-such-prog-2]\n"
                 "    install:\n      - id: x\n        kind: npm\n        package: p\n---\n");
  write_file(skills / "plain" / "SKILL.md", "---\nname: plain\n---\n");
  host_setup_only.driver->close_stdin();

  Host host({host_binary(), "--skills-dir", skills.string()},
            {std::string(platform::k_user_profile_variable) + "=" + host_setup_only.temp.path().string(), "NO_COLOR=1",
             "-TALLOWFEN_LOG"},
            host_setup_only.temp.path());
  const Json ready = host.next();
  EXPECT_EQ(ready["type"], "capabilitiesReady");
  std::vector<std::string> names;
  for (const auto& tool : ready["tools"]) names.push_back(tool["name"]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"mixed", "no_content", "is_error", "error_reply", "noise", "die", "echo"}));

  // The failures follow, in scan order (the listing order of the folder).
  std::set<std::string> failures;
  for (int i = 0; i < 2; ++i) failures.insert(host.next_raw());
  EXPECT_EQ(
      failures,
      (std::set<std::string>{
          R"({"missing":["no-such-prog-1","no-such-prog-2"],"reason":"missing_deps","skill":"needy","type":"skillLoadFailed"})",
          R"({"reason":"start_failed","skill":"broken","type":"skillLoadFailed"})"}));

  struct Call {
    const char* description;
    std::string request;
    std::string reply;
  };
  const Call calls[] = {
      {"text items joined", R"({"type":"toolCall","id":1,"tool":"mixed"})",
       R"({"id":1,"result":"a\nb","type":"toolResult"})"},
      {"whole result without a content array", R"({"type":"toolCall","id":2,"tool":"no_content","args":{}})",
       R"({"id":2,"result":{"content":"not an array","value":42},"type":"toolResult"})"},
      {"isError passes as text", R"({"type":"toolCall","id":3,"tool":"is_error"})",
       R"({"id":3,"result":"it failed","type":"toolResult"})"},
      {"server error reply", R"({"type":"toolCall","id":4,"tool":"error_reply"})",
       R"({"error":"MCP error: {\"code\":-32000,\"message\":\"tool exploded\"}","id":4,"type":"toolError"})"},
      {"noise is skipped", R"({"type":"toolCall","id":5,"tool":"noise"})",
       R"({"id":5,"result":"clean","type":"toolResult"})"},
      {"args without args", R"({"type":"toolCall","id":6,"tool":"echo"})",
       R"({"id":6,"result":"{}","type":"toolResult"})"},
      {"args null", R"({"type":"toolCall","id":7,"tool":"echo","args":null})",
       R"({"id":7,"result":"null","type":"toolResult"})"},
      {"a server that dies mid-call", R"({"type":"toolCall","id":8,"tool":"die"})",
       R"({"error":"MCP responder dropped","id":8,"type":"toolError"})"},
      {"and stays dead", R"({"type":"toolCall","id":9,"tool":"die"})",
       R"({"error":"MCP responder dropped","id":9,"type":"toolError"})"},
      {"other skills keep working", R"({"type":"toolCall","id":10,"tool":"echo","args":{"k":[1]}})",
       R"({"id":10,"result":"{\"k\":[1]}","type":"toolResult"})"},
      {"the dead skill's tools are still listed", R"({"type":"listTools","id":11})", ""},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.description);
    host.driver->send(call.request);
    const auto reply = host.next_raw();
    if (call.reply.empty()) {
      EXPECT_EQ(Json::parse(reply)["tools"].size(), 7u);
    } else {
      EXPECT_EQ(reply, call.reply);
    }
  }
  host.driver->close_stdin();
  EXPECT_EQ(host.driver->wait(), 0);
  const auto log = host.driver->stderr_text();
  const std::string skill_dir = (skills / "plain").string();
  const std::vector<std::string> expected_lines{
      " INFO tallowfen_skill_host::skill_registry: Loaded skill: alpha\n",
      " INFO tallowfen_skill_host::skill_registry: Skill 'otheros' does not support OS '" +
          std::string(platform::k_os_name) + "', skipping\n",
      " INFO tallowfen_skill_host::skill_registry: Loaded skill: otheros\n",
      " WARN tallowfen_skill_host::skill_registry: Skill 'needy' missing dependencies: [\"no-such-prog-1\", "
      "\"no-such-prog-2\"]\n",
      " INFO tallowfen_skill_host::skill_registry: Loaded skill: needy\n",
      " WARN tallowfen_skill_host::skill_registry: Failed to load skill at " + skill_dir + ": no openclaw metadata\n",
      " WARN tallowfen_skill_host::skill_registry: Failed to load skill at " + (skills / "broken").string() +
          ": MCP error: {\"code\":-32603,\"message\":\"cannot initialize\"}\n",
      " INFO tallowfen_skill_host::mcp_client: McpClient: skill 'alpha' started\n",
      " INFO tallowfen_skill_host::mcp_client: McpClient: skill 'alpha' has 5 tool(s)\n",
      " WARN tallowfen_skill_host::mcp_client: McpClient[alpha]: invalid JSON from server: this is not json "
      "\xe2\x80\x94 ",
      " INFO tallowfen_skill_host::mcp_client: McpClient[beta]: stdout closed\n",
      "ERROR tallowfen_skill_host: tool call failed: tool=die, error=MCP responder dropped\n",
  };
  for (const auto& expected : expected_lines) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
  for (const auto& line : split_lines(log)) EXPECT_TRUE(std::regex_match(line, k_log_line)) << line;
}

TEST(HostSkills, Reloads) {
  TempDir temp;
  const fs::path skills = temp.path() / "skills";
  make_binary_skill(skills, "alpha", "alpha", tools_named({"a1", "a2"}));
  make_binary_skill(skills, "renamed_folder", "other_name", tools_named({"o"}));
  Host host({host_binary()}, {"HOME=" + temp.path().string(), "NO_COLOR=1"}, temp.path());
  EXPECT_EQ(host.next()["tools"].size(), 3u);

  struct Step {
    const char* description;
    std::function<void()> change;
    std::string request;
    std::vector<std::string> replies;
  };
  const Json changed = tools_named({"a1", "a2"}, "changed");
  const std::vector<Step> steps{
      {"same tools: only ok",
       [] {},
       R"({"type":"reloadSkill","id":1,"skill":"alpha"})",
       {R"({"id":1,"result":"ok","type":"toolResult"})"}},
      {"a changed description is reported as added",
       [&] { write_file(skills / "alpha" / "srv.tools.json", tools_named({"a1"}, "changed").dump()); },
       R"({"type":"reloadSkill","id":2,"skill":"alpha"})",
       {R"({"id":2,"result":"ok","type":"toolResult"})",
        R"({"added":[{"description":"changed","inputSchema":{"type":"object"},"name":"a1"}],"removed":[],"type":"capabilitiesChanged"})"}},
      {"now failing to start: toolError and the new record",
       [&] { make_binary_skill(skills, "alpha", "alpha", tools_named({"a1"}), "init_error"); },
       R"({"type":"reloadSkill","id":3,"skill":"alpha"})",
       {R"({"error":"MCP error: {\"code\":-32603,\"message\":\"cannot initialize\"}","id":3,"type":"toolError"})",
        R"({"reason":"start_failed","skill":"alpha","type":"skillLoadFailed"})"}},
      {"its tools are gone",
       [] {},
       R"({"type":"listTools","id":4})",
       {R"({"id":4,"tools":[{"description":"d","inputSchema":{"type":"object"},"name":"o"}],"type":"toolResult"})"}},
      {"missing programs: ok and nothing more",
       [&] {
         write_file(
             skills / "alpha" / "SKILL.md",
             "---\nname: alpha\nmetadata:\n  openclaw:\n    requires:\n      bins: [no-such-prog]\n    install:\n"
             "      - {id: x, kind: uvx, package: p}\n---\n");
       },
       R"({"type":"reloadSkill","id":5,"skill":"alpha"})",
       {R"({"id":5,"result":"ok","type":"toolResult"})"}},
      {"records are matched by manifest name, not folder",
       [&] { make_binary_skill(skills, "renamed_folder", "other_name", tools_named({"o"}), "init_error"); },
       R"({"type":"reloadSkill","id":6,"skill":"renamed_folder"})",
       {R"({"error":"MCP error: {\"code\":-32603,\"message\":\"cannot initialize\"}","id":6,"type":"toolError"})"}},
      {"a reload by manifest name finds no folder of that name",
       [] {},
       R"({"type":"reloadSkill","id":7,"skill":"other_name"})",
       {R"({"error":"skill 'other_name' not found","id":7,"type":"toolError"})"}},
      {"back to working: the tools come back as added",
       [&] { make_binary_skill(skills, "alpha", "alpha", tools_named({"a1"})); },
       R"({"type":"reloadSkill","id":8,"skill":"alpha"})",
       {R"({"id":8,"result":"ok","type":"toolResult"})",
        R"({"added":[{"description":"d","inputSchema":{"type":"object"},"name":"a1"}],"removed":[],"type":"capabilitiesChanged"})"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.description);
    step.change();
    host.driver->send(step.request);
    for (const auto& reply : step.replies) EXPECT_EQ(host.next_raw(), reply);
  }
  // Nothing unsolicited was written in between.
  host.driver->close_stdin();
  EXPECT_EQ(host.driver->read_rest(), "");
  EXPECT_EQ(host.driver->wait(), 0);
}

// A reload reports a descriptor as added when its written form is new, even
// where the numbers compare equal (1 and 1.0, 0 and -0.0).
TEST(HostSkills, ReloadComparesDescriptorsAsWritten) {
  struct Case {
    const char* description;
    std::string before;  // the "default" member of the schema, as the server writes it
    std::string after;
    bool reported;
  };
  const Case cases[] = {
      {"1 became 1.0", "1", "1.0", true},
      {"1.0 became 1", "1.0", "1", true},
      {"0 became -0.0", "0", "-0.0", true},
      {"0.0 became -0.0", "0.0", "-0.0", true},
      {"1.0 stays 1.0", "1.0", "1.0", false},
      {"1.50 and 1.5 are written alike", "1.50", "1.5", false},
      {"1e2 and 100.0 are written alike", "1e2", "100.0", false},
      {"an integer stays an integer", "7", "7", false},
  };
  auto tools_text = [](const std::string& number) {
    return R"([{"description":"d","inputSchema":{"default":)" + number + R"(,"type":"object"},"name":"t"}])";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    TempDir temp;
    const fs::path skills = temp.path() / "skills";
    make_binary_skill(skills, "s", "s", tools_named({"t"}));
    write_file(skills / "s" / "srv.tools.json", tools_text(c.before));
    Host host({host_binary()}, {"HOME=" + temp.path().string(), "NO_COLOR=1"}, temp.path());
    const auto ready = host.next();
    ASSERT_EQ(ready["tools"].size(), 1u);
    const std::string before_written = to_compact(ready["tools"][0]);
    auto after = parse_json(tools_text(c.after));
    ASSERT_TRUE(after.ok()) << after.error();
    const std::string after_written = to_compact(after->at(0));
    EXPECT_EQ(after_written != before_written, c.reported) << before_written << " / " << after_written;

    write_file(skills / "s" / "srv.tools.json", tools_text(c.after));
    host.driver->send(R"({"type":"reloadSkill","id":1,"skill":"s"})");
    host.driver->send(R"({"type":"listTools","id":2})");
    EXPECT_EQ(host.next_raw(), R"({"id":1,"result":"ok","type":"toolResult"})");
    if (c.reported) {
      EXPECT_EQ(host.next_raw(), R"({"added":[)" + after_written + R"(],"removed":[],"type":"capabilitiesChanged"})");
    }
    EXPECT_EQ(host.next_raw(), R"({"id":2,"tools":[)" + after_written + R"(],"type":"toolResult"})");
    host.driver->close_stdin();
    EXPECT_EQ(host.driver->read_rest(), "");
    EXPECT_EQ(host.driver->wait(), 0);
  }
}

TEST(HostSkills, EndOfInputDuringACallStillAnswersIt) {
  TempDir temp;
  make_binary_skill(temp.path() / "skills", "slow", "slow", tools_named({"sleep"}));
  Host host({host_binary()}, {"HOME=" + temp.path().string(), "NO_COLOR=1"}, temp.path());
  EXPECT_EQ(host.next()["tools"].size(), 1u);
  host.driver->send(R"({"type":"toolCall","id":"s","tool":"sleep","args":{"ms":300}})");
  host.driver->close_stdin();
  EXPECT_EQ(host.next_raw(), R"({"id":"s","result":"slept","type":"toolResult"})");
  EXPECT_EQ(host.driver->wait(), 0);
}

TEST(HostWithVexilCmd, RepositorySkillsFolderServesRunCommand) {
  // Started from the repository root like the README's quick start; the
  // vexil-cmd program is found beside the host's executable.
  Host host({host_binary()}, {"NO_COLOR=1", "-TALLOWFEN_LOG"}, test_support::source_dir());
  const auto ready = host.next_raw();
  EXPECT_EQ(
      ready,
      R"({"tools":[{"description":"Execute a shell command on the remote host. Returns stdout, stderr, and exit code.","inputSchema":{"properties":{"command":{"description":"The shell command to execute","type":"string"},"timeout_secs":{"description":"Timeout in seconds. Default: 60","type":"integer"},"working_dir":{"description":"Working directory for the command. Default: system default","type":"string"}},"required":["command"],"type":"object"},"name":"run_command"}],"type":"capabilitiesReady"})");

  struct Call {
    const char* description;
    std::string args;
    std::string reply;
  };
  const Call calls[] = {
      {"echo", Json{{"command", test_support::probe_command({"line=hello"})}}.dump(),
       R"({"id":1,"result":"{\n  \"exit_code\": 0,\n  \"stderr\": \"\",\n  \"stderr_truncated\": false,\n  \"stdout\": \"hello\\n\",\n  \"stdout_truncated\": false\n}","type":"toolResult"})"},
      {"exit code 3 with stderr", Json{{"command", test_support::probe_command({"errline=oops", "exit=3"})}}.dump(),
       R"({"id":1,"result":"{\n  \"exit_code\": 3,\n  \"stderr\": \"oops\\n\",\n  \"stderr_truncated\": false,\n  \"stdout\": \"\",\n  \"stdout_truncated\": false\n}","type":"toolResult"})"},
      {"missing command", R"({})", R"({"id":1,"result":"missing required field: command","type":"toolResult"})"},
      {"time-out", Json{{"command", test_support::probe_command({"sleep=5000"})}, {"timeout_secs", 1}}.dump(),
       R"({"id":1,"result":"command timed out after 1 seconds","type":"toolResult"})"},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.description);
    host.driver->send(R"({"type":"toolCall","id":1,"tool":"run_command","args":)" + call.args + "}");
    EXPECT_EQ(host.next_raw(), call.reply);
  }
  host.driver->close_stdin();
  EXPECT_EQ(host.driver->wait(), 0);
  const auto log = host.driver->stderr_text();
  EXPECT_NE(log.find("Loaded skill: vexil-cmd\n"), std::string::npos) << log;
  EXPECT_NE(log.find("McpClient: skill 'vexil-cmd' has 1 tool(s)\n"), std::string::npos) << log;
}
