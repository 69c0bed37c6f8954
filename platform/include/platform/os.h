#pragma once
// OS-neutral access to handles, the standard streams, the environment and
// error texts. One implementation file per OS; no OS type appears here.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tallowfen/result.h"

namespace platform {

using tallowfen::Result;

// A file descriptor on POSIX, a HANDLE on Windows.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle k_invalid_handle = -1;

// The platform's name as skill manifests spell it in their `os` list.
#if defined(_WIN32)
inline constexpr std::string_view k_os_name = "win32";
inline constexpr std::string_view k_exe_suffix = ".exe";
#elif defined(__APPLE__)
inline constexpr std::string_view k_os_name = "darwin";
inline constexpr std::string_view k_exe_suffix = "";
#else
inline constexpr std::string_view k_os_name = "linux";
inline constexpr std::string_view k_exe_suffix = "";
#endif

// Move-only owner of one handle; closes it when released.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(NativeHandle handle) : m_handle(handle) {}
  FileHandle(FileHandle&& other) noexcept : m_handle(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }

  bool valid() const { return m_handle != k_invalid_handle; }
  NativeHandle get() const { return m_handle; }
  NativeHandle release() {
    const NativeHandle h = m_handle;
    m_handle = k_invalid_handle;
    return h;
  }
  void close();

 private:
  NativeHandle m_handle = k_invalid_handle;
};

NativeHandle stdin_handle();
NativeHandle stdout_handle();
NativeHandle stderr_handle();

// Reads up to `size` bytes; 0 means end of stream.
Result<std::size_t> read_some(NativeHandle handle, char* buffer, std::size_t size);

// Writes every byte, continuing after partial writes. A write that accepts
// no bytes is a failure.
Result<void> write_all(NativeHandle handle, std::string_view bytes);

// "{text} (os error {code})".
std::string os_error_text(int code);
// The text of the calling thread's last OS error.
std::string last_os_error_text();

// Makes a write to a closed pipe an error value instead of a fatal signal.
void ignore_broken_pipe_signal();

// Lets the allocator keep freed blocks of up to about `bytes` for reuse
// instead of handing them back to the system at once. A program that passes
// messages of a few MiB over and over then reuses its memory instead of
// having fresh pages mapped in for every message. No effect where the
// allocator offers no such setting.
void keep_freed_memory(std::size_t bytes);

// Path of the running executable.
Result<std::filesystem::path> current_executable();

// An environment variable's value, or none when unset.
std::optional<std::string> get_env(const char* name);

// The user's home folder variable: HOME on POSIX, USERPROFILE on Windows.
inline constexpr const char* k_user_profile_variable =
#if defined(_WIN32)
    "USERPROFILE";
#else
    "HOME";
#endif

}  // namespace platform
