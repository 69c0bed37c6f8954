#include "test_support.h"

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/file.h"
#include "platform/os.h"
#include "platform/pipe_io.h"

namespace test_support {

struct StderrSink {
  std::mutex mutex;
  std::condition_variable changed;
  std::string text;
  bool ended = false;

  // Waits until every holder of the pipe has closed it, or `timeout`.
  bool wait_ended(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return ended; });
  }
};

namespace {
// Like the programs under test, the test processes take a write to a closed
// pipe as an error value, not as a fatal signal.
const bool k_sigpipe_ignored = [] {
  platform::prepare_process();
  return true;
}();
}  // namespace

std::filesystem::path bin_dir() {
  static const std::filesystem::path dir = [] {
    auto exe = platform::current_executable();
    return exe ? exe->parent_path() : std::filesystem::path(TEST_BIN_DIR);
  }();
  return dir;
}

std::filesystem::path program_path(const std::string& name) {
  return bin_dir() / (name + std::string(platform::k_exe_suffix));
}

std::string probe_command(const std::vector<std::string>& steps) {
  std::string text = "\"" + platform::path_to_utf8(program_path("child_probe")) + "\"";
  for (const auto& step : steps) text += " " + step;
  return text;
}
std::filesystem::path source_dir() { return TEST_SOURCE_DIR; }

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() / ("tallowfen-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(candidate)) {
      m_path = std::filesystem::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

void write_file(const std::filesystem::path& path, const std::string& text, bool executable) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  if (executable)
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

EnvGuard::EnvGuard(const char* name) : m_name(name), m_saved(platform::get_env(name)) {}

EnvGuard::~EnvGuard() { set(m_saved ? m_saved->c_str() : nullptr); }

void EnvGuard::set(const char* value) {
  auto done = value ? platform::set_env(m_name, value) : platform::unset_env(m_name);
  if (!done) throw std::runtime_error(std::string("cannot change ") + m_name + ": " + done.error());
}

Pipe make_pipe() {
  auto pipe = platform::make_pipe();
  if (!pipe) throw std::runtime_error("pipe: " + pipe.error());
  return Pipe{std::move(pipe->read), std::move(pipe->write)};
}

std::string closed_pipe_error() {
  Pipe pipe = make_pipe();
  pipe.read.close();
  auto written = platform::write_all(pipe.write.get(), "x");
  return written ? std::string("<write succeeded>") : written.error();
}

Driver::Driver(std::vector<std::string> argv, std::optional<std::filesystem::path> cwd, std::vector<std::string> env)
    : m_stderr(std::make_shared<StderrSink>()) {
  platform::SpawnOptions options;
  for (const auto& entry : env) {
    if (entry.starts_with("-")) {
      options.env.emplace_back(entry.substr(1), std::nullopt);
    } else {
      const auto eq = entry.find('=');
      options.env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  options.argv = std::move(argv);
  options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::pipe;
  options.working_dir = cwd;
  auto child = platform::spawn(options);
  if (!child) throw std::runtime_error("spawn failed: " + child.error());
  m_child = std::move(*child);
  auto sink = m_stderr;
  m_stderr_thread = std::thread([handle = std::move(m_child.stderr_pipe()), sink]() mutable {
    char buffer[4096];
    for (;;) {
      auto n = platform::read_some(handle.get(), buffer, sizeof buffer);
      std::lock_guard lock(sink->mutex);
      if (!n || *n == 0) {
        sink->ended = true;
        sink->changed.notify_all();
        break;
      }
      sink->text.append(buffer, *n);
      sink->changed.notify_all();
    }
  });
}

Driver::~Driver() {
  close_stdin();
  if (!m_status && !wait(std::chrono::seconds(10))) {
    (void)m_child.terminate();
    wait(std::chrono::seconds(10));
  }
  m_child.stdout_pipe().close();
  // A server the program left running may still hold stderr open.
  if (m_stderr->wait_ended(std::chrono::seconds(5))) {
    m_stderr_thread.join();
  } else {
    m_stderr_thread.detach();
  }
}

void Driver::send_raw(const std::string& bytes) {
  if (auto r = platform::write_all(m_child.stdin_pipe().get(), bytes); !r) {
    throw std::runtime_error("write to child failed: " + r.error());
  }
}

std::optional<std::string> Driver::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = m_stdout_buffer.find('\n'); nl != std::string::npos) {
      std::string line = m_stdout_buffer.substr(0, nl);
      m_stdout_buffer.erase(0, nl + 1);
      return line;
    }
    if (m_stdout_ended || !m_child.stdout_pipe().valid()) return std::nullopt;
    char buffer[65536];
    auto n = platform::read_some_until(m_child.stdout_pipe().get(), buffer, sizeof buffer, deadline);
    if (n && n->completion == platform::Completion::timed_out) return std::nullopt;
    if (!n || n->size == 0) {
      m_stdout_ended = true;
      continue;
    }
    m_stdout_buffer.append(buffer, n->size);
  }
}

std::string Driver::read_rest(std::chrono::milliseconds timeout) {
  std::string all;
  while (auto line = read_line(timeout)) all += *line + "\n";
  all += m_stdout_buffer;
  m_stdout_buffer.clear();
  return all;
}

void Driver::close_stdin() { m_child.stdin_pipe().close(); }

std::optional<int> Driver::wait(std::chrono::milliseconds timeout) {
  if (m_status) return m_status;
  auto outcome = m_child.wait_until(std::chrono::steady_clock::now() + timeout);
  if (!outcome) throw std::runtime_error("wait failed: " + outcome.error());
  if (outcome->timed_out()) return std::nullopt;
  m_status = outcome->exit_code;
  return m_status;
}

std::string Driver::stderr_text(std::chrono::milliseconds settle) {
  // Complete once stderr has ended; servers left running may keep it open,
  // so wait only a bounded time.
  m_stderr->wait_ended(settle);
  std::lock_guard lock(m_stderr->mutex);
  return m_stderr->text;
}

bool Driver::wait_stderr_contains(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_stderr->mutex);
  return m_stderr->changed.wait_for(lock, timeout, [&] {
    return m_stderr->ended || m_stderr->text.find(needle) != std::string::npos;
  }) && m_stderr->text.find(needle) != std::string::npos;
}

bool process_alive(long pid) { return platform::process_running(pid); }

}  // namespace test_support
