// The host in concurrent mode (TALLOWFEN_CONCURRENT=1): the real binary over
// real pipes with scripted skill servers, and, for the time-out, the
// concurrent loop in-process with a short one. Times here only order events
// (a call of 1.5 s against an immediate one); nothing measures speed.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "concurrent_loop.h"
#include "fake_skill.h"
#include "platform/file.h"
#include "platform/os.h"
#include "platform/process_resources.h"
#include "skill_registry.h"
#include "tallowfen/byte_source.h"
#include "tallowfen/json_text.h"
#include "test_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tallowfen::Json;
using test_support::Driver;
using test_support::make_program_skill;
using test_support::split_lines;
using test_support::TempDir;
using test_support::write_file;

namespace {

// A slow call: long beside an immediate one, short enough for every build.
constexpr int k_slow_ms = 1500;

// The host on `dirs`, in concurrent mode or not, in its own folder.
struct Host {
  std::unique_ptr<Driver> driver;

  Host(const TempDir& temp, const std::vector<fs::path>& dirs, bool concurrent, const std::string& log = "") {
    std::vector<std::string> argv{test_support::host_binary()};
    for (const auto& dir : dirs) {
      argv.push_back("--skills-dir");
      argv.push_back(platform::path_to_utf8(dir));
    }
    std::vector<std::string> env{"HOME=" + (temp.path() / "home").string(), "NO_COLOR=1",
                                 log.empty() ? "-TALLOWFEN_LOG" : "TALLOWFEN_LOG=" + log,
                                 concurrent ? "TALLOWFEN_CONCURRENT=1" : "-TALLOWFEN_CONCURRENT"};
    driver = std::make_unique<Driver>(std::move(argv), temp.path(), std::move(env));
  }
  std::string next_raw() {
    auto line = driver->read_line(30s);
    EXPECT_TRUE(line.has_value()) << "no line from the host; stderr:\n" << driver->stderr_text(0ms);
    return line.value_or("<none>");
  }
  Json next() { return Json::parse(next_raw()); }
  // Reads lines until the capability report is over.
  void skip_report() {
    driver->send(R"({"type":"listTools","id":"end of report"})");
    while (Json::parse(next_raw()).value("id", Json()) != "end of report") {
    }
  }
  void send(const Json& message) { driver->send(tallowfen::to_compact(message)); }
};

Json call(Json id, const std::string& tool, Json args) {
  return Json{{"args", std::move(args)}, {"id", std::move(id)}, {"tool", tool}, {"type", "toolCall"}};
}

Json result(Json id, Json value) {
  return Json{{"id", std::move(id)}, {"result", std::move(value)}, {"type", "toolResult"}};
}

// The concurrent host's reply to a call whose server sent one text item:
// the text as "result" and the item as sent.
Json text_result(Json id, const std::string& text) {
  return Json{{"content", Json::array({Json{{"text", text}, {"type", "text"}}})},
              {"id", std::move(id)},
              {"result", text},
              {"type", "toolResult"}};
}

// {"tool name": [skill]} for tools that `skill` alone offers.
Json owned_by(const std::string& skill, const Json& tools) {
  Json owners = Json::object();
  for (const auto& tool : tools) owners[tool["name"].get<std::string>()] = Json::array({skill});
  return owners;
}

// The lines a server's --record file holds whose method is `method`.
std::vector<Json> recorded(const fs::path& record, const std::string& method) {
  std::vector<Json> found;
  for (const auto& line : split_lines(test_support::read_file(record))) {
    const Json message = Json::parse(line);
    if (message.value("method", "") == method) found.push_back(message);
  }
  return found;
}

// As recorded, once the server has read `count` such lines (it reads them
// after the host is done with it, at the latest when its input ends).
std::vector<Json> recorded_eventually(const fs::path& record, const std::string& method, std::size_t count) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  auto found = recorded(record, method);
  while (found.size() < count && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    found = recorded(record, method);
  }
  return found;
}

std::string path_text(const fs::path& path) { return platform::path_to_utf8(path); }

// Two plain skills "a" and "b" whose tools carry their name as prefix; each
// records its input.
struct TwoSkills {
  TempDir temp;
  fs::path dir = temp.path() / "skills";
  fs::path record_a = temp.path() / "a.record";
  fs::path record_b = temp.path() / "b.record";
  TwoSkills(std::vector<std::string> extra_a = {}) {
    std::vector<std::string> args_a{"--prefix", "a_", "--record", path_text(record_a), "--extra-tools", "1"};
    args_a.insert(args_a.end(), extra_a.begin(), extra_a.end());
    make_program_skill(dir, "a", "a", args_a);
    make_program_skill(dir, "b", "b", {"--prefix", "b_", "--record", path_text(record_b), "--extra-tools", "1"});
  }
};

}  // namespace

