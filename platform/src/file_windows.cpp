#include <windows.h>

#include "platform/file.h"
#include "platform/os.h"

namespace platform {

tallowfen::Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return tallowfen::make_error(last_os_error_text());
  FileHandle owner(reinterpret_cast<NativeHandle>(handle));
  std::string text;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(handle, buffer, sizeof buffer, &n, nullptr)) return tallowfen::make_error(last_os_error_text());
    if (n == 0) break;
    text.append(buffer, n);
  }
  return text;
}

}  // namespace platform
