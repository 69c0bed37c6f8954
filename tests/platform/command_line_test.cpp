// The text rules behind Windows command lines, checked on every system: the
// standard argument quoting, a batch file's arguments in cmd's form, and the
// texts refused for a batch file.

#include <string>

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

}  // namespace
