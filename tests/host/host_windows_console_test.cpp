// The host's log on a console, as when a user starts it from a console
// window: every line is written as UTF-16, so non-ASCII text shows as it is
// whatever the console's code page. The test program takes a console of its
// own, hands it to the host as its error stream and reads back what the
// console holds. Wine offers a working console only with a display, so this
// runs through tests/host/wine_display.sh.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "fake_skill.h"
#include "platform/file.h"
#include "platform/os.h"
#include "platform/utf16.h"
#include "test_support.h"
#include "windows_parent.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

using windows_parent::open_inheritable;

// Everything the console's screen buffer holds, row after row: a line
// longer than a row reads on without a break.
std::string console_text(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(console, &info)) {
    ADD_FAILURE() << "no screen buffer: " << platform::last_os_error_text();
    return {};
  }
  std::u16string cells(static_cast<std::size_t>(info.dwSize.X) * static_cast<std::size_t>(info.dwSize.Y), u' ');
  DWORD read = 0;
  if (!::ReadConsoleOutputCharacterW(console, reinterpret_cast<wchar_t*>(cells.data()),
                                     static_cast<DWORD>(cells.size()), COORD{0, 0}, &read)) {
    ADD_FAILURE() << "cannot read the console: " << platform::last_os_error_text();
    return {};
  }
  cells.resize(read);
  // The empty rows at the end, gone, so that a failure shows only text.
  cells.erase(cells.find_last_not_of(u' ') + 1);
  return platform::utf8_from_utf16(cells, platform::LoneSurrogate::replace);
}

}  // namespace

TEST(HostWindowsConsole, LogLinesShowNonAsciiTextWhateverTheCodePage) {
  // A console of this program's own, in the OEM code page of a Western
  // Windows, where UTF-8 bytes would show as "├⌐".
  ::FreeConsole();
  ASSERT_TRUE(::AllocConsole()) << platform::last_os_error_text();
  ASSERT_TRUE(::SetConsoleOutputCP(437)) << platform::last_os_error_text();
  const auto console = open_inheritable(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_TRUE(console.valid()) << platform::last_os_error_text();
  const HANDLE console_handle = reinterpret_cast<HANDLE>(console.get());
  DWORD mode = 0;
  ASSERT_TRUE(::GetConsoleMode(console_handle, &mode)) << "CONOUT$ is no console: " << platform::last_os_error_text();

  // The start-up line names the skills folder, whose name is not ASCII.
  TempDir temp;
  const std::string name = "café ☕ Grüße";
  const fs::path skills = temp.path() / platform::path_from_utf8(name);
  fs::create_directories(skills);
  test_support::write_file(temp.path() / "requests.txt", "");
  const auto in = open_inheritable(temp.path() / "requests.txt", GENERIC_READ, OPEN_EXISTING);
  const auto out = open_inheritable(temp.path() / "replies.txt", GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_TRUE(in.valid() && out.valid()) << platform::last_os_error_text();

  test_support::EnvGuard log_filter("TALLOWFEN_LOG");
  log_filter.set(nullptr);
  test_support::EnvGuard no_color("NO_COLOR");
  no_color.set("1");
  const auto code = windows_parent::run_host_with(skills, temp.path(), reinterpret_cast<HANDLE>(in.get()),
                                                  reinterpret_cast<HANDLE>(out.get()), console_handle);
  ASSERT_TRUE(code.has_value()) << "the host still runs after a minute";
  EXPECT_EQ(*code, 0);

  const std::string shown = console_text(console_handle);
  EXPECT_NE(shown.find("tallowfen-skill-host starting"), std::string::npos) << shown;
  EXPECT_NE(shown.find(name), std::string::npos) << shown;
  EXPECT_NE(shown.find("tallowfen-skill-host stdin closed, exiting"), std::string::npos) << shown;
}
