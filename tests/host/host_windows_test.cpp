// The host on Windows as a user starts it: programs it starts (where, the
// npx launcher) are never taken from its working folder, which vexil-cmd
// and the skill servers inherit; a skills folder that cannot be read is
// reported with the text and number Windows gives.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "fake_skill.h"
#include "platform/file.h"
#include "platform/os.h"
#include "tallowfen/json_text.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using tallowfen::Json;
using test_support::Driver;
using test_support::TempDir;

// Copies of the look-alike fixture under the names of the programs the host
// starts; each leaves "{name}.ran" beside itself when it runs.
std::vector<fs::path> plant_look_alikes(const fs::path& dir) {
  std::vector<fs::path> markers;
  for (const char* name : {"cmd.exe", "where.exe", "npx.exe"}) {
    fs::copy_file(test_support::program_path("look_alike"), dir / name);
    markers.push_back(fs::path(dir / name).concat(".ran"));
  }
  return markers;
}

TEST(HostWindowsProgramSearch, LookAlikesInTheWorkingFolderNeverRun) {
  TempDir temp;
  const fs::path work = temp.path() / "work";
  const fs::path skills = temp.path() / "skills";
  const fs::path launchers = temp.path() / "launchers";
  fs::create_directories(work);
  const auto markers = plant_look_alikes(work);

  // The real launcher: npx.cmd on PATH, starting the scripted server.
  test_support::write_server_program(launchers / "srv", "normal", test_support::tools_named({"launched_tool"}));
  test_support::write_file(launchers / "npx.cmd", "@\"" + platform::path_to_utf8(launchers / "srv.exe") + "\"\r\n");
  // Launched through npx; the where of the host's folder finds no such
  // program, while the look-alike where would report it found.
  test_support::write_file(skills / "launched" / "SKILL.md", test_support::manifest("launched", "npm", "some-pkg"));
  test_support::write_file(
      skills / "needy" / "SKILL.md",
      test_support::manifest("needy", "npm", "other-pkg", "    requires:\n      bins: [tallowfen-absent-program]\n"));

  const std::string path = platform::path_to_utf8(launchers) + ";" + platform::get_env("PATH").value_or("");
  Driver host({test_support::host_binary(), "--skills-dir", platform::path_to_utf8(skills)}, work,
              {"NO_COLOR=1", "-TALLOWFEN_LOG", "PATH=" + path});
  const auto ready = host.read_line(std::chrono::seconds(60));
  ASSERT_TRUE(ready.has_value()) << host.stderr_text(std::chrono::seconds(0));
  std::vector<std::string> names;
  const Json report = Json::parse(*ready);
  for (const auto& tool : report["tools"]) names.push_back(tool["name"]);
  EXPECT_EQ(names, std::vector<std::string>{"launched_tool"}) << *ready;
  EXPECT_EQ(
      host.read_line(std::chrono::seconds(60)).value_or("<none>"),
      R"({"missing":["tallowfen-absent-program"],"reason":"missing_deps","skill":"needy","type":"skillLoadFailed"})");
  host.close_stdin();
  EXPECT_EQ(host.wait(std::chrono::seconds(60)), 0);
  for (const auto& marker : markers) EXPECT_FALSE(fs::exists(marker)) << platform::path_to_utf8(marker);
}

// What the host logs when scanning `dir` as its only skills folder.
std::string scan_log(const fs::path& cwd, const fs::path& dir) {
  Driver host({test_support::host_binary(), "--skills-dir", platform::path_to_utf8(dir)}, cwd,
              {"NO_COLOR=1", "-TALLOWFEN_LOG"});
  host.close_stdin();
  host.read_rest();
  EXPECT_EQ(host.wait(std::chrono::seconds(60)), 0);
  return host.stderr_text();
}

TEST(HostWindowsSkillsDirs, UnreadableFoldersCarryTheWindowsTextAndNumber) {
  TempDir temp;
  const fs::path file = temp.path() / "a-file";
  test_support::write_file(file, "not a folder");
  const fs::path missing = temp.path() / "missing";
  // A folder opened by someone who shares it with nobody cannot be listed.
  const fs::path locked = temp.path() / "locked";
  fs::create_directories(locked / "skill");
  const HANDLE lock =
      ::CreateFileW(locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE) << platform::last_os_error_text();

  const struct {
    const char* description;
    fs::path dir;
    std::string line;
  } cases[] = {
      {"a file", file,
       "cannot read skills directory " + platform::path_to_utf8(file) + ": " +
           platform::os_error_text(ERROR_DIRECTORY)},
      {"a missing folder", missing, "skills directory not found: " + platform::path_to_utf8(missing)},
      {"a folder that cannot be listed", locked,
       "cannot read skills directory " + platform::path_to_utf8(locked) + ": " +
           platform::os_error_text(ERROR_SHARING_VIOLATION)},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    const std::string log = scan_log(temp.path(), row.dir);
    EXPECT_NE(log.find(" WARN tallowfen_skill_host::skill_registry: " + row.line + "\n"), std::string::npos) << log;
    // One line about the folder, and no other error number.
    EXPECT_EQ(log.find("os error"), log.rfind("os error")) << log;
  }
  ::CloseHandle(lock);
}

}  // namespace