// Loads that end in another order than they began leave the registry as a
// serial scan does: a later folder with an earlier skill's name replaces
// it, a folder whose name an earlier skill took is skipped, failures keep
// scan order.
TEST(ConcurrentStartup, ReportIsTheSerialOneWithReasons) {
  TempDir temp;
  const fs::path first = temp.path() / "first";
  const fs::path second = temp.path() / "second";
  make_program_skill(first, "alpha", "alpha", {"--prefix", "a_", "--init-delay-ms", "600"});
  make_program_skill(first, "beta", "beta", {"--mode", "exit_in_handshake"});
  write_file(first / "gamma" / "SKILL.md",
             test_support::manifest("gamma", "npm", "gamma-server",
                                    "    requires:\n      bins: [no-such-program-tallowfen-test]\n"));
  make_program_skill(first, "delta", "alpha", {"--prefix", "d_"});
  make_program_skill(first, "epsilon", "epsilon", {"--mode", "init_error", "--init-delay-ms", "300"});
  make_program_skill(second, "alpha", "alpha-two", {"--prefix", "x_"});
  make_program_skill(second, "zeta", "zeta", {"--prefix", "z_", "--init-delay-ms", "200"});
  make_program_skill(second, "eta", "eta", {"--mode", "list_error"});

  std::map<bool, std::vector<std::string>> reports;
  for (const bool concurrent : {false, true}) {
    Host host(temp, {first, second}, concurrent);
    host.driver->send(R"({"type":"listTools","id":"end of report"})");
    for (std::string line = host.next_raw(); line.find("end of report") == std::string::npos; line = host.next_raw()) {
      reports[concurrent].push_back(line);
      if (line == "<none>") break;
    }
  }
  // The concurrent report is the serial one, byte for byte, but that each
  // failure record also says why, and the capabilities say which skill
  // offers each tool.
  std::vector<std::string> without_reasons;
  for (const auto& line : reports[true]) {
    Json message = Json::parse(line);
    if (message.value("type", "") == "skillLoadFailed") {
      EXPECT_TRUE(message.contains("message")) << line;
      message.erase("message");
      without_reasons.push_back(tallowfen::to_compact(message));
    } else if (message.value("type", "") == "capabilitiesReady") {
      Json owners = Json::object();
      for (const auto& tool : message["tools"]) {
        const std::string name = tool["name"];
        owners[name] = Json::array({name.starts_with("z_") ? "zeta" : "alpha"});
      }
      EXPECT_EQ(message["owners"], owners);
      message.erase("owners");
      without_reasons.push_back(tallowfen::to_compact(message));
    } else {
      without_reasons.push_back(line);
    }
  }
  EXPECT_EQ(without_reasons, reports[false]);
  // The report is the one the rules above give (folders are scanned in the
  // order the system lists them: whichever of "alpha" and "delta" comes
  // later wins the name "alpha").
  ASSERT_EQ(reports[true].size(), 4u);
  const auto has_tool = [&](const char* name) {
    return reports[true][0].find(std::string(R"("name":")") + name + "\"") != std::string::npos;
  };
  EXPECT_NE(has_tool("a_echo"), has_tool("d_echo"));
  EXPECT_TRUE(has_tool("z_echo"));
  EXPECT_FALSE(has_tool("x_echo"));
  const std::set<std::string> failures(reports[true].begin() + 1, reports[true].end());
  EXPECT_EQ(
      failures,
      (std::set<std::string>{
          R"x({"message":"skill server exited (status 0)","reason":"start_failed","skill":"beta","type":"skillLoadFailed"})x",
          R"({"message":"missing programs: no-such-program-tallowfen-test","missing":["no-such-program-tallowfen-test"],"reason":"missing_deps","skill":"gamma","type":"skillLoadFailed"})",
          R"({"message":"MCP error: {\"code\":-32603,\"message\":\"cannot initialize\"}","reason":"start_failed","skill":"epsilon","type":"skillLoadFailed"})"}));
  const std::set<std::string> serial_failures(reports[false].begin() + 1, reports[false].end());
  EXPECT_EQ(
      serial_failures,
      (std::set<std::string>{
          R"({"reason":"start_failed","skill":"beta","type":"skillLoadFailed"})",
          R"({"missing":["no-such-program-tallowfen-test"],"reason":"missing_deps","skill":"gamma","type":"skillLoadFailed"})",
          R"({"reason":"start_failed","skill":"epsilon","type":"skillLoadFailed"})"}));
}

TEST(ConcurrentCalls, RepliesCrossAndEachSkillKeepsItsOrder) {
  TwoSkills skills;
  Host host(skills.temp, {skills.dir}, true);
  host.skip_report();
  host.send(call(1, "a_slow", Json{{"ms", k_slow_ms}, {"text", "slow a"}}));
  host.send(call(2, "b_echo", Json{{"k", "b"}}));
  constexpr int k_echoes = 10;
  for (int i = 0; i < k_echoes; ++i) host.send(call(10 + i, "a_echo", Json{{"n", i}}));
  host.send(Json{{"id", 3}, {"type", "listTools"}});

  std::vector<Json> replies;
  for (int i = 0; i < k_echoes + 3; ++i) replies.push_back(host.next());
  // The slow call is answered last, after every call sent after it.
  EXPECT_EQ(replies.back(), text_result(1, "slow a"));
  std::set<int> ids;
  for (const auto& reply : replies) ids.insert(reply.value("id", -1));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(k_echoes + 3));
  EXPECT_NE(std::find(replies.begin(), replies.end(), text_result(2, R"({"k":"b"})")), replies.end());
  // Skill a received its calls in request order.
  const auto calls = recorded(skills.record_a, "tools/call");
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(k_echoes + 1));
  EXPECT_EQ(calls[0]["params"]["name"], "a_slow");
  for (int i = 0; i < k_echoes; ++i) EXPECT_EQ(calls[1 + i]["params"]["arguments"]["n"], i);
  host.driver->close_stdin();
  EXPECT_EQ(host.driver->wait(), 0);
}

// The input is not read while 64 calls are in flight: a listTools behind
// 64 slow calls waits for one of them; behind 63 it does not.
TEST(ConcurrentCalls, AtMost64CallsInFlight) {
  for (const int in_flight : {63, 64}) {
    SCOPED_TRACE(in_flight);
    TwoSkills skills;
    Host host(skills.temp, {skills.dir}, true);
    host.skip_report();
    for (int i = 0; i < in_flight; ++i) host.send(call(i, "a_slow", Json{{"ms", k_slow_ms}}));
    host.send(Json{{"id", "list"}, {"type", "listTools"}});
    const Json first = host.next();
    if (in_flight < 64) {
      EXPECT_EQ(first.value("id", Json()), "list");
    } else {
      EXPECT_EQ(first.value("result", Json()), "slow done");
    }
    std::set<Json> ids{first.value("id", Json())};
    for (int i = 0; i < in_flight; ++i) ids.insert(host.next().value("id", Json()));
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(in_flight + 1));
    host.driver->close_stdin();
    EXPECT_EQ(host.driver->wait(), 0);
  }
}

TEST(ConcurrentCalls, ManyCallsAtOnceAreEachAnsweredOnce) {
  const int count = TEST_SANITIZED ? 3000 : TEST_EMULATED ? 5000 : 100000;
  TempDir temp;
  const fs::path dir = temp.path() / "skills";
  for (const char* name : {"p", "q", "r", "s"})
    make_program_skill(dir, name, name, {"--prefix", std::string(name) + "_"});
  Host host(temp, {dir}, true);
  host.skip_report();
  std::string input;
  const char* tools[] = {"p_echo", "q_echo", "r_echo", "s_echo"};
  for (int i = 0; i < count; ++i) input += tallowfen::to_line(call(i, tools[i % 4], Json{{"n", i}}));
  std::thread writer([&] { host.driver->send_raw(input); });
  std::vector<int> seen(static_cast<std::size_t>(count), 0);
  for (int i = 0; i < count; ++i) {
    const Json reply = host.next();
    const int id = reply.value("id", -1);
    ASSERT_GE(id, 0) << reply.dump();
    ASSERT_LT(id, count);
    EXPECT_EQ(reply.value("result", Json()), R"({"n":)" + std::to_string(id) + "}");
    ++seen[static_cast<std::size_t>(id)];
  }
  writer.join();
  host.driver->close_stdin();
  EXPECT_EQ(host.driver->read_rest(), "");
  EXPECT_EQ(host.driver->wait(), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), count);
}

