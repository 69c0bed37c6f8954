#pragma once
// What a Windows parent program does to start the host with standard
// handles of its own choosing (files, pipes, a console), for the tests that
// play such a parent.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/file.h"
#include "platform/os.h"
#include "test_support.h"

namespace windows_parent {

// Owns `handle`; an invalid one becomes an empty FileHandle.
inline platform::FileHandle owned(HANDLE handle) {
  return platform::FileHandle(
      reinterpret_cast<platform::NativeHandle>(handle == INVALID_HANDLE_VALUE ? nullptr : handle));
}

// Opens `name` (a file, or a device such as CONOUT$) with a handle that
// children inherit; empty on failure, with the OS's error reported.
inline platform::FileHandle open_inheritable(const std::filesystem::path& name, DWORD access, DWORD disposition,
                                             DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  const HANDLE handle =
      ::CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition, flags, nullptr);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE) << platform::last_os_error_text();
  return owned(handle);
}

// Starts the host on `skills` with exactly these standard handles, as such
// a parent does; `feed` then writes its input, if any. The exit code, or
// none when the host still ran after a minute (it is then ended).
inline std::optional<int> run_host_with(
    const std::filesystem::path& skills, const std::filesystem::path& cwd, HANDLE in, HANDLE out, HANDLE err,
    const std::function<void()>& feed = [] {}) {
  std::wstring command = L"\"" + std::filesystem::path(test_support::host_binary()).wstring() +
                         L".exe\" --skills-dir \"" + skills.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd.c_str(), &startup, &info)) {
    ADD_FAILURE() << "the host did not start: " << platform::last_os_error_text();
    return std::nullopt;
  }
  const auto process = owned(info.hProcess);
  ::CloseHandle(info.hThread);
  feed();
  if (::WaitForSingleObject(info.hProcess, 60'000) != WAIT_OBJECT_0) {
    ::TerminateProcess(info.hProcess, 1);
    ::WaitForSingleObject(info.hProcess, 10'000);
    return std::nullopt;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(info.hProcess, &code);
  return static_cast<int>(code);
}

}  // namespace windows_parent
