// The MCP client against a scripted server over real pipes: what it writes,
// how it matches replies, and how it survives servers that misbehave.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_skill.h"
#include "mcp_client.h"
#include "platform/file.h"
#include "platform/os.h"
#include "platform/process.h"
#include "skill_registry.h"
#include "test_support.h"

using namespace std::chrono_literals;
using tallowfen::Json;
using tallowfen::McpClient;
using tallowfen::SkillLoadFailure;
using test_support::TempDir;

namespace {

std::vector<std::string> fake_command(const std::string& mode, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> command{test_support::fake_server_path(), "--mode", mode};
  command.insert(command.end(), extra.begin(), extra.end());
  return command;
}

// Waits until the recording file has `count` lines.
std::vector<std::string> recorded(const std::filesystem::path& file, std::size_t count) {
  for (int i = 0; i < 500; ++i) {
    auto lines = test_support::split_lines(test_support::read_file(file));
    if (lines.size() >= count) return lines;
    std::this_thread::sleep_for(10ms);
  }
  return test_support::split_lines(test_support::read_file(file));
}

std::unique_ptr<McpClient> started(std::vector<std::string> command, std::chrono::milliseconds timeout = 5s) {
  std::vector<SkillLoadFailure> failures;
  auto client = tallowfen::start_skill_server("fake", std::move(command), failures, timeout);
  EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error());
  EXPECT_TRUE(failures.empty());
  return client.ok() ? std::move(*client) : nullptr;
}

}  // namespace

TEST(McpClientWire, HandshakeAndFirstCallAreWrittenExactly) {
  TempDir dir;
  const auto record = dir.path() / "requests.txt";
  auto client = started(fake_command("normal", {"--record", record.string()}));
  ASSERT_TRUE(client);
  auto result = client->call_tool("echo", Json{{"b", 1}, {"a", "x"}});
  ASSERT_TRUE(result.ok()) << result.error();

  const std::vector<std::string> expected{
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"tallowfen-skill-host","version":"0.1.0"},"protocolVersion":"2024-11-05"}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})",
      R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})",
      R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":"x","b":1},"name":"echo"}})",
  };
  EXPECT_EQ(recorded(record, expected.size()), expected);
  EXPECT_EQ(*result, Json(R"({"a":"x","b":1})"));
  EXPECT_EQ(client->tools().size(), 22u);
}

TEST(McpClientWire, ArgumentsArePassedUnchanged) {
  auto client = started(fake_command("normal"));
  ASSERT_TRUE(client);
  struct Case {
    const char* description;
    Json arguments;
    std::string echoed;
  };
  const Case cases[] = {
      {"null stays null", Json(nullptr), "null"},
      {"an array is not wrapped", Json::array({1, "two"}), R"([1,"two"])"},
      {"nested members come out sorted", Json::parse(R"({"z":{"y":1,"x":2},"a":1.5})"),
       R"({"a":1.5,"z":{"x":2,"y":1}})"},
      {"a big unsigned integer survives", Json::parse("18446744073709551615"), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    auto result = client->call_tool("echo", c.arguments);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, Json(c.echoed));
  }
}

// One call through the client and the outcome it must have.
struct CallCase {
  const char* description;
  const char* tool;
  bool reduced;  // through call_tool, or the raw result of request
  bool ok;
  Json value;
  std::string error;
};

TEST(McpClientCalls, ResultsAndReplyEnvelopes) {
  auto client = started(fake_command("normal"));
  ASSERT_TRUE(client);
  const CallCase cases[] = {
      {"text items joined, image and malformed items skipped", "mixed", true, true, Json("a\nb"), ""},
      {"no text item gives the empty string", "empty_content", true, true, Json(""), ""},
      {"content that is not an array returns the whole result", "no_content", true, true,
       Json::parse(R"({"content":"not an array","value":42})"), ""},
      {"isError is not looked at", "is_error", true, true, Json("it failed"), ""},
      {"an error reply is the error object as compact JSON", "error_reply", true, false, Json(),
       R"(MCP error: {"code":-32000,"message":"tool exploded"})"},
      {"an undeclared tool is the server's error", "nope", true, false, Json(),
       R"(MCP error: {"code":-32602,"message":"unknown tool: nope"})"},
      {"noise, wrong ids, string and fractional ids and batches are skipped; CR LF reply matched", "noise", true, true,
       Json("clean"), ""},
      {"a line with a raw control byte in a string is skipped", "raw_control", true, true, Json("the reply proper"),
       ""},
      {"neither result nor error gives null", "bare_reply", false, true, Json(nullptr), ""},
      {"error wins over result", "error_and_result", false, false, Json(), R"(MCP error: {"code":1,"message":"both"})"},
      {"an error member that is null still fails", "null_error", false, false, Json(), "MCP error: null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    auto result = c.reduced ? client->call_tool(c.tool, Json::object())
                            : client->request("tools/call", Json{{"arguments", Json::object()}, {"name", c.tool}});
    ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? result->dump() : result.error());
    if (c.ok) {
      EXPECT_EQ(*result, c.value);
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
  }
  // After all that, the client still matches the next reply to its call.
  auto again = client->call_tool("echo", Json{{"n", 1}});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, Json(R"({"n":1})"));
}

