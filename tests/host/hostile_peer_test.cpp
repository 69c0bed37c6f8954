// Hostile skill servers, end to end over real pipes: the scripted server
// misbehaves in one way per row beside a well-behaved server, and the host's
// front-end handling (an in-process registry and message handling, with a
// short request time-out) must keep every other skill working and must never
// hand a reply to the wrong request.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "fake_skill.h"
#include "message_loop.h"
#include "platform/os.h"
#include "skill_registry.h"
#include "test_support.h"

using namespace std::chrono_literals;
using tallowfen::Json;
using test_support::make_program_skill;
using test_support::TempDir;

namespace {

// A server that closed its output: on POSIX the reader sees the end of the
// pipe at once and the call fails with "MCP responder dropped". Under Wine a
// closed standard output is not seen as the end of the pipe while the server
// runs, so the call there may end in the time-out instead; either way it
// fails without hanging and the other skill keeps working.
const std::string k_closed_output_error = platform::k_os_name == "win32" ? "MCP " : "MCP responder dropped";

// Rows that wait out a time-out use a short one; rows that only need the
// reply to come through a lot of output use a generous one, so that slow
// sanitizer builds pass them too.
constexpr std::chrono::milliseconds k_short_timeout = 2s;
constexpr std::chrono::milliseconds k_generous_timeout = 30s;
// Lines of notifications and noise around a reply: hundreds of thousands,
// fewer under sanitizers, where parsing them all would outlast the time-out.
constexpr std::uint64_t k_flood_lines = TEST_SANITIZED ? 30000 : 300000;
// Just past the host's line limit.
constexpr std::uint64_t k_over_limit = tallowfen::k_max_server_line + (std::uint64_t{1} << 20);

// One call to the hostile server and what the front-end must get back: the
// exact result text, or an error starting with `error_prefix`.
struct Call {
  std::string tool;
  Json args;
  std::optional<std::string> result;
  std::optional<std::string> error_prefix;
};

Call ok(std::string tool, Json args, std::string result) {
  return Call{std::move(tool), std::move(args), std::move(result), {}};
}
Call fails(std::string tool, Json args, std::string prefix) {
  return Call{std::move(tool), std::move(args), {}, std::move(prefix)};
}

struct HostileCase {
  const char* description;
  std::vector<std::string> server_args;
  bool starts;  // whether the hostile skill comes up at all
  std::vector<Call> calls;
  std::chrono::milliseconds request_timeout = k_short_timeout;
};

std::vector<HostileCase> hostile_cases() {
  return {
      {"writes a line that never ends",
       {},
       true,
       {fails("long_line", Json{{"bytes", k_over_limit}, {"end", false}}, "MCP request timed out: tools/call")}},
      {"writes a line over the limit, then its reply",
       {},
       true,
       {ok("long_line", Json{{"bytes", k_over_limit}}, "after the long line"),
        ok("echo", Json{{"after", "long"}}, R"({"after":"long"})")},
       k_generous_timeout},
      {"floods notifications and noise around its reply",
       {},
       true,
       {ok("flood", Json{{"lines", k_flood_lines}}, "through the flood"),
        ok("echo", Json{{"after", "flood"}}, R"({"after":"flood"})")},
       k_generous_timeout},
      {"duplicate replies, replies to ids never asked and a reply before its request",
       {},
       true,
       {ok("dup_reply", Json::object(), "first"), ok("echo", Json{{"k", 1}}, R"({"k":1})"),
        ok("dup_reply", Json::object(), "first"), ok("echo", Json{{"k", 2}}, R"({"k":2})")}},
      {"closes its output but keeps running",
       {},
       true,
       {ok("close_output", Json::object(), "closing my output"), fails("echo", Json::object(), k_closed_output_error)}},
      {"stops reading its input in the middle of a large request",
       {},
       true,
       {ok("stop_reading", Json{{"ms", 5000}}, "not reading any more"),
        fails("echo", Json{{"text", std::string(std::size_t{4} << 20, 'y')}}, "MCP request timed out: tools/call")}},
      {"exits during the handshake", {"--mode", "exit_in_handshake"}, false, {}},
      {"pings with the pending id before replying",
       {"--extra-tools", "1"},
       true,
       {ok("ping_first", Json::object(),
           R"(real result; ping answer {"id":3,"jsonrpc":"2.0","result":{}}; other answer )"
           R"({"error":{"code":-32601,"message":"Method not found"},"id":"other-3","jsonrpc":"2.0"})"),
        ok("echo", Json{{"after", "ping"}}, R"({"after":"ping"})")}},
      {"leaves a child holding its output open",
       {},
       true,
       {ok("leave_child", Json{{"ms", 4000}}, "left a child"), fails("echo", Json::object(), "")}},
  };
}

void PrintTo(const HostileCase& row, std::ostream* out) { *out << row.description; }

class HostilePeer : public ::testing::TestWithParam<HostileCase> {};

// A well-behaved server's call, with a nonce the reply must carry back.
void expect_good_call(tallowfen::SkillRegistry& registry, int nonce) {
  const Json id = "good-" + std::to_string(nonce);
  const auto replies = tallowfen::handle_message(
      registry, Json{{"args", Json{{"nonce", nonce}}}, {"id", id}, {"tool", "good_echo"}, {"type", "toolCall"}});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0],
            (Json{{"id", id}, {"result", R"({"nonce":)" + std::to_string(nonce) + "}"}, {"type", "toolResult"}}));
}

