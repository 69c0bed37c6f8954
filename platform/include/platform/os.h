#pragma once
// OS-neutral access to handles, the standard streams, the environment, the
// command line and error texts. One implementation file per OS and facility;
// no OS type and no OS header appears here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallowfen/result.h"

namespace platform {

using tallowfen::Result;

// A file descriptor on POSIX, a HANDLE on Windows.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle k_invalid_handle = -1;

// A point in time after which a call gives up; none waits for ever.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// How a call with a deadline ended: its work was done, or the deadline
// passed first.
enum class Completion { done, timed_out };

// The platform's name as skill manifests spell it in their `os` list.
#if defined(_WIN32)
inline constexpr std::string_view k_os_name = "win32";
inline constexpr std::string_view k_exe_suffix = ".exe";
inline constexpr std::string_view k_null_device = "NUL";
inline constexpr char k_path_list_separator = ';';
// Characters that split a path into parts (with the drive colon).
inline constexpr const char* k_path_separators = "\\/:";
#elif defined(__APPLE__)
inline constexpr std::string_view k_os_name = "darwin";
inline constexpr std::string_view k_exe_suffix = "";
inline constexpr std::string_view k_null_device = "/dev/null";
inline constexpr char k_path_list_separator = ':';
inline constexpr const char* k_path_separators = "/";
#else
inline constexpr std::string_view k_os_name = "linux";
inline constexpr std::string_view k_exe_suffix = "";
inline constexpr std::string_view k_null_device = "/dev/null";
inline constexpr char k_path_list_separator = ':';
inline constexpr const char* k_path_separators = "/";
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

// Reads up to `size` bytes; 0 means end of stream. Blocks until data comes.
Result<std::size_t> read_some(NativeHandle handle, char* buffer, std::size_t size);

// Writes every byte, continuing after partial writes. A write that accepts
// no bytes is a failure.
Result<void> write_all(NativeHandle handle, std::string_view bytes);

// "{text} (os error {code})".
std::string os_error_text(int code);
// The text of the calling thread's last OS error.
std::string last_os_error_text();

// Process start-up set-up, called first thing by every program: a write to a
// closed pipe becomes an error value instead of ending the process, and the
// standard streams carry bytes unchanged (no line-end translation).
void prepare_process();
// For a process that builds buffers of several MiB that live only briefly:
// asks the memory allocator, where it can be tuned, to keep such blocks in
// their own mappings returned whole when freed, instead of fragmenting the
// heap and raising the peak with every long call. Call it before the
// program starts a thread: the allocator's settings are not guarded.
void keep_large_buffers_apart();
// Older name of prepare_process, kept for callers not yet moved.
inline void ignore_broken_pipe_signal() { prepare_process(); }

// The program's arguments as UTF-8, program name first. Where the OS hands
// the command line over as UTF-16 it is read and converted here; a part that
// is not valid UTF-16 comes out as text that is not valid UTF-8, so callers
// reject it with their invalid-Unicode error.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// The id of this process, as Child::id gives it to the parent.
long current_process_id();

// Lets the allocator keep freed blocks of up to about `bytes` for reuse
// instead of handing them back to the system at once. A program that passes
// messages of a few MiB over and over then reuses its memory instead of
// having fresh pages mapped in for every message. No effect where the
// allocator offers no such setting. Call it before the program starts a
// thread: the allocator's settings are not guarded.
void keep_freed_memory(std::size_t bytes);

// Path of the running executable.
Result<std::filesystem::path> current_executable();

// The environment of this process. Thread-safety: get_env may be called from
// several threads at once. set_env and unset_env must not run while another
// thread reads the environment (get_env, or spawn, which passes it on): on
// POSIX nothing guards it. Only tests change it, before their threads start.
//
// An environment variable's value, or none when unset. A value that is not
// valid Unicode comes out as text that is not valid UTF-8.
std::optional<std::string> get_env(const char* name);
// Sets a variable of this process (children started later inherit it).
Result<void> set_env(const char* name, std::string_view value);
// Removes a variable of this process.
Result<void> unset_env(const char* name);

// The user's home folder variable: HOME on POSIX, USERPROFILE on Windows.
inline constexpr const char* k_user_profile_variable =
#if defined(_WIN32)
    "USERPROFILE";
#else
    "HOME";
#endif

}  // namespace platform
