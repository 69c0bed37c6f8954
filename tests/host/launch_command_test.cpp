// The launch command of a skill's server, built from its first install step:
// the command of each install kind, the search for a "binary" program, and
// the warning for a kind the host does not know.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "launch_command.h"
#include "log_capture.h"
#include "platform/file.h"
#include "platform/os.h"
#include "test_support.h"

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

TEST(LaunchCommand, BinarySearchOrder) {
  struct Case {
    const char* description;
    std::vector<std::string> present;  // relative to the temporary root
    std::string expected;              // relative path, or empty for "not found"
    bool host_dir_known = true;
  };
  const Case cases[] = {
      {"skill folder first", {"skill/srv", "host/srv", "host/skills/srv"}, "skill/srv"},
      {"host skills/<package>/ next", {"host/skills/srv/srv", "host/skills/srv.x", "host/srv"}, "host/skills/srv/srv"},
      {"host skills/ then", {"host/skills/srv", "host/srv"}, "host/skills/srv"},
      {"beside the host last", {"host/srv"}, "host/srv"},
      {"a folder named like the program is no program", {"host/skills/srv/other", "host/srv"}, "host/srv"},
      {"without a host folder only the skill folder counts", {"host/srv"}, "", false},
      {"nowhere", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    TempDir temp;
    const std::string suffix(platform::k_exe_suffix);
    for (const auto& rel : c.present) write_file(temp.path() / (rel + suffix), "stand-in program", true);
    fs::create_directories(temp.path() / "skill");
    std::optional<fs::path> host_dir;
    if (c.host_dir_known) host_dir = temp.path() / "host";
    auto command = tallowfen::resolve_launch_command({"id", "binary", "srv"}, temp.path() / "skill", host_dir);
    if (c.expected.empty()) {
      ASSERT_FALSE(command.ok());
      EXPECT_EQ(command.error(), "binary 'srv" + suffix + "' not found in '" +
                                     platform::path_to_utf8(temp.path() / "skill") + "' or skill-host directory");
    } else {
      ASSERT_TRUE(command.ok()) << command.error();
      EXPECT_EQ(
          *command,
          (std::vector<std::string>{platform::path_to_utf8((temp.path() / (c.expected + suffix)).make_preferred())}));
    }
  }
}

TEST(LaunchCommand, Kinds) {
  const std::string unknown_kind_warning = "warning tallowfen_skill_host::skill_registry: unknown install kind ";
  struct Case {
    const char* description;
    tallowfen::InstallStep step;
    std::vector<std::string> command;
    std::string logged;  // what the registry's and the checker's targets log
  };
  const Case cases[] = {
      {"npm", {"i", "npm", "some-tool"}, {"npx", "some-tool", "--stdio"}, ""},
      {"npm with an empty package", {"i", "npm", ""}, {"npx", "", "--stdio"}, ""},
      {"uvx", {"i", "uvx", "pkg"}, {"uvx", "pkg"}, ""},
      {"kinds are case-sensitive",
       {"i", "Npm", "srv --flag"},
       {"srv --flag"},
       unknown_kind_warning + "'Npm', trying as command\n"},
      {"unknown kind with an empty package",
       {"i", "script", ""},
       {""},
       unknown_kind_warning + "'script', trying as command\n"},
  };
  test_support::LogCapture log({"tallowfen_skill_host::skill_registry", "tallowfen_skill_host::dep_checker"},
                               "tallowfen_skill_host=info");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    auto command = tallowfen::resolve_launch_command(c.step, "/nowhere", std::nullopt);
    ASSERT_TRUE(command.ok());
    EXPECT_EQ(*command, c.command);
    EXPECT_EQ(log.take(), c.logged);
  }
  auto empty_binary = tallowfen::resolve_launch_command({"i", "binary", ""}, "/tmp", fs::path("/tmp"));
  ASSERT_FALSE(empty_binary.ok());
  EXPECT_EQ(empty_binary.error(),
            "binary '" + std::string(platform::k_exe_suffix) + "' not found in '/tmp' or skill-host directory");
  EXPECT_EQ(log.take(), "");
}
