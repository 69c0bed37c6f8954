// vexil-cmd end to end, for what only POSIX systems have: `sh -c` reading the
// command text, exit by signal, the null device's name, and ended commands
// that wait as zombies until the server collects them.

#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "session.h"

namespace {

using namespace vexil_test;
using test_support::TempDir;

TEST(VexilCmdPosixShell, CommandTextsReachShAsTyped) {
  expect_command_results({
      {"a process killed by signal 9 reports 137", "echo before; kill -9 $$", result_object(137, "before\n", "")},
      {"a process killed by signal 15 reports 143", "kill -TERM $$", result_object(143, "", "")},
      {"the command's standard input is the null device", "readlink /proc/self/fd/0",
       result_object(0, "/dev/null\n", "")},
      {"a command with arguments that need quoting stays one argument", "printf '%s|' \"a b\" 'c\"d' ",
       result_object(0, "a b|c\"d|", "")},
      {"pipes, redirections and variables are the shell's", "X=v; echo \"$X\" | tr v w >&2; echo $((2+3))",
       result_object(0, "5\n", "w\n")},
  });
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

TEST(VexilCmdPosixTimeout, AnEndedLeftoverIsCollectedByTheNextCommand) {
  TempDir dir;
  const auto pid_file = (dir.path() / "pid").string();
  Session session;
  const std::string command = "echo $$ > '" + pid_file + "'; exec sleep 30";
  const ToolReply reply =
      read_tool_reply(session.request(call_line(7, Json{{"command", command}, {"timeout_secs", 1}})), 7);
  ASSERT_TRUE(reply.well_formed) << reply.problem;
  EXPECT_EQ(reply.text, "command timed out after 1 seconds");

  std::ifstream in(pid_file);
  long pid = 0;
  ASSERT_TRUE(in >> pid) << "the command never wrote its pid";
  ::kill(static_cast<pid_t>(pid), SIGKILL);  // our own leftover
  // Once ended, the leftover waits as a zombie of the server...
  for (int i = 0; i < 500 && process_state(pid) != std::optional<char>('Z'); ++i) ::usleep(10'000);
  EXPECT_EQ(process_state(pid), std::optional<char>('Z'));
  // ...and the next command collects it.
  const ToolReply next = read_tool_reply(session.request(call_line(9, Json{{"command", "true"}})), 9);
  ASSERT_TRUE(next.well_formed) << next.problem;
  EXPECT_FALSE(next.is_error) << next.text;
  EXPECT_EQ(process_state(pid), std::nullopt);
  EXPECT_EQ(session.finish().status, 0);
}

}  // namespace