TEST_P(HostilePeer, OtherSkillsKeepWorkingAndRepliesReachTheirOwnRequest) {
  const auto& row = GetParam();
  SCOPED_TRACE(row.description);
  TempDir temp;
  make_program_skill(temp.path(), "good", "good", {"--prefix", "good_"});
  make_program_skill(temp.path(), "bad", "bad", row.server_args);
  tallowfen::RegistryOptions options;
  options.request_timeout = row.request_timeout;
  options.host_dir = temp.path() / "no-host-dir";
  tallowfen::SkillRegistry registry({temp.path()}, options);
  registry.scan_skills();

  ASSERT_EQ(registry.skills().count("good"), 1u);
  EXPECT_EQ(registry.skills().count("bad"), row.starts ? 1u : 0u);
  if (!row.starts) {
    ASSERT_EQ(registry.failures().size(), 1u);
    EXPECT_EQ(registry.failures()[0].skill, "bad");
    EXPECT_EQ(registry.failures()[0].reason, "start_failed");
  }

  int nonce = 0;
  expect_good_call(registry, nonce++);
  for (std::size_t i = 0; i < row.calls.size(); ++i) {
    const auto& call = row.calls[i];
    SCOPED_TRACE(call.tool);
    const Json id = Json{{"call", i}};
    const auto replies = tallowfen::handle_message(
        registry, Json{{"args", call.args}, {"id", id}, {"tool", call.tool}, {"type", "toolCall"}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value("id", Json()), id);
    if (call.result) {
      EXPECT_EQ(replies[0]["type"], "toolResult") << replies[0].dump();
      EXPECT_EQ(replies[0].value("result", Json()), *call.result);
    } else {
      ASSERT_EQ(replies[0]["type"], "toolError") << replies[0].dump();
      EXPECT_TRUE(replies[0].value("error", "").starts_with(*call.error_prefix)) << replies[0].dump();
    }
    expect_good_call(registry, nonce++);
  }
  // Reloading the well-behaved skill still works, and so does its server.
  const auto reloaded =
      tallowfen::handle_message(registry, Json{{"id", "reload"}, {"skill", "good"}, {"type", "reloadSkill"}});
  ASSERT_FALSE(reloaded.empty());
  EXPECT_EQ(reloaded[0], (Json{{"id", "reload"}, {"result", "ok"}, {"type", "toolResult"}}));
  expect_good_call(registry, nonce++);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostilePeer, ::testing::ValuesIn(hostile_cases()), [](const auto& row_info) {
  std::string name = row_info.param.description;
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

}  // namespace
