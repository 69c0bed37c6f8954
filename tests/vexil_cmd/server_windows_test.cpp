// vexil-cmd end to end on Windows: command texts reach cmd as typed at its
// prompt (quotes, spaces, &, |, >, ^, %VAR% and text beyond ASCII), and cmd's
// exit codes come back whole.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
