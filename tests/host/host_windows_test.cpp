// The host on Windows as a user starts it: programs it starts (where, the
// npx launcher) are never taken from its working folder, which vexil-cmd
// and the skill servers inherit; a skills folder that cannot be read is
// reported with the text and number Windows gives; standard handles that a
// parent opened for overlapped I/O, or as a message-mode pipe, are read and
// written like any other.

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "fake_skill.h"
#include "platform/file.h"
#include "platform/os.h"
#include "tallowfen/json_text.h"
#include "test_support.h"
#include "windows_parent.h"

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

// Standard handles a parent program may open its own way: a file opened
// for overlapped I/O (which has no file position of its own), and a
// message-mode pipe, whose reads report "more data" when a message is
// longer than the read.
enum class InputKind { overlapped_file, message_pipe };
enum class OutputKind { overlapped_file, file };

using windows_parent::owned;
using windows_parent::run_host_with;

platform::FileHandle open_inheritable(const fs::path& file, bool reading, bool overlapped) {
  return windows_parent::open_inheritable(file, reading ? GENERIC_READ : GENERIC_WRITE,
                                          reading ? OPEN_EXISTING : CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL | (overlapped ? FILE_FLAG_OVERLAPPED : 0));
}

TEST(HostWindowsStandardStreams, OverlappedFilesAndMessagePipesAreReadAndWrittenInOrder) {
  // Requests padded so that the input takes many reads (and pipe messages
  // are longer than a read), and the output many writes.
  const std::string pad(3000, 'p');
  // Pipe messages longer than the host's reads (8 KiB to begin with, and
  // lines of about 3 KiB never grow its buffer).
  constexpr std::size_t k_message = 20000;
  std::string input;
  std::vector<std::string> expected;
  for (int id = 1; id <= 12; ++id) {
    if (id % 4 == 0) {
      input += tallowfen::to_compact(Json{{"type", "listTools"}, {"id", id}}) + "\n";
      expected.push_back(tallowfen::to_compact(
          Json{{"id", id}, {"tools", test_support::tools_named({"echo"})}, {"type", "toolResult"}}));
    } else {
      const Json args{{"n", id}, {"pad", pad}};
      input += tallowfen::to_compact(Json{{"type", "toolCall"}, {"id", id}, {"tool", "echo"}, {"args", args}}) + "\n";
      expected.push_back(
          tallowfen::to_compact(Json{{"id", id}, {"result", tallowfen::to_compact(args)}, {"type", "toolResult"}}));
    }
  }

  const struct {
    const char* description;
    InputKind input;
    OutputKind output;
  } cases[] = {
      {"overlapped file to overlapped file", InputKind::overlapped_file, OutputKind::overlapped_file},
      {"message-mode pipe to a file", InputKind::message_pipe, OutputKind::file},
      {"message-mode pipe to an overlapped file", InputKind::message_pipe, OutputKind::overlapped_file},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    TempDir temp;
    const fs::path skills = temp.path() / "skills";
    fs::create_directories(skills);
    test_support::make_binary_skill(skills, "alpha", "alpha", test_support::tools_named({"echo"}));
    test_support::write_file(temp.path() / "requests.txt", input);
    test_support::EnvGuard log_filter("TALLOWFEN_LOG");
    log_filter.set(nullptr);

    platform::FileHandle in;
    platform::FileHandle writer;  // our end of a message-mode pipe
    if (row.input == InputKind::overlapped_file) {
      in = open_inheritable(temp.path() / "requests.txt", true, true);
    } else {
      SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
      const std::wstring name = L"\\\\.\\pipe\\tallowfen-message-test-" + std::to_wstring(::GetCurrentProcessId());
      const HANDLE read_end =
          ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                             1, 65536, 65536, 0, &sa);
      ASSERT_NE(read_end, INVALID_HANDLE_VALUE) << platform::last_os_error_text();
      in = owned(read_end);
      const HANDLE write_end = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(write_end, INVALID_HANDLE_VALUE) << platform::last_os_error_text();
      writer = owned(write_end);
    }
    platform::FileHandle out =
        open_inheritable(temp.path() / "replies.txt", false, row.output == OutputKind::overlapped_file);
    platform::FileHandle err = open_inheritable(temp.path() / "log.txt", false, false);
    ASSERT_TRUE(in.valid() && out.valid() && err.valid());

    const auto code = run_host_with(skills, temp.path(), reinterpret_cast<HANDLE>(in.get()),
                                    reinterpret_cast<HANDLE>(out.get()), reinterpret_cast<HANDLE>(err.get()), [&] {
                                      if (!writer.valid()) return;
                                      // Messages of k_message bytes, each longer than a read.
                                      for (std::size_t at = 0; at < input.size(); at += k_message) {
                                        const std::string_view message = std::string_view(input).substr(at, k_message);
                                        DWORD written = 0;
                                        EXPECT_TRUE(::WriteFile(reinterpret_cast<HANDLE>(writer.get()), message.data(),
                                                                static_cast<DWORD>(message.size()), &written, nullptr))
                                            << platform::last_os_error_text();
                                      }
                                      writer.close();
                                    });
    out.close();
    err.close();
    const std::string log = test_support::read_file(temp.path() / "log.txt");
    ASSERT_TRUE(code.has_value()) << "still running a minute after the end of its input\n" << log;
    EXPECT_EQ(*code, 0) << log;
    auto lines = test_support::split_lines(test_support::read_file(temp.path() / "replies.txt"));
    ASSERT_FALSE(lines.empty()) << log;
    EXPECT_EQ(Json::parse(lines.front()).value("type", ""), "capabilitiesReady") << lines.front();
    lines.erase(lines.begin());
    EXPECT_EQ(lines, expected) << log;
  }
}

}  // namespace
