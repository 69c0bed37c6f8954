#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "native_handle.h"
#include "overlapped_windows.h"
#include "platform/os.h"
#include "platform/utf16.h"
#include "unicode_windows.h"

namespace platform {

using tallowfen::make_error;

namespace {

HANDLE as_handle(NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != 0;
}

// Console input comes as UTF-16 text; what does not fit the caller's
// buffer, and the first half of a surrogate pair that ended one read, wait
// in the reader for the next read.
std::mutex g_console_mutex;
HANDLE g_console_handle = nullptr;

Result<std::u16string> read_console_chunk() {
  wchar_t wide[4096];
  DWORD count = 0;
  if (!::ReadConsoleW(g_console_handle, wide, 4096, &count, nullptr)) return make_error(last_os_error_text());
  // Ctrl+Z at the start of a line ends the input, as for any console program.
  if (count == 0 || wide[0] == 0x1A) return std::u16string();
  return std::u16string(reinterpret_cast<const char16_t*>(wide), count);
}

Result<std::size_t> read_console(HANDLE handle, char* buffer, std::size_t size) {
  std::lock_guard lock(g_console_mutex);
  // Never destroyed: a reader thread may still be inside it while the
  // process exits.
  static Utf16Reader* const reader = new Utf16Reader(read_console_chunk);
  g_console_handle = handle;
  return reader->read(buffer, size);
}

Result<void> write_console(HANDLE handle, std::string_view bytes) {
  const std::wstring wide = detail::to_wide(bytes);
  std::wstring_view rest(wide);
  while (!rest.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 8192));
    if (!::WriteConsoleW(handle, rest.data(), chunk, &written, nullptr)) return make_error(last_os_error_text());
    if (written == 0) return make_error("failed to write whole buffer");
    rest.remove_prefix(written);
  }
  return {};
}

}  // namespace

void detail::close_native_handle(NativeHandle handle) { ::CloseHandle(as_handle(handle)); }

NativeHandle stdin_handle() { return reinterpret_cast<NativeHandle>(::GetStdHandle(STD_INPUT_HANDLE)); }
NativeHandle stdout_handle() { return reinterpret_cast<NativeHandle>(::GetStdHandle(STD_OUTPUT_HANDLE)); }
NativeHandle stderr_handle() { return reinterpret_cast<NativeHandle>(::GetStdHandle(STD_ERROR_HANDLE)); }

Result<std::size_t> read_some(NativeHandle handle, char* buffer, std::size_t size) {
  const HANDLE h = as_handle(handle);
  if (is_console(h)) return read_console(h, buffer, size);
  const auto outcome = detail::read_once(h, buffer, size, std::nullopt);
  if (outcome.ended) return std::size_t{0};
  if (outcome.error != 0) return make_error(os_error_text(static_cast<int>(outcome.error)));
  return static_cast<std::size_t>(outcome.bytes);
}

Result<void> write_all(NativeHandle handle, std::string_view bytes) {
  const HANDLE h = as_handle(handle);
  if (is_console(h)) return write_console(h, bytes);
  while (!bytes.empty()) {
    const auto outcome = detail::write_once(h, bytes.data(), bytes.size(), std::nullopt);
    if (outcome.ended) return make_error(os_error_text(ERROR_NO_DATA));
    if (outcome.error != 0) return make_error(os_error_text(static_cast<int>(outcome.error)));
    if (outcome.bytes == 0) return make_error("failed to write whole buffer");
    bytes.remove_prefix(outcome.bytes);
  }
  return {};
}

std::string os_error_text(int code) {
  wchar_t* text = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = "Unknown error";
  if (length > 0 && text != nullptr) {
    std::wstring_view view(text, length);
    while (!view.empty() && (view.back() == L'\n' || view.back() == L'\r' || view.back() == L' ')) {
      view.remove_suffix(1);
    }
    if (!view.empty()) message = detail::from_wide(view);
  }
  if (text != nullptr) ::LocalFree(text);
  return fmt::format("{} (os error {})", message, code);
}

std::string last_os_error_text() { return os_error_text(static_cast<int>(::GetLastError())); }

void prepare_process() {
  // No error dialogs for a process nobody may be watching.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  // Bytes in and out unchanged: no CR LF translation by the C runtime.
  ::_setmode(_fileno(stdin), _O_BINARY);
  ::_setmode(_fileno(stdout), _O_BINARY);
  ::_setmode(_fileno(stderr), _O_BINARY);
}

void keep_large_buffers_apart() {}

void keep_freed_memory(std::size_t) {}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(detail::from_wide(wide[i]));
  ::LocalFree(wide);
  return args;
}

long current_process_id() { return static_cast<long>(::GetCurrentProcessId()); }

std::optional<std::string> get_env(const char* name) {
  const std::wstring wide_name = detail::to_wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return detail::from_wide(value);
    }
    value.resize(n);
  }
}

Result<void> set_env(const char* name, std::string_view value) {
  if (!::SetEnvironmentVariableW(detail::to_wide(name).c_str(), detail::to_wide(value).c_str())) {
    return make_error(last_os_error_text());
  }
  return {};
}

Result<void> unset_env(const char* name) {
  if (!::SetEnvironmentVariableW(detail::to_wide(name).c_str(), nullptr)) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return {};
    return make_error(last_os_error_text());
  }
  return {};
}

}  // namespace platform
