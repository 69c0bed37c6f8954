#include <windows.h>

#include "platform/file.h"
#include "platform/os.h"
#include "platform/utf16.h"
#include "unicode_windows.h"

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

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(detail::to_wide(text)); }

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  return utf8_from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()),
                         LoneSurrogate::replace);
}

tallowfen::Result<std::vector<std::filesystem::path>> list_directory(const std::filesystem::path& dir) {
  // A file is told apart first, with the code Windows gives for a name that
  // is not a folder where one is needed; the listing's own code for it
  // varies between versions.
  const DWORD attributes = ::GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return tallowfen::make_error(last_os_error_text());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return tallowfen::make_error(os_error_text(ERROR_DIRECTORY));
  std::vector<std::filesystem::path> entries;
  WIN32_FIND_DATAW data;
  const HANDLE find =
      ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return entries;
    return tallowfen::make_error(os_error_text(static_cast<int>(error)));
  }
  do {
    const std::wstring_view name(data.cFileName);
    if (name != L"." && name != L"..") entries.push_back(dir / std::wstring(name));
  } while (::FindNextFileW(find, &data));
  // An entry that cannot be read ends the listing; what came before stays.
  ::FindClose(find);
  return entries;
}

}  // namespace platform
