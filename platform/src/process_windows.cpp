#include <windows.h>

#include <algorithm>
#include <array>
#include <cwctype>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "overlapped_windows.h"
#include "pipe_windows.h"
#include "platform/command_line.h"
#include "platform/file.h"
#include "platform/process.h"
#include "unicode_windows.h"

namespace platform {

using tallowfen::make_error;

namespace {

HANDLE as_handle(NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }
NativeHandle as_native(HANDLE handle) { return reinterpret_cast<NativeHandle>(handle); }

std::wstring lower(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

bool is_bare_name(const std::string& program) { return program.find_first_of("\\/:") == std::string::npos; }

bool is_batch_file(const std::filesystem::path& file) {
  const std::wstring ext = lower(file.extension().wstring());
  return ext == L".cmd" || ext == L".bat";
}

std::filesystem::path system_folder() {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::filesystem::path(std::wstring(dir, n))
                               : std::filesystem::path(L"C:\\Windows\\System32");
}

std::optional<std::filesystem::path> windows_folder() {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetWindowsDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::nullopt;
  return std::filesystem::path(std::wstring(dir, n));
}

// The command interpreter is always the system's own, never one that a
// folder searched earlier happens to hold.
std::filesystem::path system_cmd() { return system_folder() / L"cmd.exe"; }

// Where a bare program name is looked for, in order: the folder of the
// running program (as trusted as the program itself), the system folders,
// then PATH. Never the current folder: a look-alike left in whatever folder
// we were started in must not run. Relative PATH entries name folders below
// the current one and are passed over for the same reason.
std::vector<std::filesystem::path> search_folders() {
  std::vector<std::filesystem::path> folders;
  if (auto self = current_executable(); self && self->has_parent_path()) folders.push_back(self->parent_path());
  folders.push_back(system_folder());
  if (auto windows = windows_folder()) folders.push_back(*windows);
  for (const auto& dir : split_search_list(get_env("PATH").value_or(""))) {
    auto folder = path_from_utf8(dir);
    if (folder.is_absolute()) folders.push_back(std::move(folder));
  }
  return folders;
}

// The first file that `name` stands for: in each folder in turn, the name as
// written when it has an extension, then the name with each of PATHEXT's
// extensions.
std::optional<std::filesystem::path> find_program(const std::string& name) {
  std::vector<std::filesystem::path> candidates;
  const auto named = path_from_utf8(name);
  if (named.has_extension()) candidates.push_back(named);
  for (const auto& ext : program_extensions(get_env("PATHEXT"))) {
    candidates.push_back(path_from_utf8(name + ext));
  }
  for (const auto& folder : search_folders()) {
    for (const auto& candidate : candidates) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(folder / candidate, ec)) return folder / candidate;
    }
  }
  return std::nullopt;
}

// The environment block for a child: ours with the changes applied.
std::wstring child_environment(const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::wstring> inherited;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* p = block; p != nullptr && *p != L'\0'; p += std::wcslen(p) + 1) inherited.emplace_back(p);
  if (block != nullptr) ::FreeEnvironmentStringsW(block);
  EnvironmentChanges wide;
  for (const auto& [name, value] : changes) {
    wide.emplace_back(detail::to_wide(name), value ? std::optional(detail::to_wide(*value)) : std::nullopt);
  }
  return environment_block(inherited, wide);
}

// Owns the child's side of its three standard streams until it is started.
struct ChildStreams {
  std::array<FileHandle, 3> ends;
};

Result<FileHandle> inheritable_copy(HANDLE source) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return make_error(last_os_error_text());
  }
  return FileHandle(as_native(copy));
}