TEST(ConcurrentReload, WaitsForTheSkillsCallsAndHoldsItsLaterOnes) {
  TwoSkills skills;
  Host host(skills.temp, {skills.dir}, true);
  host.skip_report();
  host.send(call(1, "a_slow", Json{{"ms", k_slow_ms}}));
  host.send(Json{{"id", 2}, {"skill", "a"}, {"type", "reloadSkill"}});
  host.send(call(3, "a_echo", Json{{"after", "reload"}}));
  host.send(call(4, "b_echo", Json{{"other", "skill"}}));
  EXPECT_EQ(host.next(), text_result(4, R"({"other":"skill"})"));
  EXPECT_EQ(host.next(), text_result(1, "slow done"));
  EXPECT_EQ(host.next(), result(2, "ok"));
  EXPECT_EQ(host.next(), text_result(3, R"({"after":"reload"})"));
  // The held call went to the new server: the old one saw only the slow call.
  const auto initializes = recorded(skills.record_a, "initialize");
  EXPECT_EQ(initializes.size(), 2u);
  const auto calls = recorded(skills.record_a, "tools/call");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["id"], 3) << "a fresh client's first call";
  host.driver->close_stdin();
  EXPECT_EQ(host.driver->wait(), 0);
}

TEST(ConcurrentReload, ReportsRemovedToolsAndASkillStillMissingItsPrograms) {
  TempDir temp;
  const fs::path dir = temp.path() / "skills";
  test_support::make_binary_skill(dir, "c", "c", test_support::tools_named({"t1", "t2"}));
  write_file(
      dir / "m" / "SKILL.md",
      test_support::manifest("m", "npm", "m-server", "    requires:\n      bins: [no-such-program-tallowfen-test]\n"));
  const std::string still_missing =
      R"({"message":"missing programs: no-such-program-tallowfen-test","missing":["no-such-program-tallowfen-test"],"reason":"missing_deps","skill":"m","type":"skillLoadFailed"})";
  for (const bool concurrent : {false, true}) {
    SCOPED_TRACE(concurrent);
    test_support::write_server_program(dir / "c" / "srv", "normal", test_support::tools_named({"t1", "t2"}));
    Host host(temp, {dir}, concurrent);
    host.skip_report();
    test_support::write_server_program(dir / "c" / "srv", "normal", test_support::tools_named({"t2", "t3"}));
    host.send(Json{{"id", 1}, {"skill", "c"}, {"type", "reloadSkill"}});
    EXPECT_EQ(host.next(), result(1, "ok"));
    const Json t1 = test_support::tools_named({"t1"})[0];
    const Json t3 = test_support::tools_named({"t3"})[0];
    Json changed{{"added", Json::array({t3})},
                 {"removed", concurrent ? Json::array({t1}) : Json::array()},
                 {"type", "capabilitiesChanged"}};
    // Concurrent mode also says which skills offer each tool now.
    if (concurrent) changed["owners"] = owned_by("c", test_support::tools_named({"t2", "t3"}));
    EXPECT_EQ(host.next(), changed);
    host.send(Json{{"id", 2}, {"skill", "m"}, {"type", "reloadSkill"}});
    EXPECT_EQ(host.next(), result(2, "ok"));
    // Serial mode says no more than "ok".
    if (concurrent) {
      EXPECT_EQ(host.next_raw(), still_missing);
    }
    host.send(Json{{"id", 3}, {"type", "listTools"}});
    EXPECT_EQ(host.next().value("id", Json()), 3);
    host.driver->close_stdin();
    EXPECT_EQ(host.driver->wait(), 0);
  }
}

TEST(ConcurrentCancel, AnswersAtOnceTellsTheServerAndDropsItsLateReply) {
  for (const bool server_ignores : {false, true}) {
    SCOPED_TRACE(server_ignores);
    TwoSkills skills(server_ignores ? std::vector<std::string>{"--ignore-cancel", "1"} : std::vector<std::string>{});
    Host host(skills.temp, {skills.dir}, true, "warn");
    host.skip_report();
    host.send(call("c", "a_slow", Json{{"ms", k_slow_ms}, {"text", "too late"}}));
    host.send(Json{{"id", "c"}, {"type", "cancelToolCall"}});
    EXPECT_EQ(host.next_raw(), R"({"error":"tool call cancelled","id":"c","type":"toolError"})");
    // No call of that id is in flight any more, nor has one "nope".
    host.send(Json{{"id", "c"}, {"type", "cancelToolCall"}});
    host.send(Json{{"id", "nope"}, {"type", "cancelToolCall"}});
    host.send(Json{{"type", "cancelToolCall"}});
    host.send(call("after", "a_echo", Json{{"k", 1}}));
    EXPECT_EQ(host.next(), text_result("after", R"({"k":1})"));
    // Past the time the server would have answered: nothing came for "c".
    std::this_thread::sleep_for(std::chrono::milliseconds(k_slow_ms + 500));
    host.send(Json{{"id", "list"}, {"type", "listTools"}});
    EXPECT_EQ(host.next().value("id", Json()), "list");
    const auto cancelled = recorded(skills.record_a, "notifications/cancelled");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0], (Json{{"jsonrpc", "2.0"},
                                  {"method", "notifications/cancelled"},
                                  {"params", Json{{"reason", "cancelled by the application"}, {"requestId", 3}}}}));
    host.driver->close_stdin();
    EXPECT_EQ(host.driver->wait(), 0);
    const std::string log = host.driver->stderr_text();
    EXPECT_NE(log.find("WARN tallowfen_skill_host: cancelToolCall for no tool call in flight: id=\"c\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WARN tallowfen_skill_host: cancelToolCall for no tool call in flight: id=\"nope\""),
              std::string::npos);
    EXPECT_NE(log.find("WARN tallowfen_skill_host: cancelToolCall without a usable id"), std::string::npos);
  }
}

