// The platform layer on Windows: the program search (the program's own
// folder, the system folders, PATH; never the current folder), batch-file
// launchers started through cmd and the arguments refused for
// them, and 32-bit exit codes.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/code_page.h"
#include "platform/file.h"
#include "platform/os.h"
#include "platform/process.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::SpawnOptions;
using platform::Stdio;
using test_support::EnvGuard;
using test_support::TempDir;

std::string probe() { return platform::path_to_utf8(test_support::program_path("child_probe")); }

struct Started {
  bool started = false;
  std::string error;
  int code = -1;
  std::string out;
};

Started run(std::vector<std::string> argv) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.stdin_mode = Stdio::null;
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  Started r;
  auto child = platform::spawn(options);
  if (!child) {
    r.error = child.error();
    return r;
  }
  r.started = true;
  auto outcome = child->drain_and_wait(
      std::chrono::steady_clock::now() + std::chrono::seconds(60), [&](std::string_view s) { r.out += s; },
      [](std::string_view) {});
  if (outcome && !outcome->timed_out()) r.code = outcome->exit_code;
  return r;
}

TEST(WindowsExitCodes, AllThirtyTwoBitsReadAsSigned) {
  const struct {
    const char* description;
    std::string code;
    int expected;
  } cases[] = {
      {"above 255", "300", 300},
      {"not found as cmd reports it", "9009", 9009},
      {"an access violation", "-1073741819", -1073741819},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    const Started r = run({probe(), "exit=" + row.code});
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.code, row.expected);
  }
}

TEST(WindowsProgramSearch, TheProgramsFolderComesFirstAndExeIsAdded) {
  // No PATH entry leads to the test programs: the folder of the running
  // program is searched first, and ".exe" is added to the bare name.
  EnvGuard path("PATH");
  path.set("C:\\windows\\system32");
  const Started r = run({"child_probe", "line=found"});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.out, "found\n");
}

// An empty PATHEXT, or one without .EXE, still finds programs by their bare
// name: cmd, and a program of our own.
TEST(WindowsProgramSearch, APathextWithoutExeStillFindsPrograms) {
  for (const char* pathext : {"", ";", ".BAT;.CMD"}) {
    SCOPED_TRACE(testing::Message() << "PATHEXT=\"" << pathext << "\"");
    EnvGuard guard("PATHEXT");
    guard.set(pathext);
    const Started ours = run({"child_probe", "line=found"});
    const Started cmd = run({"cmd", "/d", "/c", "exit 7"});
    ASSERT_TRUE(ours.started) << ours.error;
    EXPECT_EQ(ours.out, "found\n");
    ASSERT_TRUE(cmd.started) << cmd.error;
    EXPECT_EQ(cmd.code, 7);
  }
}

TEST(WindowsProgramSearch, TheCurrentFolderIsNeverSearched) {
  TempDir dir;
  fs::copy_file(test_support::program_path("child_probe"), dir.path() / "tallowfen-cwd-only.exe");
  fs::copy_file(test_support::program_path("look_alike"), dir.path() / "cmd.exe");
  // A relative PATH entry names the current folder too.
  EnvGuard path("PATH");
  path.set((".;" + path.saved().value_or("")).c_str());
  const fs::path saved = fs::current_path();
  fs::current_path(dir.path());
  const Started bare = run({"tallowfen-cwd-only", "line=ran"});
  const Started cmd = run({"cmd", "/d", "/c", "exit 7"});
  const Started written = run({".\\tallowfen-cwd-only.exe", "line=ran"});
  fs::current_path(saved);

  EXPECT_FALSE(bare.started) << bare.out;
  EXPECT_EQ(bare.error, platform::os_error_text(2));
  ASSERT_TRUE(cmd.started) << cmd.error;
  EXPECT_EQ(cmd.code, 7) << cmd.out;
  EXPECT_FALSE(fs::exists(dir.path() / "cmd.exe.ran")) << "the look-alike cmd ran";
  // A path names the file itself and is taken as written.
  ASSERT_TRUE(written.started) << written.error;
  EXPECT_EQ(written.out, "ran\n");
}

class BatchLaunchers : public ::testing::Test {
 protected:
  void SetUp() override {
    // launcher.cmd passes its first two arguments on to the probe, as npx.cmd
    // passes a package name on to node.
    test_support::write_file(m_dir.path() / "launcher.cmd", "@\"" + probe() + "\" \"pidfile=" +
                                                                platform::path_to_utf8(marker()) + "\" args %1 %2\r\n");
    m_path.set((platform::path_to_utf8(m_dir.path()) + ";" + m_path.saved().value_or("")).c_str());
  }
  fs::path marker() const { return m_dir.path() / "ran"; }
  bool ran() const { return fs::exists(marker()); }

 private:
  TempDir m_dir;
  EnvGuard m_path{"PATH"};
};

