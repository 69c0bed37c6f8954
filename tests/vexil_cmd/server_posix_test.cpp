// vexil-cmd end to end, for what only POSIX systems have: `sh -c` reading the
// command text, exit by signal, the null device's name, and ended commands
// that wait as zombies until the server collects them.

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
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

// A cancelled `sleep 30` whose shell started another `sleep 30` in the
// background: the shell, collected by the server (no zombie left), and the
// background sleep are gone within 1 s, and the next call answers at once.
TEST(VexilCmdPosixCancel, SleepWithABackgroundSleepEndsAndTheShellIsCollected) {
  using namespace std::chrono_literals;
  TempDir dir;
  const auto pids = dir.path() / "pids";
  Session session;
  const std::string command = "sleep 30 & echo $! > '" + pids.string() + ".tmp'; echo $$ >> '" + pids.string() +
                              ".tmp'; mv '" + pids.string() + ".tmp' '" + pids.string() + "'; sleep 30";
  session.send(call_line(1, Json{{"command", command}}) + "\n");
  long background = 0;
  long shell = 0;
  for (int i = 0; i < 1000 && shell == 0; ++i) {
    std::ifstream in(pids);
    if (!(in >> background >> shell)) shell = 0;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(shell, 0) << "the command never wrote its pids";
  // Both run (asleep, or busy for a moment on a loaded machine).
  const auto running = [](long pid) {
    const auto state = process_state(pid);
    return state && *state != 'Z' && *state != 'X';
  };
  ASSERT_TRUE(running(shell));
  ASSERT_TRUE(running(background));

  session.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
               "\n");
  const auto until = std::chrono::steady_clock::now() + 1s;
  // The shell is collected by the server; the background sleep, whose
  // parent is gone, by whoever adopts it.
  const auto ended = [&] { return process_state(shell) == std::nullopt && !running(background); };
  while (!ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(process_state(shell), std::nullopt);
  EXPECT_FALSE(running(background));

  session.send(call_line(2, Json{{"command", "echo next"}}) + "\n");
  const ToolReply next = read_tool_reply(session.read_line(10s), 2);
  ASSERT_TRUE(next.well_formed) << next.problem;
  EXPECT_EQ(next.value, result_object(0, "next\n", ""));
  const auto ending = session.finish();
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.rest_of_stdout, "");
}

}  // namespace