TEST(ConcurrentProgress, ForwardedBeforeTheReplyOnlyWhenAskedFor) {
  struct Case {
    const char* description;
    Json request;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"three steps with message and total",
       Json{{"args", Json{{"ms", 20}, {"steps", 3}}},
            {"id", 1},
            {"progress", true},
            {"tool", "a_progress"},
            {"type", "toolCall"}},
       {R"({"id":1,"message":"step 1","progress":1,"total":3,"type":"toolProgress"})",
        R"({"id":1,"message":"step 2","progress":2,"total":3,"type":"toolProgress"})",
        R"({"id":1,"message":"step 3","progress":3,"total":3,"type":"toolProgress"})",
        R"({"content":[{"text":"progress done","type":"text"}],"id":1,"result":"progress done","type":"toolResult"})"}},
      {"progress alone",
       Json{{"args", Json{{"bare", true}, {"steps", 1}}},
            {"id", 2},
            {"progress", true},
            {"tool", "a_progress"},
            {"type", "toolCall"}},
       {R"({"id":2,"progress":1,"type":"toolProgress"})",
        R"({"content":[{"text":"progress done","type":"text"}],"id":2,"result":"progress done","type":"toolResult"})"}},
      {"not asked for: no token, no progress",
       Json{{"args", Json{{"steps", 2}}}, {"id", 3}, {"tool", "a_progress"}, {"type", "toolCall"}},
       {R"({"content":[{"text":"no token","type":"text"}],"id":3,"result":"no token","type":"toolResult"})"}},
      {"malformed and unknown tokens are dropped",
       Json{{"args", Json::object()}, {"id", 4}, {"progress", true}, {"tool", "a_bad_progress"}, {"type", "toolCall"}},
       {R"({"content":[{"text":"bad progress done","type":"text"}],"id":4,"result":"bad progress done","type":"toolResult"})"}},
  };
  TwoSkills skills;
  Host host(skills.temp, {skills.dir}, true, "tallowfen_skill_host::mcp_client=debug");
  host.skip_report();
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    host.send(row.request);
    for (const auto& line : row.expected) EXPECT_EQ(host.next_raw(), line);
  }
  host.driver->close_stdin();
  EXPECT_EQ(host.driver->wait(), 0);
  const std::string log = host.driver->stderr_text();
  for (const char* dropped : {"without a token", "with an unknown token", "without a numeric progress"}) {
    EXPECT_NE(log.find(std::string("DEBUG tallowfen_skill_host::mcp_client: McpClient[a]: dropped a progress "
                                   "notification ") +
                       dropped),
              std::string::npos)
        << dropped << "\n"
        << log;
  }
}

TEST(ConcurrentToolList, ListChangedIsFollowedAndBounded) {
  TempDir temp;
  const fs::path dir = temp.path() / "skills";
  const fs::path record = temp.path() / "c.record";
  const fs::path tools_file = temp.path() / "c.tools.json";
  write_file(tools_file, test_support::tools_named({"change_tools", "list_changed_loop", "gone"}).dump());
  make_program_skill(dir, "c", "c", {"--tools-file", path_text(tools_file), "--record", path_text(record)});
  make_program_skill(dir, "b", "b", {"--prefix", "b_"});
  Host host(temp, {dir}, true);
  host.skip_report();
  const Json kept = test_support::tools_named({"change_tools", "list_changed_loop"});
  Json now = kept;
  now.push_back(test_support::tools_named({"fresh"})[0]);
  host.send(call(1, "change_tools", Json{{"tools", now}}));
  EXPECT_EQ(host.next(), text_result(1, "changed"));
  Json changed = host.next();
  // Skill b's tools, and c's as they are now.
  const Json owners = changed["owners"];
  EXPECT_EQ(owners.value("fresh", Json()), Json::array({"c"})) << owners.dump();
  EXPECT_EQ(owners.value("change_tools", Json()), Json::array({"c"})) << owners.dump();
  EXPECT_EQ(owners.value("b_echo", Json()), Json::array({"b"})) << owners.dump();
  EXPECT_FALSE(owners.contains("gone")) << owners.dump();
  changed.erase("owners");
  EXPECT_EQ(changed, (Json{{"added", test_support::tools_named({"fresh"})},
                           {"removed", test_support::tools_named({"gone"})},
                           {"type", "capabilitiesChanged"}}));
  // The new tool is routed to its server (which does not serve it).
  host.send(call(2, "fresh", Json::object()));
  EXPECT_EQ(
      host.next_raw(),
      R"({"error":"MCP error: {\"code\":-32602,\"message\":\"unknown tool: fresh\"}","id":2,"type":"toolError"})");

  // A server that says its list changed a thousand times is asked again a
  // bounded number of times; nothing changed, so nothing is reported.
  host.send(call(3, "list_changed_loop", Json{{"count", 1000}}));
  EXPECT_EQ(host.next(), text_result(3, "looped"));
  host.send(call(4, "b_echo", Json{{"k", 4}}));
  EXPECT_EQ(host.next(), text_result(4, R"({"k":4})"));
  host.driver->close_stdin();
  EXPECT_EQ(host.driver->wait(), 0);
  const auto lists = recorded(record, "tools/list");
  EXPECT_GE(lists.size(), 3u);
  EXPECT_LE(lists.size(), 4u) << "the start-up list, one after change_tools, at most two after the loop";
}

// Hostile servers beside a good one: the good skill's calls are answered at
// once while the bad one's call hangs, and the bad one's calls end as they
// should.
TEST(ConcurrentHostilePeer, OtherSkillsAreAnsweredWhileOneHangsOrDies) {
  TwoSkills skills;
  Host host(skills.temp, {skills.dir}, true);
  host.skip_report();
  host.send(call("hang", "a_sleep", Json{{"ms", 20000}}));
  for (int i = 0; i < 5; ++i) {
    host.send(call(i, "b_echo", Json{{"i", i}}));
    EXPECT_EQ(host.next(), text_result(i, R"({"i":)" + std::to_string(i) + "}"));
  }
  host.send(call("flood", "b_flood", Json{{"lines", 20000}}));
  EXPECT_EQ(host.next(), text_result("flood", "through the flood"));
  // A server's own requests are answered through the writer queue, and a
  // ping with the pending id is no reply.
  host.send(call("ping", "b_ping_first", Json::object()));
  EXPECT_EQ(
      host.next(),
      text_result("ping", R"(real result; ping answer {"id":9,"jsonrpc":"2.0","result":{}}; other answer )"
                          R"({"error":{"code":-32601,"message":"Method not found"},"id":"other-9","jsonrpc":"2.0"})"));
  host.send(call("die", "b_die", Json::object()));
  // In concurrent mode the failure names the server's exit status; the
  // server is restarted.
  EXPECT_EQ(host.next_raw(), R"x({"error":"skill server exited (status 3)","id":"die","type":"toolError"})x");
  EXPECT_EQ(host.next_raw(), R"({"exitCode":3,"skill":"b","state":"exited","stderrTail":"","type":"skillStatus"})");
  EXPECT_EQ(host.next_raw(), R"({"skill":"b","state":"restarting","type":"skillStatus"})");
  EXPECT_EQ(host.next_raw(), R"({"skill":"b","state":"ready","type":"skillStatus"})");
  host.send(call("again", "b_echo", Json{{"after", "restart"}}));
  EXPECT_EQ(host.next(), text_result("again", R"({"after":"restart"})"));
  host.send(Json{{"id", "hang"}, {"type", "cancelToolCall"}});
  EXPECT_EQ(host.next_raw(), R"({"error":"tool call cancelled","id":"hang","type":"toolError"})");
  host.driver->close_stdin();
  EXPECT_EQ(host.driver->wait(), 0);
}

