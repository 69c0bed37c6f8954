// vexil-cmd end to end on Windows: command texts reach cmd as typed at its
// prompt (quotes, spaces, &, |, >, ^, %VAR% and text beyond ASCII), and cmd's
// exit codes come back whole; cmd is the system's own, never a look-alike in
// the working folder.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/file.h"
#include "platform/os.h"
#include "session.h"

namespace {

using namespace vexil_test;
using test_support::probe_command;
using test_support::TempDir;

TEST(VexilCmdWindowsShell, CommandTextsReachCmdAsTyped) {
  TempDir dir;
  const auto spaced = dir.path() / "dir with space";
  std::filesystem::create_directories(spaced);
  std::filesystem::copy_file(test_support::program_path("child_probe"), spaced / "child_probe.exe");
  const std::string spaced_probe = "\"" + platform::path_to_utf8(spaced / "child_probe.exe") + "\"";
  const std::string file = platform::path_to_utf8(dir.path() / "out.txt");
  test_support::EnvGuard mark("VEXIL_TEST_MARK");
  mark.set("mark-42");

  expect_command_results({
      {"echo keeps the quotes and stops at &", "echo \"a b\" & exit 3", result_object(3, "\"a b\" \r\n", "")},
      {"a quoted program path with spaces", spaced_probe + " line=ok", result_object(0, "ok\n", "")},
      {"quoted arguments reach the program", spaced_probe + " args \"a b\" \"c&d\"",
       result_object(0, "[a b][c&d]", "")},
      {"& runs a second command", probe_command({"out=1"}) + " & " + probe_command({"out=2"}),
       result_object(0, "12", "")},
      {"| inside quotes is text", "echo \"a|b\"", result_object(0, "\"a|b\"\r\n", "")},
      {"> redirects into a file", probe_command({"out=kept"}) + " > \"" + file + "\" & type \"" + file + "\"",
       result_object(0, "kept", "")},
      {"^ escapes the next character", "echo a^&b", result_object(0, "a&b\r\n", "")},
      {"%VAR% is expanded", probe_command({"line=%VEXIL_TEST_MARK%"}), result_object(0, "mark-42\n", "")},
      {"text beyond ASCII", probe_command({"line=\xC3\xA9t\xC3\xA9-\xE2\x82\xAC"}),
       result_object(0, "\xC3\xA9t\xC3\xA9-\xE2\x82\xAC\n", "")},
      {"exit codes above 255", "exit 300", result_object(300, "", "")},
  });
}

TEST(VexilCmdWindowsShell, LineBreaksInACommandTextAreRefused) {
  Session session;
  const ToolReply reply = read_tool_reply(session.request(call_line(1, Json{{"command", "echo one\r\necho two"}})), 1);
  ASSERT_TRUE(reply.well_formed) << reply.problem;
  EXPECT_TRUE(reply.is_error);
  EXPECT_EQ(reply.text, "failed to execute command: cannot pass a command text holding CR, LF or NUL to cmd");
}

TEST(VexilCmdWindowsShell, ALookAlikeCmdInTheWorkingFolderNeverRuns) {
  TempDir work;
  const auto planted = work.path() / "cmd.exe";
  std::filesystem::copy_file(test_support::program_path("look_alike"), planted);
  const auto marker = std::filesystem::path(planted).concat(".ran");
  Session session(work.path());
  const struct {
    const char* description;
    Json arguments;
  } cases[] = {
      {"in the server's working folder", Json{{"command", "echo real"}}},
      {"with that folder also as the command's working folder",
       Json{{"command", "echo real"}, {"working_dir", platform::path_to_utf8(work.path())}}},
  };
  int id = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    ++id;
    const ToolReply reply = read_tool_reply(session.request(call_line(id, row.arguments)), id);
    ASSERT_TRUE(reply.well_formed) << reply.problem;
    EXPECT_FALSE(reply.is_error) << reply.text;
    EXPECT_EQ(reply.value, result_object(0, "real\r\n", "")) << reply.text;
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the look-alike cmd ran";
  }
}

// Console programs write to a pipe in the console's code page; vexil-cmd
// reads output that is not UTF-8 in it, the console's output code page or,
// without a console, the OEM one.
TEST(VexilCmdWindowsShell, OutputInTheConsoleCodePageArrivesReadable) {
  UINT code_page = ::GetConsoleOutputCP();
  if (code_page == 0) code_page = ::GetOEMCP();
  // é in the code pages a console may use here.
  const struct {
    unsigned code_page;
    const char* hex;
  } e_acute_in[] = {{437, "82"}, {850, "82"}, {852, "82"}, {858, "82"}, {1252, "e9"}, {28591, "e9"}};
  std::string e_hex;
  for (const auto& known : e_acute_in) {
    if (known.code_page == code_page) e_hex = known.hex;
  }
  if (e_hex.empty()) GTEST_SKIP() << "no known byte for e acute in code page " << code_page;
  const std::string cafe = "caf\xC3\xA9";
  std::string many;
  for (std::size_t i = 0; i < k_limit / 2; ++i) many += "\xC3\xA9";

  expect_command_results({
      {"cmd's own echo", "echo " + cafe, result_object(0, cafe + "\r\n", "")},
      {"accented letters on standard output", probe_command({"hex=636166" + e_hex}), result_object(0, cafe, "")},
      {"and on standard error", probe_command({"errhex=636166" + e_hex}), result_object(0, "", cafe)},
      {"UTF-8 stays as it is", probe_command({"hex=636166c3a9"}), result_object(0, cafe, "")},
      {"the limit counts the decoded text: whole", probe_command({"fill=262144," + e_hex}), result_object(0, many, "")},
      {"the limit counts the decoded text: cut", probe_command({"fill=262145," + e_hex}),
       result_object(0, many + k_marker, "", true)},
  });
}

// A cancelled `ping -n 30` (cmd's grandchild of the server) ends at once:
// nothing comes for it, and the next call answers long before its 30 s.
TEST(VexilCmdWindowsCancel, PingEndsAndTheNextCallAnswersAtOnce) {
  Session session;
  session.send(call_line(1, Json{{"command", "ping -n 30 127.0.0.1 > nul"}}) + "\n");
  // Give cmd the time to start ping; the cancel must then end both.
  ::Sleep(1000);
  session.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
               "\n");
  session.send(call_line(2, Json{{"command", probe_command({"line=next"})}}) + "\n");
  const ToolReply next = read_tool_reply(session.read_line(std::chrono::seconds(10)), 2);
  ASSERT_TRUE(next.well_formed) << next.problem;
  EXPECT_EQ(next.value, result_object(0, "next\n", ""));
  const auto ending = session.finish();
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.rest_of_stdout, "");
}

}  // namespace