Result<FileHandle> open_null(bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  const HANDLE h = ::CreateFileW(L"NUL", child_reads ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &sa, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return make_error(last_os_error_text());
  return FileHandle(as_native(h));
}

// An ordinary (not overlapped) inheritable handle on `file`: read from the
// start, or created or emptied for writing.
Result<FileHandle> open_file(const std::filesystem::path& file, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  const HANDLE h = ::CreateFileW(file.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                                 child_reads ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return make_error(last_os_error_text());
  return FileHandle(as_native(h));
}

// One of the child's streams; for a pipe the parent's end goes to `parent`.
Result<FileHandle> child_stream(Stdio mode, DWORD std_id, bool child_reads, const std::filesystem::path& file,
                                FileHandle& parent) {
  if (mode == Stdio::null) return open_null(child_reads);
  if (mode == Stdio::file) return open_file(file, child_reads);
  if (mode == Stdio::inherit) {
    const HANDLE own = ::GetStdHandle(std_id);
    // A GUI front-end may give us no such stream; the child gets the null
    // device instead.
    if (own == nullptr || own == INVALID_HANDLE_VALUE) return open_null(child_reads);
    auto copy = inheritable_copy(own);
    if (!copy) return open_null(child_reads);
    return copy;
  }
  // The parent's end is overlapped (reads and writes with deadlines); the
  // child's end is an ordinary handle, as programs expect.
  TALLOWFEN_TRY_ASSIGN(auto pipe, detail::make_pipe_ends(!child_reads, child_reads));
  FileHandle child_end = child_reads ? std::move(pipe.read) : std::move(pipe.write);
  parent = child_reads ? std::move(pipe.write) : std::move(pipe.read);
  if (!::SetHandleInformation(as_handle(child_end.get()), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return make_error(last_os_error_text());
  }
  return child_end;
}

struct AttributeList {
  std::vector<char> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  ~AttributeList() {
    if (list != nullptr) ::DeleteProcThreadAttributeList(list);
  }
};

// Console programs started by a program without a console would each get a
// new console window; a parent with a console shares it instead.
DWORD console_flags() { return ::GetConsoleWindow() == nullptr ? CREATE_NO_WINDOW : 0; }

// The one way a process is ended: at once, with the exit code that wait
// then reports. False with the OS error left to read when it fails.
bool end_process(HANDLE process) { return ::TerminateProcess(process, static_cast<UINT>(k_terminated_exit_code)) != 0; }

// The job objects of children started with end_with_parent: this process
// holds a handle to each until it ends, so that the kernel closes the last
// one, and ends the job's processes, only then, however it ends. Never
// destroyed: the process may end them while it exits.
struct BoundJobs {
  struct Job {
    FileHandle handle;
    bool tree;  // started with own_tree: end_bound_trees ends it
  };
  std::mutex mutex;
  std::vector<Job> jobs;
};
BoundJobs& bound_jobs() {
  static auto* jobs = new BoundJobs;
  return *jobs;
}
// Held jobs are looked over, and those without processes closed, once this
// many are held.
constexpr std::size_t k_jobs_to_look_over = 64;

bool job_has_processes(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) return true;
  return info.ActiveProcesses > 0;
}

// Makes `job` end its processes when its last handle closes, and keeps a
// handle of this process's own to it.
Result<void> bind_job(HANDLE job, bool tree) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return make_error(last_os_error_text());
  }
  HANDLE kept = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), job, ::GetCurrentProcess(), &kept, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return make_error(last_os_error_text());
  }
  auto& bound = bound_jobs();
  std::lock_guard lock(bound.mutex);
  if (bound.jobs.size() >= k_jobs_to_look_over) {
    std::erase_if(bound.jobs, [](const BoundJobs::Job& j) { return !job_has_processes(as_handle(j.handle.get())); });
  }
  bound.jobs.push_back(BoundJobs::Job{FileHandle(as_native(kept)), tree});
  return {};
}

}  // namespace