// In-process with a short time-out: a call the host gives up on is
// cancelled at its server, and progress restarts the wait.
TEST(ConcurrentTimeout, GivesUpCancelsAtTheServerAndProgressRestartsTheWait) {
  TempDir temp;
  const fs::path dir = temp.path() / "skills";
  const fs::path record = temp.path() / "a.record";
  make_program_skill(dir, "a", "a", {"--record", path_text(record), "--extra-tools", "1"});
  constexpr auto k_timeout = 1500ms;
  auto pipe = test_support::make_pipe();
  std::string output;
  {
    tallowfen::ConcurrentHost host(pipe.write.get(), k_timeout);
    tallowfen::RegistryOptions options;
    options.events = host.events();
    options.host_dir = temp.path() / "no-host-dir";
    tallowfen::SkillRegistry registry({dir}, options);
    std::thread reader([&] { output = test_support::read_all(pipe.read.get()); });
    host.start(registry);
    tallowfen::StringSource input(tallowfen::to_line(call("late", "slow", Json{{"ms", 4000}})) +
                                  tallowfen::to_line(Json{{"args", Json{{"ms", 1000}, {"steps", 3}}},
                                                          {"id", "steady"},
                                                          {"progress", true},
                                                          {"tool", "progress"},
                                                          {"type", "toolCall"}}));
    EXPECT_TRUE(host.serve(input));
    pipe.write.close();
    reader.join();
  }
  const auto lines = split_lines(output);
  ASSERT_EQ(lines.size(), 6u) << output;
  EXPECT_NE(lines[0].find("capabilitiesReady"), std::string::npos);
  const std::vector<std::string> rest(lines.begin() + 1, lines.end());
  const std::vector<std::string> expected{
      R"({"id":"steady","message":"step 1","progress":1,"total":3,"type":"toolProgress"})",
      R"({"error":"MCP request timed out: tools/call","id":"late","type":"toolError"})",
      R"({"id":"steady","message":"step 2","progress":2,"total":3,"type":"toolProgress"})",
      R"({"id":"steady","message":"step 3","progress":3,"total":3,"type":"toolProgress"})",
      R"({"content":[{"text":"progress done","type":"text"}],"id":"steady","result":"progress done","type":"toolResult"})"};
  EXPECT_EQ(rest, expected);
  const auto cancelled = recorded_eventually(record, "notifications/cancelled", 1);
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]["params"], (Json{{"reason", "timed out"}, {"requestId", 3}}));
}

// A reload goes to the skill it replaces, asked by its folder's name or by
// its manifest's, and waits for that skill's call in flight, which is
// answered by the server it was sent to.
TEST(ConcurrentReload, RoutedToTheSkillItReplacesByEitherName) {
  for (const char* asked : {"al_x", "x"}) {
    SCOPED_TRACE(asked);
    TempDir temp;
    const fs::path dir = temp.path() / "skills";
    const fs::path record = temp.path() / "x.record";
    make_program_skill(dir, "al_x", "x", {"--prefix", "x_", "--extra-tools", "1", "--record", path_text(record)});
    Host host(temp, {dir}, true);
    host.skip_report();
    host.send(call(1, "x_slow", Json{{"ms", k_slow_ms}}));
    host.send(Json{{"id", 2}, {"skill", asked}, {"type", "reloadSkill"}});
    host.send(call(3, "x_echo", Json{{"after", "reload"}}));
    EXPECT_EQ(host.next(), text_result(1, "slow done"));
    EXPECT_EQ(host.next(), result(2, "ok"));
    EXPECT_EQ(host.next(), text_result(3, R"({"after":"reload"})"));
    EXPECT_EQ(recorded(record, "initialize").size(), 2u);
    host.driver->close_stdin();
    EXPECT_EQ(host.driver->read_rest(), "");
    EXPECT_EQ(host.driver->wait(), 0);
  }
}

// Two skills reloaded side by side, one finishing while the other is out:
// neither reports the other's tools, so with unchanged tools the front-end
// hears only the two replies.
TEST(ConcurrentReload, SideBySideReloadsReportOnlyTheirOwnTools) {
  TempDir temp;
  const fs::path dir = temp.path() / "skills";
  make_program_skill(dir, "a", "a", {"--prefix", "a_", "--init-delay-ms", "1200"});
  make_program_skill(dir, "b", "b", {"--prefix", "b_", "--init-delay-ms", "300"});
  Host host(temp, {dir}, true);
  host.send(Json{{"id", "before"}, {"type", "listTools"}});
  const Json ready = host.next();
  ASSERT_EQ(ready.value("type", ""), "capabilitiesReady");
  const Json before = host.next();
  host.send(Json{{"id", "b"}, {"skill", "b"}, {"type", "reloadSkill"}});
  host.send(Json{{"id", "a"}, {"skill", "a"}, {"type", "reloadSkill"}});
  EXPECT_EQ(host.next(), result("b", "ok"));
  EXPECT_EQ(host.next(), result("a", "ok"));
  host.send(Json{{"id", "after"}, {"type", "listTools"}});
  const Json after = host.next();
  EXPECT_EQ(after.value("tools", Json()), before.value("tools", Json()));
  EXPECT_EQ(after.value("tools", Json()), ready.value("tools", Json()));
  host.driver->close_stdin();
  EXPECT_EQ(host.driver->read_rest(), "");
  EXPECT_EQ(host.driver->wait(), 0);
}