TEST(McpClientTimeouts, CallAfterATimedOutCallIsMatchedByItsOwnId) {
  auto client = started(fake_command("normal"), 1500ms);
  ASSERT_TRUE(client);
  // Temporarily slower than the time-out: the reply arrives after it.
  auto timed_out = client->call_tool("sleep", Json{{"ms", 2000}});
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), "MCP request timed out: tools/call");
  // Written while the server still sleeps; the late "slept" reply for the
  // previous id arrives first and must be dropped.
  auto next = client->call_tool("echo", Json{{"after", true}});
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(*next, Json(R"({"after":true})"));
}

TEST(McpClientTimeouts, WritingToAServerThatStoppedReadingIsBounded) {
  // Long enough for a slow start (an emulated system), short beside the sleep.
  auto client = started(fake_command("normal"), 1500ms);
  ASSERT_TRUE(client);
  // The server sleeps for seconds and reads nothing meanwhile.
  auto busy = client->call_tool("sleep", Json{{"ms", 6000}});
  ASSERT_FALSE(busy.ok());
  // Far more than the pipe holds: without a bound on the write this call
  // would block until the server reads again, and then succeed.
  auto big = client->call_tool("echo", Json{{"text", std::string(4 << 20, 'x')}});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "MCP request timed out: tools/call");
}

TEST(McpClientTimeouts, AfterAWriteTimedOutPartWayLaterMessagesFailAtOnceAndWriteNothing) {
  TempDir dir;
  const auto record = dir.path() / "requests.txt";
  constexpr auto timeout = 1500ms;
  auto client = started(fake_command("normal", {"--record", record.string()}), timeout);
  ASSERT_TRUE(client);
  // The server answers, then reads nothing for a while: the large request
  // below stops part-way, the rest of its line never written.
  constexpr auto pause = 3000ms;
  auto paused = client->call_tool("pause_reading", Json{{"ms", pause.count()}});
  ASSERT_TRUE(paused.ok()) << paused.error();
  const auto paused_at = std::chrono::steady_clock::now();
  auto big = client->call_tool("echo", Json{{"text", std::string(4 << 20, 'x')}});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "MCP request timed out: tools/call");

  const std::string broken = "timed out writing to skill server 'fake'";
  const auto expect_fails_at_once = [&](const char* what, const auto& call) {
    SCOPED_TRACE(what);
    const auto begin = std::chrono::steady_clock::now();
    const auto outcome = call();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), broken);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, timeout / 3);
  };
  // While the server still reads nothing, and again once it reads.
  expect_fails_at_once("call while the server pauses", [&] { return client->call_tool("echo", Json::object()); });
  expect_fails_at_once("notification", [&] { return client->notify("notifications/cancelled", Json::object()); });
  std::this_thread::sleep_until(paused_at + pause + 500ms);
  expect_fails_at_once("call after the pause", [&] { return client->call_tool("echo", Json{{"after", true}}); });
  expect_fails_at_once("listing", [&] { return client->request("tools/list", Json::object()); });

  // Released, the server reads its input to the end, recording each line,
  // and exits. It got the lines of the handshake, the listing and the pause,
  // each whole, and then at most the start of the large request (a cancelled
  // write may also leave nothing of it): nothing of any later message.
  const long server = client->process_id();
  client.reset();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (platform::process_running(server) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(platform::process_running(server));
  const auto lines = test_support::split_lines(test_support::read_file(record));
  ASSERT_GE(lines.size(), 4u);
  ASSERT_LE(lines.size(), 5u) << test_support::read_file(record).substr(0, 2000);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(tallowfen::parse_json(lines[i]).ok()) << lines[i];
  EXPECT_TRUE(lines[3].find("pause_reading") != std::string::npos) << lines[3];
  if (lines.size() == 5) {
    const std::string start = R"({"id":4,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"text":")";
    const std::string& partial = lines.back();
    ASSERT_TRUE(partial.starts_with(start)) << partial.substr(0, 200);
    EXPECT_LT(partial.size(), start.size() + (4u << 20));
    const auto other = partial.find_first_not_of('x', start.size());
    EXPECT_EQ(other, std::string::npos) << partial.substr(other == std::string::npos ? 0 : other, 200);
  }
}

TEST(McpClientFailures, ServerThatDiesFailsTheCallAtOnceAndLaterCallsToo) {
  // The time-out is long: the failures must come from the ended reader.
  auto client = started(fake_command("normal"), 20s);
  ASSERT_TRUE(client);
  const auto begin = std::chrono::steady_clock::now();
  auto died = client->call_tool("die", Json::object());
  ASSERT_FALSE(died.ok());
  EXPECT_EQ(died.error(), "MCP responder dropped");
  auto later = client->call_tool("echo", Json::object());
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), "MCP responder dropped");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);
}

