// Windows: the handle count and peak memory from the process itself, its
// threads and child processes from one Toolhelp snapshot. Where the system
// answers the handle count with 0 (Wine does), the handles are counted in
// the system's list of open handles instead.

#include <windows.h>
#include <winternl.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/process_resources.h"

namespace platform {

using tallowfen::make_error;

namespace {

// A handle on process `id` with `access`; this process needs none.
Result<FileHandle> open_process(long id, DWORD access) {
  if (id <= 0) return not_a_process_id(id);
  if (id == current_process_id()) return FileHandle();
  const HANDLE h = ::OpenProcess(access, FALSE, static_cast<DWORD>(id));
  if (h == nullptr) return make_error(last_os_error_text());
  return FileHandle(reinterpret_cast<NativeHandle>(h));
}

HANDLE handle_of(const FileHandle& process) {
  return process.valid() ? reinterpret_cast<HANDLE>(process.get()) : ::GetCurrentProcess();
}

// One entry of the system's list of open handles (its extended form).
struct HandleEntry {
  PVOID object;
  ULONG_PTR process_id;
  ULONG_PTR handle;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG attributes;
  ULONG reserved;
};
struct HandleList {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};
// The extended handle list's class, beyond the classes the headers name:
// the query is called through a declaration that takes a plain number.
constexpr ULONG k_extended_handle_information = 64;
using QuerySystemInformation = NTSTATUS(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
constexpr NTSTATUS k_info_length_mismatch = static_cast<NTSTATUS>(0xC0000004L);

Result<std::size_t> count_listed_handles(long id) {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  void* const address =
      ntdll == nullptr ? nullptr : reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQuerySystemInformation"));
  if (address == nullptr) return make_error(last_os_error_text());
  const auto query = reinterpret_cast<QuerySystemInformation>(address);
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    ULONG needed = 0;
    const NTSTATUS status =
        query(k_extended_handle_information, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == k_info_length_mismatch && buffer.size() < (std::size_t{1} << 30)) {
      buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 4096));
      continue;
    }
    if (!NT_SUCCESS(status)) return make_error(os_error_text(static_cast<int>(::RtlNtStatusToDosError(status))));
    break;
  }
  const auto* list = reinterpret_cast<const HandleList*>(buffer.data());
  std::size_t count = 0;
  for (ULONG_PTR i = 0; i < list->count; ++i) {
    if (list->entries[i].process_id == static_cast<ULONG_PTR>(id)) ++count;
  }
  return count;
}

}  // namespace

Result<ProcessResources> process_resources(long id) {
  ProcessResources resources;
  TALLOWFEN_TRY_ASSIGN(const auto process, open_process(id, PROCESS_QUERY_LIMITED_INFORMATION));
  DWORD handles = 0;
  if (!::GetProcessHandleCount(handle_of(process), &handles)) return make_error(last_os_error_text());
  resources.open_handles = handles;
  // A running process always holds some handles.
  if (handles == 0) {
    TALLOWFEN_TRY_ASSIGN(resources.open_handles, count_listed_handles(id));
  }

  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS | TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return make_error(last_os_error_text());
  const FileHandle snapshot_owner(reinterpret_cast<NativeHandle>(snapshot));
  THREADENTRY32 thread{};
  thread.dwSize = sizeof thread;
  for (BOOL more = ::Thread32First(snapshot, &thread); more; more = ::Thread32Next(snapshot, &thread)) {
    if (thread.th32OwnerProcessID == static_cast<DWORD>(id)) ++resources.threads;
  }
  // A process that has ended leaves the list at once, whoever still holds
  // a handle on it: an exit not yet collected shows as an open handle of
  // its parent, never as an ended child.
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    // A console program's console host runs as its child (on Windows 8 and
    // later, and under Wine): it serves the console, not the program's
    // work, and is left out.
    if (entry.th32ParentProcessID == static_cast<DWORD>(id) && entry.th32ProcessID != static_cast<DWORD>(id) &&
        ::lstrcmpiW(entry.szExeFile, L"conhost.exe") != 0) {
      resources.children.push_back(ChildProcess{static_cast<long>(entry.th32ProcessID), false});
    }
  }
  if (resources.threads == 0) return make_error("no process " + std::to_string(id));
  return resources;
}

Result<std::uint64_t> peak_memory_bytes(long id) {
  TALLOWFEN_TRY_ASSIGN(const auto process, open_process(id, PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ));
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(handle_of(process), &counters, sizeof counters)) {
    return make_error(last_os_error_text());
  }
  return static_cast<std::uint64_t>(counters.PeakWorkingSetSize);
}

}  // namespace platform
