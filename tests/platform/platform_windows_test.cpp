// The platform layer on Windows: the program search of CreateProcessW,
// batch-file launchers started through cmd and the arguments refused for
// them, and 32-bit exit codes.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