// A reload while the skill's tools are being listed again: the new server's
// list changes are still followed.
TEST(ConcurrentToolList, ReloadDuringARelistKeepsListsLive) {
  TempDir temp;
  const fs::path dir = temp.path() / "skills";
  const fs::path record = temp.path() / "c.record";
  const fs::path tools_file = temp.path() / "c.tools.json";
  write_file(tools_file, test_support::tools_named({"change_tools", "gone"}).dump());
  make_program_skill(
      dir, "c", "c",
      {"--tools-file", path_text(tools_file), "--record", path_text(record), "--relist-delay-ms", "800"});
  Host host(temp, {dir}, true);
  host.skip_report();
  const Json now = test_support::tools_named({"change_tools", "fresh"});
  host.send(call(1, "change_tools", Json{{"tools", now}}));
  EXPECT_EQ(host.next(), text_result(1, "changed"));
  // The re-list is asked for (and answered late) when the reload comes.
  ASSERT_EQ(recorded_eventually(record, "tools/list", 2).size(), 2u);
  host.send(Json{{"id", 2}, {"skill", "c"}, {"type", "reloadSkill"}});
  EXPECT_EQ(host.next(), result(2, "ok"));
  host.send(call(3, "change_tools", Json{{"tools", now}}));
  EXPECT_EQ(host.next(), text_result(3, "changed"));
  EXPECT_EQ(host.next(), (Json{{"added", test_support::tools_named({"fresh"})},
                               {"owners", owned_by("c", now)},
                               {"removed", test_support::tools_named({"gone"})},
                               {"type", "capabilitiesChanged"}}));
  host.driver->close_stdin();
  EXPECT_EQ(host.driver->wait(), 0);
}

// A server that sends requests faster than it reads their answers: its
// answers wait in a bounded queue, and the host stops reading it instead of
// growing. In-process, so the memory measured is the host's own.
TEST(ConcurrentHostilePeer, PingsWithoutReadingKeepTheHostBounded) {
  constexpr std::uint64_t k_mib = 1 << 20;
  // 4,000 answers of 64 KiB: 250 MiB if they all waited.
  constexpr int k_pings = 4000;
  TempDir temp;
  const fs::path dir = temp.path() / "skills";
  make_program_skill(dir, "h", "h", {"--hostile-tools", "1"});
  auto pipe = test_support::make_pipe();
  std::string output;
  {
    tallowfen::ConcurrentHost host(pipe.write.get(), 2s);
    tallowfen::RegistryOptions options;
    options.events = host.events();
    options.host_dir = temp.path() / "no-host-dir";
    tallowfen::SkillRegistry registry({dir}, options);
    std::thread reader([&] { output = test_support::read_all(pipe.read.get()); });
    host.start(registry);
    tallowfen::StringSource input(
        tallowfen::to_line(call("flood", "ping_flood", Json{{"count", k_pings}, {"ms", 500}, {"pad", 65536}})));
    EXPECT_TRUE(host.serve(input));
    pipe.write.close();
    reader.join();
  }
  const auto lines = split_lines(output);
  ASSERT_EQ(lines.size(), 2u) << output;
  // The server took no answer in time: its input broke, and what it wrote
  // afterwards was read and dropped, its reply included.
  EXPECT_EQ(lines[1], R"({"error":"MCP request timed out: tools/call","id":"flood","type":"toolError"})");
  const auto peak = platform::peak_memory_bytes(platform::current_process_id());
  ASSERT_TRUE(peak.ok()) << peak.error();
  EXPECT_LT(*peak, 128 * k_mib) << "the host held " << *peak << " bytes at its peak";
  ::testing::Test::RecordProperty("host_peak_bytes", std::to_string(*peak));
}

// With 64 calls in flight, a cancellation is still read and honoured at
// once: of a call in flight, and of one waiting for room.
TEST(ConcurrentCancel, HonouredWith64CallsInFlight) {
  TwoSkills skills;
  Host host(skills.temp, {skills.dir}, true);
  host.skip_report();
  for (int i = 0; i < 64; ++i) host.send(call(i, "a_slow", Json{{"ms", 20000}}));
  host.send(call(64, "b_echo", Json{{"k", 64}}));
  host.send(call(65, "a_slow", Json{{"ms", 20000}}));
  host.send(Json{{"id", 65}, {"type", "cancelToolCall"}});
  EXPECT_EQ(host.next_raw(), R"({"error":"tool call cancelled","id":65,"type":"toolError"})");
  host.send(Json{{"id", 0}, {"type", "cancelToolCall"}});
  EXPECT_EQ(host.next_raw(), R"({"error":"tool call cancelled","id":0,"type":"toolError"})");
  EXPECT_EQ(host.next(), text_result(64, R"({"k":64})"));
  for (int i = 1; i < 64; ++i) {
    host.send(Json{{"id", i}, {"type", "cancelToolCall"}});
    EXPECT_EQ(host.next_raw(),
              R"({"error":"tool call cancelled","id":)" + std::to_string(i) + R"(,"type":"toolError"})");
  }
  host.driver->close_stdin();
  EXPECT_EQ(host.driver->read_rest(), "");
  EXPECT_EQ(host.driver->wait(), 0);
}

// A reload that fails takes the skill's tools away and says so.
TEST(ConcurrentReload, AFailedReloadReportsTheToolsItRemoved) {
  TempDir temp;
  const fs::path dir = temp.path() / "skills";
  const Json tools = test_support::tools_named({"t1", "t2"});
  test_support::make_binary_skill(dir, "c", "c", tools);
  Host host(temp, {dir}, true);
  host.skip_report();
  test_support::write_server_program(dir / "c" / "srv", "exit_in_handshake", tools);
  host.send(Json{{"id", 1}, {"skill", "c"}, {"type", "reloadSkill"}});
  EXPECT_EQ(host.next().value("type", ""), "toolError");
  EXPECT_EQ(
      host.next(),
      (Json{
          {"added", Json::array()}, {"owners", Json::object()}, {"removed", tools}, {"type", "capabilitiesChanged"}}));
  EXPECT_EQ(
      host.next_raw(),
      R"x({"message":"skill server exited (status 0)","reason":"start_failed","skill":"c","type":"skillLoadFailed"})x");
  host.send(Json{{"id", 2}, {"type", "listTools"}});
  EXPECT_EQ(host.next(),
            (Json{{"id", 2}, {"owners", Json::object()}, {"tools", Json::array()}, {"type", "toolResult"}}));
  host.driver->close_stdin();
  EXPECT_EQ(host.driver->wait(), 0);
}

