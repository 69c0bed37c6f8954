// The text rules behind Windows children, checked on every system: the
// standard argument quoting, a batch file's arguments in cmd's form, the
// texts refused for a batch file, whole command lines, search lists and the
// environment block.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/command_line.h"

namespace {

TEST(CommandLineText, StandardQuotingDoublesBackslashesOnlyBeforeAQuote) {
  const struct {
    const char* description;
    std::string arg;
    std::string written;
  } cases[] = {
      {"a plain word stays bare", "pkg", "pkg"},
      {"a bare word keeps its backslashes", "C:\\dir\\", "C:\\dir\\"},
      {"empty", "", "\"\""},
      {"a blank asks for quotes", "a b", "\"a b\""},
      {"a tab asks for quotes", "a\tb", "\"a\tb\""},
      {"a quote is escaped", "a\"b", "\"a\\\"b\""},
      {"backslashes before a quote are doubled", "a\\\"b", "\"a\\\\\\\"b\""},
      {"backslashes before the closing quote are doubled", "a b\\\\", "\"a b\\\\\\\\\""},
      {"backslashes elsewhere stay single", "c:\\dir with space\\x", "\"c:\\dir with space\\x\""},
      {"beyond ASCII", "\xC3\xA9 \xE2\x82\xAC", "\"\xC3\xA9 \xE2\x82\xAC\""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    std::string line = "prog ";
    platform::append_quoted_argument(line, row.arg);
    EXPECT_EQ(line, "prog " + row.written);
  }
}

TEST(CommandLineText, BatchArgumentsKeepTheirTrailingBackslashes) {
  const struct {
    const char* description;
    std::string arg;
    std::string written;
  } cases[] = {
      {"plain", "pkg", "\"pkg\""},
      {"one trailing backslash", "pkg\\", "\"pkg\\\\\""},
      {"two trailing backslashes after a blank", "a b\\\\", "\"a b\\\\\\\\\""},
      {"a folder", "C:\\dir\\", "\"C:\\dir\\\\\""},
      {"a share: leading backslashes stay single", "\\\\server\\share\\", "\"\\\\server\\share\\\\\""},
      {"inner backslashes stay single", "a\\b", "\"a\\b\""},
      {"cmd's special characters stay inside the quotes", "pkg&calc|x^y", "\"pkg&calc|x^y\""},
      {"empty", "", "\"\""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    std::string line = "x";
    platform::append_batch_argument(line, row.arg);
    EXPECT_EQ(line, "x" + row.written);
  }
}

TEST(CommandLineText, TextsCmdCannotCarryAreRefused) {
  const struct {
    const char* description;
    std::string text;
    bool refused;
  } cases[] = {
      {"plain", "pkg", false},         {"trailing backslash", "pkg\\", false}, {"& and |", "a&b|c", false},
      {"a percent sign", "50%", true}, {"a variable", "%PATH%", true},         {"a double quote", "a\"&calc&\"", true},
      {"a line feed", "a\nb", true},   {"a carriage return", "a\rb", true},    {"a NUL", std::string("a\0b", 3), true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    const auto checked = platform::check_batch_text(row.text, "the argument");
    EXPECT_EQ(!checked.ok(), row.refused);
    if (!checked.ok()) {
      EXPECT_EQ(checked.error(),
                "cannot pass the argument '" + row.text + "' to a batch file: it holds %, \", CR or LF");
    }
  }
}

TEST(CommandLineText, WholeLinesJoinQuotedArgumentsAndLeaveShellTextAsTyped) {
  const struct {
    const char* description;
    std::vector<std::string> argv;
    bool shell_text;
    std::string line;
  } cases[] = {
      {"one program", {"prog"}, false, "prog"},
      {"arguments apart by one blank", {"prog", "a", "b c", ""}, false, "prog a \"b c\" \"\""},
      {"quotes escaped",
       {"C:\\my dir\\prog.exe", "say \"hi\"\\"},
       false,
       "\"C:\\my dir\\prog.exe\" \"say \\\"hi\\\"\\\\\""},
      {"shell text in one pair of quotes, as typed",
       {"cmd", "/S", "/C", "echo \"a b\" & dir"},
       true,
       "cmd /S /C \"echo \"a b\" & dir\""},
      {"shell text with backslashes and nothing else", {"cmd", "/S", "/C", "dir C:\\"}, true, "cmd /S /C \"dir C:\\\""},
      {"only the last argument is shell text", {"my cmd", "/S /C", "x"}, true, "\"my cmd\" \"/S /C\" \"x\""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    EXPECT_EQ(platform::join_command_line(row.argv, row.shell_text), row.line);
  }
}

TEST(CommandLineText, BatchFilesRunThroughCmdOrAreRefused) {
  const std::string cmd = "C:\\Windows\\system32\\cmd.exe";
  const std::string cmd_quoted = "C:\\Program Files\\cmd.exe";
  const struct {
    const char* description;
    std::string cmd;
    std::string file;
    std::vector<std::string> argv;
    std::string line;  // or the error
    bool refused;
  } cases[] = {
      {"no arguments", cmd, "C:\\t\\npx.cmd", {"npx"}, cmd + " /d /v:off /s /c \"\"C:\\t\\npx.cmd\"\"", false},
      {"arguments after the file, argv[0] left out",
       cmd,
       "C:\\t\\npx.cmd",
       {"npx", "-y", "a b\\"},
       cmd + " /d /v:off /s /c \"\"C:\\t\\npx.cmd\" \"-y\" \"a b\\\\\"\"",
       false},
      {"a path with blanks",
       cmd,
       "C:\\my tools\\x.bat",
       {"x", "&"},
       cmd + " /d /v:off /s /c \"\"C:\\my tools\\x.bat\" \"&\"\"",
       false},
      {"cmd's own path quoted when it needs it",
       cmd_quoted,
       "x.bat",
       {"x"},
       "\"" + cmd_quoted + "\" /d /v:off /s /c \"\"x.bat\"\"",
       false},
      {"a percent sign in the path",
       cmd,
       "C:\\50%\\x.bat",
       {"x"},
       "cannot pass the path 'C:\\50%\\x.bat' to a batch file: it holds %, \", CR or LF",
       true},
      {"a refused argument after good ones",
       cmd,
       "x.bat",
       {"x", "ok", "a\nb", "%PATH%"},
       "cannot pass the argument 'a\nb' to a batch file: it holds %, \", CR or LF",
       true},
      {"the path is checked before the arguments",
       cmd,
       "a\"b.bat",
       {"x", "%PATH%"},
       "cannot pass the path 'a\"b.bat' to a batch file: it holds %, \", CR or LF",
       true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    const auto line = platform::batch_command_line(row.cmd, row.file, row.argv);
    ASSERT_EQ(!line.ok(), row.refused);
    EXPECT_EQ(line.ok() ? *line : line.error(), row.line);
  }
}

TEST(SearchList, SplitsAtSemicolonsDropsOuterQuotesAndEmptyEntries) {
  const struct {
    const char* description;
    std::string text;
    std::vector<std::string> parts;
  } cases[] = {
      {"empty", "", {}},
      {"one entry", "C:\\bin", {"C:\\bin"}},
      {"extensions", ".COM;.EXE;.BAT;.CMD", {".COM", ".EXE", ".BAT", ".CMD"}},
      {"empty entries left out", ";a;;b;", {"a", "b"}},
      {"quotes around an entry dropped", "\"C:\\my dir\";d", {"C:\\my dir", "d"}},
      {"quoted empty entry left out", "\"\";x", {"x"}},
      {"a lone quote stays", "\"a;b\"", {"\"a", "b\""}},
      {"inner quotes stay", "a\"b\"c", {"a\"b\"c"}},
      {"blanks are part of an entry", " a ; b", {" a ", " b"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    EXPECT_EQ(platform::split_search_list(row.text), row.parts);
  }
}

TEST(ProgramExtensions, PathextOrTheDefaultAndAlwaysDotExe) {
  using Extensions = std::vector<std::string>;
  const Extensions defaults = {".COM", ".EXE", ".BAT", ".CMD"};
  const struct {
    const char* description;
    std::optional<std::string> pathext;
    Extensions extensions;
  } cases[] = {
      {"unset: the default list", std::nullopt, defaults},
      {"empty: the default list", "", defaults},
      {"only separators: the default list", ";;", defaults},
      {"as written, in order", ".CMD;.EXE;.BAT", {".CMD", ".EXE", ".BAT"}},
      {".exe in lower case counts", ".bat;.exe", {".bat", ".exe"}},
      {"without .EXE: added last", ".BAT;.CMD", {".BAT", ".CMD", ".EXE"}},
      {"a longer extension is not .EXE", ".EXES", {".EXES", ".EXE"}},
      {"quoted entries", "\".PY\";.EXE", {".PY", ".EXE"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    EXPECT_EQ(platform::program_extensions(row.pathext), row.extensions);
  }
}

TEST(EnvironmentBlock, ChangesApplyByNameWhateverItsCase) {
  using Changes = platform::EnvironmentChanges;
  const std::vector<std::wstring> inherited = {L"Path=C:\\bin", L"=C:=C:\\work", L"TEMP=C:\\t", L"b=1=2"};
  const struct {
    const char* description;
    Changes changes;
    std::vector<std::wstring> entries;  // in block order
  } cases[] = {
      {"no change: sorted by upper-case name, '=' names first",
       {},
       {L"=C:=C:\\work", L"b=1=2", L"Path=C:\\bin", L"TEMP=C:\\t"}},
      {"a new variable", {{L"NEW", L"x"}}, {L"=C:=C:\\work", L"b=1=2", L"NEW=x", L"Path=C:\\bin", L"TEMP=C:\\t"}},
      {"set in another case: one entry, named as the change writes it",
       {{L"PATH", L"D:\\"}},
       {L"=C:=C:\\work", L"b=1=2", L"PATH=D:\\", L"TEMP=C:\\t"}},
      {"removed in another case", {{L"temp", std::nullopt}}, {L"=C:=C:\\work", L"b=1=2", L"Path=C:\\bin"}},
      {"removing what is not there",
       {{L"NOPE", std::nullopt}},
       {L"=C:=C:\\work", L"b=1=2", L"Path=C:\\bin", L"TEMP=C:\\t"}},
      {"an empty value is a value", {{L"B", L""}}, {L"=C:=C:\\work", L"B=", L"Path=C:\\bin", L"TEMP=C:\\t"}},
      {"changes in order: the last one holds",
       {{L"x", L"1"}, {L"X", std::nullopt}, {L"x", L"2"}},
       {L"=C:=C:\\work", L"b=1=2", L"Path=C:\\bin", L"TEMP=C:\\t", L"x=2"}},
      {"a set then removed variable is gone",
       {{L"Y", L"1"}, {L"y", std::nullopt}},
       {L"=C:=C:\\work", L"b=1=2", L"Path=C:\\bin", L"TEMP=C:\\t"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    std::wstring expected;
    for (const auto& entry : row.entries) expected += entry + L'\0';
    expected += L'\0';
    EXPECT_EQ(platform::environment_block(inherited, row.changes), expected);
  }
  // Nothing at all: one NUL, which the string's own terminator after it
  // makes the empty block's two.
  const std::wstring empty = platform::environment_block({}, {});
  EXPECT_EQ(empty, std::wstring(1, L'\0'));
  EXPECT_EQ(empty.c_str()[1], L'\0');
}

}  // namespace