TEST_F(BatchLaunchers, AreFoundOnPathAndGetTheirArgumentsIntact) {
  const struct {
    const char* description;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"plain arguments", {"pkg", "--stdio"}, "[pkg][--stdio]"},
      {"an & stays inside its argument", {"pkg&calc", "--stdio"}, "[pkg&calc][--stdio]"},
      {"spaces, pipes and carets", {"a b|c", "x^y<z>"}, "[a b|c][x^y<z>]"},
      {"beyond ASCII", {"\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC"}, "[\xC3\xA9t\xC3\xA9][\xE2\x82\xAC]"},
      // Backslashes before the closing quote must not escape it and swallow
      // the next argument.
      {"a package name ending in a backslash", {"pkg\\", "--stdio"}, "[pkg\\][--stdio]"},
      {"two backslashes after a blank", {"a b\\\\", "--stdio"}, "[a b\\\\][--stdio]"},
      {"a folder", {"C:\\dir\\", "x"}, "[C:\\dir\\][x]"},
      {"a share", {"\\\\server\\share\\", "x"}, "[\\\\server\\share\\][x]"},
      {"the second argument ends in a backslash", {"x", "y\\"}, "[x][y\\]"},
      {"both end in backslashes", {"a\\", "b\\\\"}, "[a\\][b\\\\]"},
      {"inner backslashes", {"a\\b", "\\c"}, "[a\\b][\\c]"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    std::vector<std::string> argv{"launcher"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const Started r = run(argv);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, row.out);
  }
}

TEST_F(BatchLaunchers, ArgumentsCmdCannotCarryAreRefusedAndNothingRuns) {
  const struct {
    const char* description;
    std::string arg;
  } cases[] = {
      {"a percent sign", "50%"}, {"a variable", "%PATH%"},      {"a double quote", "a\"&calc&\""},
      {"a line feed", "a\nb"},   {"a carriage return", "a\rb"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    const Started r = run({"launcher", row.arg, "--stdio"});
    EXPECT_FALSE(r.started) << "started with output " << r.out;
    EXPECT_EQ(r.error, "cannot pass the argument '" + row.arg + "' to a batch file: it holds %, \", CR or LF");
    EXPECT_FALSE(ran()) << "the launcher ran";
  }
}

TEST_F(BatchLaunchers, AProgramNotFoundAnywhereKeepsTheOsError) {
  const Started r = run({"tallowfen-no-such-launcher", "x"});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, platform::os_error_text(2));
}

TEST(WindowsNames, PathsBecomeValidUtf8Text) {
  const std::string replacement = "\xEF\xBF\xBD";
  const struct {
    const char* description;
    std::wstring name;
    std::string text;
  } cases[] = {
      {"ASCII", L"skill-a", "skill-a"},
      {"accented", L"caf\u00E9", "caf\xC3\xA9"},
      {"a surrogate pair", L"x\xD83D\xDE00", "x\xF0\x9F\x98\x80"},
      {"an unpaired high surrogate", L"bad\xD800name", "bad" + replacement + "name"},
      {"an unpaired low surrogate at the end", L"bad\xDC00", "bad" + replacement},
      {"a folder and a bad name", L"C:\\skills\\\xDBFF", "C:\\skills\\" + replacement},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    EXPECT_EQ(platform::path_to_utf8(fs::path(row.name)), row.text);
  }
}

TEST(WindowsNames, TextBecomesAPathWithoutThrowing) {
  const struct {
    const char* description;
    std::string text;
    std::wstring name;
  } cases[] = {
      {"UTF-8", "caf\xC3\xA9", L"caf\u00E9"},
      // The form command_line_arguments and get_env give an unpaired
      // surrogate goes back to the OS unchanged.
      {"a kept unpaired surrogate", "bad\xED\xA0\x80", L"bad\xD800"},
      {"bytes that are not UTF-8", "bad\xFF", L"bad\xFFFD"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    EXPECT_EQ(platform::path_from_utf8(row.text).wstring(), row.name);
  }
}

TEST(WindowsCodePages, BytesOfAConsoleCodePageBecomeUtf8) {
  const struct {
    const char* description;
    unsigned code_page;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"OEM United States", 437, "caf\x82 \x9A", "caf\xC3\xA9 \xC3\x9C"},
      {"OEM Multilingual Latin 1", 850, "caf\x82 \x8E", "caf\xC3\xA9 \xC3\x84"},
      {"Western European", 1252, "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"Japanese, two-byte characters", 932, "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"Simplified Chinese, two-byte characters", 936, "\xC8\xD5\xB1\xBE", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"UTF-8 as a code page", 65001, "caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    if (!::IsValidCodePage(row.code_page)) {
      ADD_FAILURE() << "code page " << row.code_page << " is not installed";
      continue;
    }
    EXPECT_EQ(platform::decode_code_page(row.bytes, row.code_page), row.text);
  }
  EXPECT_EQ(platform::decode_code_page("x", 12345), std::nullopt) << "a code page that does not exist";
}

TEST(WindowsCodePages, ConsoleOutputIsReadInTheConsoleOrOemCodePage) {
  UINT code_page = ::GetConsoleOutputCP();
  if (code_page == 0) code_page = ::GetOEMCP();
  // A byte of that code page decoded alone must give what the code page
  // table says, whichever code page is in use.
  wchar_t wide = 0;
  ASSERT_EQ(::MultiByteToWideChar(code_page, 0, "\x82", 1, &wide, 1), 1);
  const std::string expected = "caf" + platform::path_to_utf8(fs::path(std::wstring(1, wide)));
  EXPECT_EQ(platform::decode_console_output("caf\x82"), expected) << "code page " << code_page;
}

}  // namespace