TEST(McpClientFailures, BytesThatAreNotUtf8EndTheReader) {
  auto client = started(fake_command("normal"), 20s);
  ASSERT_TRUE(client);
  auto result = client->call_tool("bad_utf8", Json::object());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "MCP responder dropped");
}

TEST(McpClientFailures, RequestsBeforeStartFailAndConsumeIds) {
  TempDir dir;
  const auto record = dir.path() / "requests.txt";
  McpClient client("fake", fake_command("normal", {"--record", record.string()}), 5s);
  auto early = client.request("tools/list", Json::object());
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), "MCP server not started");
  EXPECT_EQ(client.send(Json::object()).error(), "MCP server not started");
  EXPECT_EQ(client.notify("x", Json::object()).error(), "MCP server not started");
  ASSERT_TRUE(client.start().ok());
  const auto lines = recorded(record, 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with(R"({"id":2,"jsonrpc":"2.0","method":"initialize")")) << lines[0];
}

TEST(McpClientStartup, FailuresAndTheirRecords) {
  const std::string k_gone = "<server gone>";
  struct Case {
    const char* description;
    std::vector<std::string> command;
    std::string error;  // empty: the start-up succeeds
    bool start_failed_record;
    std::size_t tools;
  };
  const Case cases[] = {
      {"empty command", {}, "empty command for skill 'fake'", true, 0},
      {"program that does not exist",
       {platform::path_to_utf8(test_support::bin_dir() / "no-such-server")},
       platform::os_error_text(2),
       true,
       0},
      {"server that exits at once", fake_command("exit_at_once"), k_gone, true, 0},
      {"error reply to initialize", fake_command("init_error"),
       R"(MCP error: {"code":-32603,"message":"cannot initialize"})", true, 0},
      {"initialize never answered", fake_command("never_answer"), "MCP request timed out: initialize", true, 0},
      {"tools/list never answered", fake_command("list_never_answers"), "MCP request timed out: tools/list", false, 0},
      {"error reply to tools/list", fake_command("list_error"), R"(MCP error: {"code":-32603,"message":"cannot list"})",
       false, 0},
      {"input closed after initialize: the notification fails, tools/list too", fake_command("close_after_init"),
       k_gone, false, 0},
      {"tools that are not an array", fake_command("tools_not_array"), "", false, 0},
      {"no tools member", fake_command("tools_absent"), "", false, 0},
      {"a well-behaved server", fake_command("normal"), "", false, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    std::vector<SkillLoadFailure> failures;
    auto client = tallowfen::start_skill_server("fake", c.command, failures, 2000ms);
    if (c.error.empty()) {
      ASSERT_TRUE(client.ok()) << client.error();
      EXPECT_EQ((*client)->tools().size(), c.tools);
    } else if (c.error == k_gone) {
      // Whichever comes first: the write into the closed pipe fails, or the
      // ended reader answers for the reply that can no longer come.
      ASSERT_FALSE(client.ok());
      EXPECT_TRUE(client.error() == "MCP responder dropped" || client.error() == test_support::closed_pipe_error())
          << client.error();
    } else {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error(), c.error);
    }
    if (c.start_failed_record) {
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0].skill, "fake");
      EXPECT_EQ(failures[0].reason, "start_failed");
      EXPECT_TRUE(failures[0].missing.empty());
    } else {
      EXPECT_TRUE(failures.empty());
    }
  }
}

TEST(McpClientRelease, ClosesTheServerInputWithoutKillingIt) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  auto client = started(fake_command("ignore_eof", {"--pid-file", pid_file.string()}));
  ASSERT_TRUE(client);
  const long pid = std::stol(test_support::read_file(pid_file));
  client = nullptr;
  // The server saw the end of its input (it now sleeps instead of exiting)
  // and was not terminated.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(test_support::process_alive(pid));
  (void)platform::terminate_process(pid);
}

TEST(McpClientRelease, WellBehavedServerExitsAtEndOfInput) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  auto client = started(fake_command("normal", {"--pid-file", pid_file.string()}));
  ASSERT_TRUE(client);
  const long pid = std::stol(test_support::read_file(pid_file));
  client = nullptr;
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    // The host does not collect its servers' exits; an ended one counts as
    // gone here.
    gone = !test_support::process_alive(pid);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(ReduceToolResult, Table) {
  struct Case {
    const char* description;
    const char* result;
    const char* reduced;
  };
  const Case cases[] = {
      {"two texts", R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})", R"("a\nb")"},
      {"empty texts keep their separators", R"({"content":[{"type":"text","text":""},{"type":"text","text":""}]})",
       R"("\n")"},
      {"type must be the string text", R"({"content":[{"type":"TEXT","text":"a"},{"text":"b"}]})", R"("")"},
      {"non-object items skipped", R"({"content":[1,"x",null,{"type":"text","text":"ok"}]})", R"("ok")"},
      {"no content", R"({"isError":true})", R"({"isError":true})"},
      {"content null", R"({"content":null,"x":1})", R"({"content":null,"x":1})"},
      {"a result that is not an object", R"([1,2])", R"([1,2])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(tallowfen::reduce_tool_result(Json::parse(c.result)), Json::parse(c.reduced));
  }
}