// Folders that fail before a server starts get a record with the reason's
// text in concurrent mode; the serial report stays without them.
TEST(ConcurrentStartup, FoldersFailingBeforeAServerStartsAreReported) {
  struct Case {
    const char* description;
    std::string manifest;
    std::string record;
  };
  const std::vector<Case> cases{
      {"no openclaw block", "---\nname: plain\n---\n",
       R"({"message":"no openclaw metadata","reason":"invalid_manifest","skill":"plain","type":"skillLoadFailed"})"},
      {"not a manifest", "no front matter here\n", ""},
      {"a binary that is not there", test_support::manifest("nobin", "binary", "no-such-server"), ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    TempDir temp;
    const fs::path dir = temp.path() / "skills";
    write_file(dir / "f" / "SKILL.md", row.manifest);
    for (const bool concurrent : {false, true}) {
      Host host(temp, {dir}, concurrent);
      EXPECT_EQ(host.next_raw(), concurrent ? R"({"owners":{},"tools":[],"type":"capabilitiesReady"})"
                                            : R"({"tools":[],"type":"capabilitiesReady"})");
      host.send(Json{{"id", "end"}, {"type", "listTools"}});
      const Json next = host.next();
      if (!concurrent) {
        EXPECT_EQ(next.value("id", Json()), "end");
        continue;
      }
      ASSERT_EQ(next.value("type", ""), "skillLoadFailed") << next.dump();
      if (!row.record.empty()) {
        EXPECT_EQ(tallowfen::to_compact(next), row.record);
      }
      EXPECT_FALSE(next.value("message", "").empty()) << next.dump();
      EXPECT_EQ(next.value("reason", ""),
                std::string(row.description) == "a binary that is not there" ? "start_failed" : "invalid_manifest");
      EXPECT_EQ(host.next().value("id", Json()), "end");
    }
  }
}

// In concurrent mode a server's standard error is logged line by line at
// INFO under its own target, naming the skill; a line over 64 KiB is
// dropped. Serial mode passes it through untouched.
TEST(ConcurrentServerLog, StandardErrorLinesNameTheirSkill) {
  for (const bool concurrent : {false, true}) {
    SCOPED_TRACE(concurrent);
    TempDir temp;
    const fs::path dir = temp.path() / "skills";
    make_program_skill(dir, "a", "a", {"--prefix", "a_", "--hostile-tools", "1"});
    Host host(temp, {dir}, concurrent, "info");
    host.skip_report();
    host.send(call(1, "a_stderr_lines",
                   Json{{"lines", Json::array({"hello from a", "second line"})}, {"long_bytes", 70000}}));
    EXPECT_EQ(host.next(), concurrent ? text_result(1, "wrote") : result(1, "wrote"));
    host.driver->close_stdin();
    EXPECT_EQ(host.driver->wait(), 0);
    const std::string log = host.driver->stderr_text();
    const std::vector<std::string> lines{"INFO tallowfen_skill_host::server: a: hello from a\n",
                                         "INFO tallowfen_skill_host::server: a: second line\n",
                                         "INFO tallowfen_skill_host::server: a: dropped a standard error line of "
                                         "70000 bytes, longer than the limit of 65536 bytes\n"};
    for (const auto& line : lines) {
      EXPECT_EQ(log.find(line) != std::string::npos, concurrent) << line << log.substr(0, 4000);
    }
    if (!concurrent) {
      EXPECT_NE(log.find("\nhello from a\nsecond line\n"), std::string::npos) << log.substr(0, 4000);
    }
  }
}

// Whatever a server's result holds reaches the application in concurrent
// mode: "result" as the serial host has it, and beside it the content items
// as sent, "isError" when true and "structuredContent" when sent, also when
// they are not what they should be. The serial host sends the same results
// as it always has.
TEST(ConcurrentWholeResults, EachResultReachesTheApplicationAsSent) {
  const Json text_a{{"text", "a"}, {"type", "text"}};
  const Json text_b{{"text", "b"}, {"type", "text"}};
  const Json image{{"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}, {"type", "image"}};
  const Json link{{"name", "notes"}, {"type", "resource_link"}, {"uri", "file:///notes.txt"}};
  const Json structured{{"n", 42}, {"nested", Json{{"list", Json::array({1, 2.5})}}}};
  struct Case {
    const char* description;
    Json sent;
    // The reply's members beside "id" and "type" in each mode.
    Json concurrent;
    Json serial;
  };
  const std::vector<Case> cases{
      {"text, image and resource link", Json{{"content", Json::array({text_a, image, link, text_b})}},
       Json{{"content", Json::array({text_a, image, link, text_b})}, {"result", "a\nb"}}, Json{{"result", "a\nb"}}},
      {"structured content with its text",
       Json{{"content", Json::array({Json{{"text", structured.dump()}, {"type", "text"}}})},
            {"structuredContent", structured}},
       Json{{"content", Json::array({Json{{"text", structured.dump()}, {"type", "text"}}})},
            {"result", structured.dump()},
            {"structuredContent", structured}},
       Json{{"result", structured.dump()}}},
      {"an error result", Json{{"content", Json::array({text_a})}, {"isError", true}},
       Json{{"content", Json::array({text_a})}, {"isError", true}, {"result", "a"}}, Json{{"result", "a"}}},
      {"isError false is left out", Json{{"content", Json::array({text_a})}, {"isError", false}},
       Json{{"content", Json::array({text_a})}, {"result", "a"}}, Json{{"result", "a"}}},
      {"isError that is not a boolean is left out", Json{{"content", Json::array({text_a})}, {"isError", "yes"}},
       Json{{"content", Json::array({text_a})}, {"result", "a"}}, Json{{"result", "a"}}},
      {"an image alone", Json{{"content", Json::array({image})}},
       Json{{"content", Json::array({image})}, {"result", ""}}, Json{{"result", ""}}},
      {"items of unknown types and items that are not objects",
       Json{{"content", Json::array({Json{{"type", "hologram"}, {"x", 1}}, 7, "text", nullptr,
                                     Json{{"text", "kept"}, {"type", "text"}}, Json{{"text", 5}, {"type", "text"}}})}},
       Json{{"content", Json::array({Json{{"type", "hologram"}, {"x", 1}}, 7, "text", nullptr,
                                     Json{{"text", "kept"}, {"type", "text"}}, Json{{"text", 5}, {"type", "text"}}})},
            {"result", "kept"}},
       Json{{"result", "kept"}}},
      {"structured content that is an array", Json{{"content", Json::array()}, {"structuredContent", {1, 2}}},
       Json{{"content", Json::array()}, {"result", ""}, {"structuredContent", {1, 2}}}, Json{{"result", ""}}},
      {"structured content that is a string", Json{{"content", Json::array({text_a})}, {"structuredContent", "s"}},
       Json{{"content", Json::array({text_a})}, {"result", "a"}, {"structuredContent", "s"}}, Json{{"result", "a"}}},
      {"structured content without content: the whole result as before",
       Json{{"isError", true}, {"structuredContent", structured}},
       Json{{"isError", true},
            {"result", Json{{"isError", true}, {"structuredContent", structured}}},
            {"structuredContent", structured}},
       Json{{"result", Json{{"isError", true}, {"structuredContent", structured}}}}},
      {"content that is not an array", Json{{"content", "not an array"}},
       Json{{"result", Json{{"content", "not an array"}}}}, Json{{"result", Json{{"content", "not an array"}}}}},
      {"a result that is not an object", Json(42), Json{{"result", 42}}, Json{{"result", 42}}},
  };
  TempDir temp;
  const fs::path dir = temp.path() / "skills";
  make_program_skill(dir, "r", "r", {"--result-tools", "1"});
  for (const bool concurrent : {false, true}) {
    SCOPED_TRACE(concurrent);
    Host host(temp, {dir}, concurrent);
    host.skip_report();
    int id = 0;
    for (const auto& row : cases) {
      SCOPED_TRACE(row.description);
      host.send(call(++id, "reply_with", Json{{"result", row.sent}}));
      Json expected = concurrent ? row.concurrent : row.serial;
      expected["id"] = id;
      expected["type"] = "toolResult";
      // Written as the host writes every line: compact, keys in order.
      EXPECT_EQ(host.next_raw(), tallowfen::to_compact(expected));
    }
    host.driver->close_stdin();
    EXPECT_EQ(host.driver->wait(), 0);
  }
}

// Two skills offer a tool of one name: concurrent mode says so in the
// capability messages and the tool list, logs a warning, and a call may
// name the skill it is for. The serial host sends what it always has and
// passes over a call's "skill".
TEST(ConcurrentOwners, SharedToolNamesListTheirSkillsAndACallMayNameOne) {
  TempDir temp;
  const fs::path dir = temp.path() / "skills";
  make_program_skill(dir, "a", "a", {"--prefix", "a_", "--result-tools", "1"});
  make_program_skill(dir, "b", "b", {"--prefix", "b_", "--result-tools", "1"});
  const std::string warning =
      "WARN tallowfen_skill_host::skill_registry: tool 'shared' is offered by skills 'a', 'b'; a call that names no "
      "skill goes to 'a'";
  for (const bool concurrent : {false, true}) {
    SCOPED_TRACE(concurrent);
    make_program_skill(dir, "b", "b", {"--prefix", "b_", "--result-tools", "1"});
    Host host(temp, {dir}, concurrent, "warn");
    const Json ready = host.next();
    ASSERT_EQ(ready.value("type", ""), "capabilitiesReady");
    const auto reply = [&](const Json& id, const std::string& text) {
      return concurrent ? text_result(id, text) : result(id, text);
    };
    if (!concurrent) {
      EXPECT_FALSE(ready.contains("owners")) << ready.dump();
    } else {
      const Json& owners = ready["owners"];
      EXPECT_EQ(owners.value("shared", Json()), Json::array({"a", "b"})) << owners.dump();
      EXPECT_EQ(owners.value("a_reply_with", Json()), Json::array({"a"}));
      EXPECT_EQ(owners.value("b_echo", Json()), Json::array({"b"}));
      // Every name listed, and no other.
      std::set<std::string> names;
      for (const auto& tool : ready["tools"]) names.insert(tool["name"].get<std::string>());
      std::set<std::string> owned;
      for (const auto& [name, skills] : owners.items()) owned.insert(name);
      EXPECT_EQ(owned, names);
    }
    // Descriptors pass on their title and output schema as sent.
    const auto reply_with = std::find_if(ready["tools"].begin(), ready["tools"].end(),
                                         [](const Json& tool) { return tool["name"] == "a_reply_with"; });
    ASSERT_NE(reply_with, ready["tools"].end());
    EXPECT_EQ((*reply_with)["title"], "Reply with");
    EXPECT_EQ((*reply_with)["outputSchema"], (Json{{"type", "object"}}));

    host.send(call(1, "shared", Json::object()));
    EXPECT_EQ(host.next(), reply(1, "shared from a_"));
    Json to_b = call(2, "shared", Json::object());
    to_b["skill"] = "b";
    host.send(to_b);
    EXPECT_EQ(host.next(), reply(2, concurrent ? "shared from b_" : "shared from a_"));
    Json to_a = call(3, "shared", Json::object());
    to_a["skill"] = "a";
    host.send(to_a);
    EXPECT_EQ(host.next(), reply(3, "shared from a_"));
    if (concurrent) {
      struct Bad {
        Json skill;
        std::string tool;
        std::string reply;
      };
      const std::vector<Bad> bad{
          {"nobody", "shared", R"({"error":"skill 'nobody' not found","id":"bad","type":"toolError"})"},
          {"b", "a_echo", R"({"error":"unknown tool: a_echo in skill 'b'","id":"bad","type":"toolError"})"},
          {"", "shared", R"({"error":"skill '' not found","id":"bad","type":"toolError"})"},
      };
      for (const auto& row : bad) {
        Json message = call("bad", row.tool, Json::object());
        message["skill"] = row.skill;
        host.send(message);
        EXPECT_EQ(host.next_raw(), row.reply);
      }
      // A "skill" that is not a string is as if absent.
      Json numbered = call(4, "shared", Json::object());
      numbered["skill"] = 2;
      host.send(numbered);
      EXPECT_EQ(host.next(), reply(4, "shared from a_"));
    }
    host.send(Json{{"id", 5}, {"type", "listTools"}});
    const Json listed = host.next();
    EXPECT_EQ(listed["tools"], ready["tools"]);
    EXPECT_EQ(listed.contains("owners"), concurrent);
    if (concurrent) {
      EXPECT_EQ(listed["owners"], ready["owners"]);
    }

    // Skill b reloaded without the shared tool: "shared" is a's alone.
    make_program_skill(dir, "b", "b", {"--prefix", "b_"});
    host.send(Json{{"id", 6}, {"skill", "b"}, {"type", "reloadSkill"}});
    EXPECT_EQ(host.next(), result(6, "ok"));
    if (concurrent) {
      const Json changed = host.next();
      ASSERT_EQ(changed.value("type", ""), "capabilitiesChanged") << changed.dump();
      EXPECT_EQ(changed["owners"].value("shared", Json()), Json::array({"a"}));
      EXPECT_FALSE(changed["owners"].contains("b_reply_with"));
      EXPECT_EQ(changed["owners"].value("b_echo", Json()), Json::array({"b"}));
      Json to_gone = call(7, "shared", Json::object());
      to_gone["skill"] = "b";
      host.send(to_gone);
      EXPECT_EQ(host.next_raw(), R"({"error":"unknown tool: shared in skill 'b'","id":7,"type":"toolError"})");
    }
    host.driver->close_stdin();
    EXPECT_EQ(host.driver->wait(), 0);
    const std::string log = host.driver->stderr_text();
    // Once at start, in concurrent mode only.
    std::size_t count = 0;
    for (auto at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) ++count;
    EXPECT_EQ(count, concurrent ? 1u : 0u) << log;
  }
}
