#include <windows.h>

#include <climits>

#include "platform/code_page.h"
#include "unicode_windows.h"

namespace platform {

std::optional<std::string> decode_code_page(std::string_view bytes, unsigned code_page) {
  if (bytes.empty()) return std::string();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const int size = static_cast<int>(bytes.size());
  // Without MB_ERR_INVALID_CHARS a byte with no character in the code page
  // becomes the code page's default character instead of failing the whole.
  const int wide_size = ::MultiByteToWideChar(code_page, 0, bytes.data(), size, nullptr, 0);
  if (wide_size <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
  if (::MultiByteToWideChar(code_page, 0, bytes.data(), size, wide.data(), wide_size) != wide_size) {
    return std::nullopt;
  }
  return detail::from_wide(wide);
}

std::optional<std::string> decode_console_output(std::string_view bytes) {
  // Children share our console when we have one, and write in its output
  // code page; without one they get a console of their own, in the OEM one.
  UINT code_page = ::GetConsoleOutputCP();
  if (code_page == 0) code_page = ::GetOEMCP();
  return decode_code_page(bytes, code_page);
}

}  // namespace platform
