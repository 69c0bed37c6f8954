// vexil-cmd end to end, as a host that cancels drives it: a cancelled
// run_command ends the command and every process it started, sends nothing
// for that request and lets the next one run at once; a request with a
// progress token hears how long its command has been running.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session.h"

namespace {

using namespace vexil_test;
using namespace std::chrono_literals;
using test_support::TempDir;

// Far beyond a short command's time, far below the 30 s a command that was
// not ended would hold the server.
constexpr auto k_soon = 10s;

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

// The id a probe wrote to `file`, waiting (bounded) until it is there.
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

// Whether every process is gone within `limit`.
bool all_gone_within(const std::vector<long>& ids, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool any = false;
    for (const long id : ids) any = any || test_support::process_alive(id);
    if (!any) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(VexilCmdCancel, EndsTheCommandAndWhatItStartedAndTheNextCallRunsAtOnce) {
  TempDir dir;
  Session session;
  // The probe (started by the shell) starts a copy of itself that holds the
  // output pipes too; both would sleep 30 s.
  const std::string command =
      test_support::probe_command({"pidfile=child.pid", "spawn=grandchild.pid,30000", "sleep=30000"});
  session.send(call_line(1, Json{{"command", command}, {"working_dir", platform::path_to_utf8(dir.path())}}) + "\n");
  const long child = wait_for_pid(dir.path() / "child.pid");
  const long grandchild = wait_for_pid(dir.path() / "grandchild.pid");
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(test_support::process_alive(child));
  ASSERT_TRUE(test_support::process_alive(grandchild));

  session.send(cancel_line(1) + "\n");
  EXPECT_TRUE(all_gone_within({child, grandchild}, 1s));

  // Nothing comes for request 1: the next line is the reply to request 2.
  session.send(call_line(2, Json{{"command", test_support::probe_command({"line=next"})}}) + "\n");
  const ToolReply reply = read_tool_reply(session.read_line(k_soon), 2);
  ASSERT_TRUE(reply.well_formed) << reply.problem;
  EXPECT_FALSE(reply.is_error) << reply.text;
  EXPECT_EQ(reply.value, result_object(0, "next\n", ""));

  const auto ending = session.finish();
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.rest_of_stdout, "");
}

// A cancel that races the command's own end: sent a little later each round,
// from before the command ends to after it. The request gets its whole
// result or nothing, never a failure, and the marker call behind it is
// answered next.
TEST(VexilCmdCancel, ACancelRacingTheCommandsEndGivesOneOutcome) {
  Session session;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int id = 100 + 2 * round;
    session.send(call_line(id, Json{{"command", test_support::probe_command({"line=raced"})}}) + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * round));
    session.send(cancel_line(id) + "\n" +
                 call_line(id + 1, Json{{"command", test_support::probe_command({"line=marker"})}}) + "\n");
    std::string line = session.read_line(k_soon);
    if (line.find(R"("id":)" + std::to_string(id) + ",") != std::string::npos) {
      const ToolReply raced = read_tool_reply(line, id);
      ASSERT_TRUE(raced.well_formed) << raced.problem;
      EXPECT_FALSE(raced.is_error) << raced.text;
      EXPECT_EQ(raced.value, result_object(0, "raced\n", ""));
      line = session.read_line(k_soon);
    }
    const ToolReply marker = read_tool_reply(line, id + 1);
    ASSERT_TRUE(marker.well_formed) << marker.problem;
    EXPECT_EQ(marker.value, result_object(0, "marker\n", ""));
  }
  EXPECT_EQ(session.finish().rest_of_stdout, "");
}

std::string progress_line(const Json& token, int seconds) {
  return tallowfen::to_compact(Json{{"jsonrpc", "2.0"},
                                    {"method", "notifications/progress"},
                                    {"params", Json{{"message", "running for " + std::to_string(seconds) + " s"},
                                                    {"progress", seconds},
                                                    {"progressToken", token}}}}) +
         "\n";
}

TEST(VexilCmdProgress, ALongCommandReportsEveryTwoSeconds) {
  const struct {
    const char* description;
    Json token;
    int sleep_ms;
    std::vector<int> reports;
  } cases[] = {
      {"a 5 s command with a string token", "call-7", 5000, {2, 4}},
      {"an integer token", 7, 2500, {2}},
      {"a command shorter than 2 s reports nothing", "short", 1000, {}},
      {"a token that is not a string or an integer gets none", 2.5, 2500, {}},
  };
  Session session;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    const Json arguments{
        {"command", test_support::probe_command({"sleep=" + std::to_string(row.sleep_ms), "line=done"})}};
    session.send(call_with_meta(1, arguments, Json{{"progressToken", row.token}}) + "\n");
    for (const int seconds : row.reports) EXPECT_EQ(session.read_line(k_soon), progress_line(row.token, seconds));
    const ToolReply reply = read_tool_reply(session.read_line(k_soon), 1);
    ASSERT_TRUE(reply.well_formed) << reply.problem;
    EXPECT_EQ(reply.value, result_object(0, "done\n", ""));
  }
  EXPECT_EQ(session.finish().rest_of_stdout, "");
}

}  // namespace