Result<Child> spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return make_error("empty argument vector");
  if (options.shell_text && options.argv.back().find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    return make_error("cannot pass a command text holding CR, LF or NUL to cmd");
  }

  Child child;
  ChildStreams streams;
  const std::array<Stdio, 3> modes{options.stdin_mode, options.stdout_mode, options.stderr_mode};
  const std::array<DWORD, 3> ids{STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  std::array<FileHandle*, 3> parents{&child.m_stdin, &child.m_stdout, &child.m_stderr};
  const std::array<const std::filesystem::path*, 3> files{&options.stdin_file, &options.stdout_file,
                                                          &options.stderr_file};
  for (std::size_t i = 0; i < 3; ++i) {
    TALLOWFEN_TRY_ASSIGN(streams.ends[i], child_stream(modes[i], ids[i], i == 0, *files[i], *parents[i]));
  }

  std::vector<HANDLE> inherited;
  for (const auto& end : streams.ends) {
    const HANDLE h = as_handle(end.get());
    if (std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
  }
  AttributeList attributes;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  attributes.storage.resize(size);
  attributes.list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.storage.data());
  if (!::InitializeProcThreadAttributeList(attributes.list, 1, 0, &size)) {
    attributes.list = nullptr;
    return make_error(last_os_error_text());
  }
  // Only the child's own three handles are inherited, whatever else is
  // inheritable at this moment.
  if (!::UpdateProcThreadAttribute(attributes.list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return make_error(last_os_error_text());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = as_handle(streams.ends[0].get());
  startup.StartupInfo.hStdOutput = as_handle(streams.ends[1].get());
  startup.StartupInfo.hStdError = as_handle(streams.ends[2].get());
  startup.lpAttributeList = attributes.list;

  std::wstring environment;
  if (!options.env.empty()) environment = child_environment(options.env);
  std::wstring directory;
  if (options.working_dir) directory = options.working_dir->wstring();

  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | console_flags();
  // A group's job object takes the child before it runs a single
  // instruction, so that nothing it starts escapes the job.
  // Inside a job of ours already (a server's job), the new job nests in it.
  const bool in_job = options.own_group || options.own_tree || options.end_with_parent;
  if (in_job) {
    const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return make_error(last_os_error_text());
    child.m_group = FileHandle(as_native(job));
    child.m_own_group = true;
    child.m_own_tree = options.own_tree;
    if (options.end_with_parent) TALLOWFEN_TRY(bind_job(job, options.own_tree));
    flags |= CREATE_SUSPENDED;
  }
  // The program is named to CreateProcessW whenever we chose it, so that
  // its own search (which looks in the current folder) never runs.
  std::optional<std::filesystem::path> program;
  std::wstring line;
  const std::string& name = options.argv.front();
  if (options.shell_text) {
    program = system_cmd();
    line = detail::to_wide(join_command_line(options.argv, options.shell_text));
  } else {
    std::filesystem::path file = path_from_utf8(name);
    if (is_bare_name(name)) {
      auto found = find_program(name);
      if (!found) return make_error(os_error_text(ERROR_FILE_NOT_FOUND));
      file = std::move(*found);
      program = file;
    }
    if (is_batch_file(file)) {
      // Launchers such as npx come as batch files, which only cmd runs.
      TALLOWFEN_TRY_ASSIGN(const std::string text,
                           batch_command_line(path_to_utf8(system_cmd()), path_to_utf8(file), options.argv));
      line = detail::to_wide(text);
      program = system_cmd();
    } else {
      line = detail::to_wide(join_command_line(options.argv, options.shell_text));
    }
  }

  PROCESS_INFORMATION info{};
  const std::wstring program_text = program ? program->wstring() : std::wstring();
  DWORD error = ERROR_SUCCESS;
  if (!::CreateProcessW(program ? program_text.c_str() : nullptr, line.data(), nullptr, nullptr, TRUE, flags,
                        environment.empty() ? nullptr : environment.data(),
                        directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &info)) {
    error = ::GetLastError();
  } else {
    if (in_job && (!::AssignProcessToJobObject(as_handle(child.m_group.get()), info.hProcess) ||
                   ::ResumeThread(info.hThread) == static_cast<DWORD>(-1))) {
      error = ::GetLastError();
      (void)end_process(info.hProcess);
      ::CloseHandle(info.hProcess);
    } else {
      child.m_id = static_cast<long>(info.dwProcessId);
      child.m_exit_handle = FileHandle(as_native(info.hProcess));
    }
    ::CloseHandle(info.hThread);
  }
  if (error != ERROR_SUCCESS) return make_error(os_error_text(static_cast<int>(error)));
  return child;
}

Result<int> Child::wait() {
  TALLOWFEN_TRY_ASSIGN(const ExitOutcome outcome, wait_until(std::nullopt));
  return outcome.exit_code;
}

Result<ExitOutcome> Child::wait_until(Deadline deadline) {
  if (m_exit_code) return ExitOutcome{Completion::done, *m_exit_code};
  // The handle value -1 stands for this very process.
  if (!has_process() || !m_exit_handle.valid()) return make_error("no process to wait for");
  const auto millis = detail::millis_until(deadline);
  const DWORD waited = ::WaitForSingleObject(as_handle(m_exit_handle.get()), millis ? *millis : INFINITE);
  if (waited == WAIT_TIMEOUT) return ExitOutcome{Completion::timed_out, 0};
  if (waited != WAIT_OBJECT_0) return make_error(last_os_error_text());
  DWORD code = 0;
  if (!::GetExitCodeProcess(as_handle(m_exit_handle.get()), &code)) return make_error(last_os_error_text());
  // The 32 bits read as a signed number: 0xC0000005 is -1073741819.
  m_exit_code = static_cast<int>(code);
  return ExitOutcome{Completion::done, *m_exit_code};
}

Result<void> Child::terminate() {
  if (m_exit_code) return {};
  if (!has_process() || !m_exit_handle.valid()) return make_error("no process to terminate");
  if (!end_process(as_handle(m_exit_handle.get()))) {
    // A process that has just ended cannot be terminated; that is fine.
    if (::WaitForSingleObject(as_handle(m_exit_handle.get()), 0) == WAIT_OBJECT_0) return {};
    return make_error(last_os_error_text());
  }
  return {};
}

Result<void> Child::terminate_group() {
  if (!has_process() || !m_group.valid()) return make_error("no process group to terminate");
  // Ends every process in the job; one already empty is fine.
  if (!::TerminateJobObject(as_handle(m_group.get()), static_cast<UINT>(k_terminated_exit_code))) {
    return make_error(last_os_error_text());
  }
  return {};
}

Result<void> Child::end_tree() {
  if (!has_process() || !m_own_tree || !m_group.valid()) return make_error("no process tree to end");
  return terminate_group();
}

Result<void> adopt_orphans() {
  // A job holds every process its members start: nothing comes loose.
  return {};
}

void end_bound_trees() {
  auto& bound = bound_jobs();
  std::lock_guard lock(bound.mutex);
  for (const auto& job : bound.jobs) {
    if (job.tree) (void)::TerminateJobObject(as_handle(job.handle.get()), static_cast<UINT>(k_terminated_exit_code));
  }
  std::erase_if(bound.jobs, [](const BoundJobs::Job& j) { return !job_has_processes(as_handle(j.handle.get())); });
}

namespace {

// One pending overlapped read on a pipe end of the parent.
struct PendingRead {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED overlapped{};
  bool pending = false;
  std::vector<char> buffer = std::vector<char>(256 * 1024);
  ~PendingRead() {
    if (event != nullptr) ::CloseHandle(event);
  }
  PendingRead() = default;
  PendingRead(const PendingRead&) = delete;
  PendingRead& operator=(const PendingRead&) = delete;
};

bool is_end(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF || error == ERROR_PIPE_NOT_CONNECTED;
}

}  // namespace

Result<ExitOutcome> Child::drain_and_wait(Deadline deadline, const std::function<void(std::string_view)>& on_stdout,
                                          const std::function<void(std::string_view)>& on_stderr) {
  return drain_and_wait(deadline, on_stdout, on_stderr, {}, {});
}

Result<ExitOutcome> Child::drain_and_wait(Deadline deadline, const std::function<void(std::string_view)>& on_stdout,
                                          const std::function<void(std::string_view)>& on_stderr,
                                          std::chrono::milliseconds tick, const std::function<bool()>& on_tick) {
  if (!m_exit_code && (!has_process() || !m_exit_handle.valid())) return make_error("no process to wait for");
  const std::function<void(std::string_view)>* sinks[2] = {&on_stdout, &on_stderr};
  FileHandle* pipes[2] = {&m_stdout, &m_stderr};
  PendingRead reads[2];

  // Starts a read on pipe i; false when the pipe has ended (it is closed).
  auto start_read = [&](int i) -> Result<void> {
    auto& r = reads[i];
    r.overlapped = OVERLAPPED{};
    ::ResetEvent(r.event);
    r.overlapped.hEvent = r.event;
    if (!::ReadFile(as_handle(pipes[i]->get()), r.buffer.data(), static_cast<DWORD>(r.buffer.size()), nullptr,
                    &r.overlapped)) {
      const DWORD error = ::GetLastError();
      if (is_end(error)) {
        pipes[i]->close();
        return {};
      }
      if (error != ERROR_IO_PENDING) return make_error(os_error_text(static_cast<int>(error)));
    }
    r.pending = true;
    return {};
  };
  // Collects a finished read and hands its bytes on.
  auto finish_read = [&](int i) -> Result<void> {
    auto& r = reads[i];
    DWORD n = 0;
    r.pending = false;
    if (!::GetOverlappedResult(as_handle(pipes[i]->get()), &r.overlapped, &n, TRUE)) {
      const DWORD error = ::GetLastError();
      if (is_end(error)) {
        pipes[i]->close();
        return {};
      }
      if (error != ERROR_OPERATION_ABORTED) return make_error(os_error_text(static_cast<int>(error)));
    }
    if (n > 0) (*sinks[i])(std::string_view(r.buffer.data(), n));
    return {};
  };
  auto cancel_all = [&] {
    for (int i = 0; i < 2; ++i) {
      if (!reads[i].pending) continue;
      ::CancelIoEx(as_handle(pipes[i]->get()), &reads[i].overlapped);
      (void)finish_read(i);
    }
  };

  // At the deadline: the reads are cancelled and the pipes closed, and the
  // process is left running, unless one last look finds that everything
  // completed at the same moment.
  const auto give_up = [&]() -> Result<ExitOutcome> {
    cancel_all();
    if (!m_exit_code) (void)wait_until(std::chrono::steady_clock::now());
    if (m_exit_code && !m_stdout.valid() && !m_stderr.valid()) return ExitOutcome{Completion::done, *m_exit_code};
    m_stdout.close();
    m_stderr.close();
    return ExitOutcome{Completion::timed_out, 0};
  };

  for (;;) {
    for (int i = 0; i < 2; ++i) {
      if (pipes[i]->valid() && !reads[i].pending) {
        if (auto r = start_read(i); !r) {
          cancel_all();
          return std::move(r).take_error();
        }
      }
    }
    if (m_exit_code && !m_stdout.valid() && !m_stderr.valid()) return ExitOutcome{Completion::done, *m_exit_code};

    HANDLE waits[3];
    int owner[3];
    DWORD count = 0;
    for (int i = 0; i < 2; ++i) {
      if (reads[i].pending) {
        waits[count] = reads[i].event;
        owner[count++] = i;
      }
    }
    if (!m_exit_code) {
      waits[count] = as_handle(m_exit_handle.get());
      owner[count++] = 2;
    }
    auto millis = detail::millis_until(deadline);
    const auto tick_millis = static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(tick.count(), 0));
    if (on_tick && (!millis || *millis > tick_millis)) millis = tick_millis;
    const DWORD waited = ::WaitForMultipleObjects(count, waits, FALSE, millis ? *millis : INFINITE);
    const bool ticked =
        on_tick && waited == WAIT_TIMEOUT && !(deadline && std::chrono::steady_clock::now() >= *deadline);
    if (ticked && on_tick()) continue;
    if (waited == WAIT_TIMEOUT) {
      return give_up();
    }
    if (waited >= WAIT_OBJECT_0 + count) {
      const auto error = last_os_error_text();
      cancel_all();
      return make_error(error);
    }
    const int which = owner[waited - WAIT_OBJECT_0];
    if (which == 2) {
      if (auto r = wait_until(std::chrono::steady_clock::now()); !r) {
        cancel_all();
        return std::move(r).take_error();
      }
    } else if (auto r = finish_read(which); !r) {
      cancel_all();
      return std::move(r).take_error();
    }
    if (on_tick && !on_tick()) {
      // Stopped as at a passed deadline.
      return give_up();
    }
  }
}

void reap_exited_children() {
  // Windows keeps no ended children around: nothing to collect.
}

SpawnOptions shell_command(std::string_view text) {
  SpawnOptions options;
  options.argv = {"cmd", "/S", "/C", std::string(text)};
  options.shell_text = true;
  return options;
}

std::vector<std::string> program_lookup_command(const std::string& name) { return {"where", name}; }

bool process_running(long id) {
  if (id <= 0) return false;
  const HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  if (h == nullptr) return false;
  const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
}

Result<void> terminate_process(long id) {
  if (id <= 0) return not_a_process_id(id);
  const HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id));
  if (h == nullptr) return make_error(last_os_error_text());
  const bool ended = end_process(h);
  const auto error = ended ? std::string() : last_os_error_text();
  ::CloseHandle(h);
  if (!ended) return make_error(error);
  return {};
}

}  // namespace platform
