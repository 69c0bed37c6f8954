// vexil-cmd with TALLOWFEN_CONCURRENT=1, as a concurrent host starts it:
// run_command calls run side by side, each with its own time-out, cancel and
// progress; replies cross and are matched by id.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session.h"

namespace {

using namespace vexil_test;
using namespace std::chrono_literals;
using test_support::TempDir;

constexpr auto k_soon = 20s;

const std::vector<std::string> k_concurrent{"TALLOWFEN_CONCURRENT=1"};

std::string call_with_meta(int id, const Json& arguments, const Json& meta) {
  return tallowfen::to_compact(
      Json{{"jsonrpc", "2.0"},
           {"id", id},
           {"method", "tools/call"},
           {"params", Json{{"name", "run_command"}, {"arguments", arguments}, {"_meta", meta}}}});
}

std::string cancel_line(int id) {
  return tallowfen::to_compact(
      Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", Json{{"requestId", id}}}});
}

long wait_for_pid(const std::filesystem::path& file) {
  const auto until = std::chrono::steady_clock::now() + k_soon;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(file);
    long id = 0;
    if (in >> id && id > 0) return id;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Eight calls that each mark a file and then wait for all eight marks: only
// calls that run at once all see them. One at a time, the first would find
// the others' marks missing.
TEST(VexilCmdConcurrent, EightCallsRunAtOnce) {
  TempDir dir;
  Session session(std::nullopt, k_concurrent);
  for (int id = 1; id <= 8; ++id) {
    std::vector<std::string> steps{"pidfile=" + platform::path_to_utf8(dir.path() / ("mark" + std::to_string(id)))};
    for (int other = 1; other <= 8; ++other) {
      steps.push_back("await=" + platform::path_to_utf8(dir.path() / ("mark" + std::to_string(other))) + ",15000");
    }
    session.send(call_line(id, Json{{"command", test_support::probe_command(steps)}}) + "\n");
  }
  std::string all_seen;
  for (int i = 0; i < 8; ++i) all_seen += "seen\n";
  std::map<int, Json> values;
  for (int i = 0; i < 8; ++i) {
    const std::string line = session.read_line();
    const auto id = tallowfen::parse_json(line)->value("id", 0);
    const ToolReply reply = read_tool_reply(line, id);
    ASSERT_TRUE(reply.well_formed) << reply.problem;
    values[id] = reply.value;
  }
  ASSERT_EQ(values.size(), 8u);
  for (const auto& [id, value] : values) EXPECT_EQ(value, result_object(0, all_seen, "")) << "call " << id;
  const auto ending = session.finish();
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.rest_of_stdout, "");
}

// Five calls side by side, each with what is its own: a long one that is
// cancelled after its first progress report, one that reports progress to
// its end, one that is cancelled with a child of its own, one that times
// out, and a quick one. The quick one and the time-out come back while the
// others run; the cancelled ones send nothing more and their processes end.
TEST(VexilCmdConcurrent, EachCallHasItsOwnTimeOutCancelAndProgress) {
  TempDir dir;
  Session session(std::nullopt, k_concurrent);
  const auto probe = [](std::vector<std::string> steps) { return test_support::probe_command(steps); };
  session.send(call_with_meta(1, Json{{"command", probe({"sleep=30000"})}}, Json{{"progressToken", "one"}}) + "\n");
  session.send(call_with_meta(2, Json{{"command", probe({"sleep=2500", "line=two"})}}, Json{{"progressToken", 2}}) +
               "\n");
  session.send(
      call_line(3, Json{{"command", probe({"pidfile=three.pid", "spawn=three-child.pid,30000", "sleep=30000"})},
                        {"working_dir", platform::path_to_utf8(dir.path())}}) +
      "\n");
  session.send(call_line(4, Json{{"command", probe({"sleep=5000"})}, {"timeout_secs", 1}}) + "\n");
  session.send(call_line(5, Json{{"command", probe({"line=five"})}}) + "\n");

  // Lines come as the calls get to them; a slow machine may put a progress
  // report of 1 or 2 before the quick replies. Reads until `done` holds,
  // sorting each line into replies and progress reports.
  std::map<int, ToolReply> replies;
  std::map<std::string, std::vector<int>> progress;  // by token, in order
  const auto read_until = [&](const auto& done) {
    while (!done()) {
      const std::string line = session.read_line(k_soon);
      auto message = tallowfen::parse_json(line);
      ASSERT_TRUE(message.ok()) << line;
      if (message->value("method", "") == "notifications/progress") {
        const Json& params = message->at("params");
        const Json& token = params.at("progressToken");
        const int seconds = params.at("progress").get<int>();
        EXPECT_EQ(params.at("message"), "running for " + std::to_string(seconds) + " s") << line;
        progress[token.is_string() ? token.get<std::string>() : token.dump()].push_back(seconds);
        continue;
      }
      const int id = message->value("id", 0);
      ASSERT_EQ(replies.count(id), 0u) << "a second reply: " << line;
      replies[id] = read_tool_reply(line, id);
      ASSERT_TRUE(replies[id].well_formed) << replies[id].problem;
    }
  };
  // The quick call and the time-out come back while the others run.
  read_until([&] { return replies.count(4) == 1 && replies.count(5) == 1; });
  EXPECT_EQ(replies[5].value, result_object(0, "five\n", ""));
  EXPECT_TRUE(replies[4].is_error);
  EXPECT_EQ(replies[4].text, "command timed out after 1 seconds");

  const long three = wait_for_pid(dir.path() / "three.pid");
  const long three_child = wait_for_pid(dir.path() / "three-child.pid");
  ASSERT_GT(three, 0);
  ASSERT_GT(three_child, 0);
  session.send(cancel_line(3) + "\n");

  // Call 1 is cancelled once it reported progress; call 2 ends on its own
  // after its report at 2 s. Nothing more comes for 1, nor anything for 3.
  read_until([&] { return !progress["one"].empty(); });
  session.send(cancel_line(1) + "\n");
  read_until([&] { return replies.count(2) == 1; });
  EXPECT_EQ(replies[2].value, result_object(0, "two\n", ""));
  // One report every 2 s of the call's own time: a 2.5 s command gets one,
  // or more where starting it took a loaded machine (Wine) seconds.
  ASSERT_FALSE(progress["2"].empty());
  for (std::size_t i = 0; i < progress["2"].size(); ++i) EXPECT_EQ(progress["2"][i], 2 * static_cast<int>(i + 1));
  EXPECT_EQ(progress["one"].front(), 2);
  EXPECT_EQ(replies.count(1), 0u);
  EXPECT_EQ(replies.count(3), 0u);
  const auto until = std::chrono::steady_clock::now() + k_soon;
  while ((test_support::process_alive(three) || test_support::process_alive(three_child)) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(test_support::process_alive(three));
  EXPECT_FALSE(test_support::process_alive(three_child));
  const auto ending = session.finish();
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.rest_of_stdout, "");
}

// Many quick calls at once, a few of them timing out: every command's exit
// is collected by its own call. (Collecting "whatever child has ended"
// before each start, as one call at a time may, takes other calls' exits,
// and they fail with "No child processes".)
TEST(VexilCmdConcurrent, ManyQuickCallsEachCollectTheirOwnCommand) {
  const int calls = TEST_EMULATED ? 40 : 200;
  Session session(std::nullopt, k_concurrent);
  std::string requests;
  for (int id = 1; id <= calls; ++id) {
    Json arguments{{"command", test_support::probe_command({"line=" + std::to_string(id)})}};
    if (id % 50 == 0) arguments = Json{{"command", test_support::probe_command({"sleep=2000"})}, {"timeout_secs", 0}};
    requests += call_line(id, arguments) + "\n";
  }
  session.send(requests);
  for (int i = 0; i < calls; ++i) {
    const std::string line = session.read_line(k_soon);
    const int id = tallowfen::parse_json(line).ok() ? tallowfen::parse_json(line)->value("id", 0) : 0;
    const ToolReply reply = read_tool_reply(line, id);
    ASSERT_TRUE(reply.well_formed) << reply.problem;
    if (id % 50 == 0) {
      EXPECT_EQ(reply.text, "command timed out after 0 seconds");
    } else {
      EXPECT_FALSE(reply.is_error) << reply.text;
      EXPECT_EQ(reply.value, result_object(0, std::to_string(id) + "\n", ""));
    }
  }
  EXPECT_EQ(session.finish().status, 0);
}

// Without the variable (or with another value) calls run one at a time as
// always: a quick call written behind a slow one is answered after it.
TEST(VexilCmdConcurrent, OtherwiseCallsRunOneAtATime) {
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{"-TALLOWFEN_CONCURRENT"}, std::vector<std::string>{"TALLOWFEN_CONCURRENT=yes"}}) {
    SCOPED_TRACE(env.front());
    Session session(std::nullopt, env);
    session.send(call_line(1, Json{{"command", test_support::probe_command({"sleep=300", "line=slow"})}}) + "\n" +
                 call_line(2, Json{{"command", test_support::probe_command({"line=quick"})}}) + "\n");
    EXPECT_EQ(read_tool_reply(session.read_line(k_soon), 1).value, result_object(0, "slow\n", ""));
    EXPECT_EQ(read_tool_reply(session.read_line(k_soon), 2).value, result_object(0, "quick\n", ""));
    EXPECT_EQ(session.finish().status, 0);
  }
}

}  // namespace
