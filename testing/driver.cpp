#include "testing/driver.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "platform/pipe_io.h"
#include "testing/helpers.h"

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
// Like the programs they drive, tests and benchmarks take a write to a
// closed pipe as an error value, not as a fatal signal.
const bool k_process_prepared = [] {
  platform::prepare_process();
  return true;
}();

constexpr std::size_t k_buffer_size = 256 * 1024;
}  // namespace

Driver::Driver(std::vector<std::string> argv, std::optional<std::filesystem::path> cwd, std::vector<std::string> env,
               platform::Stdio stderr_mode, std::filesystem::path stderr_file)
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
  const std::string program = argv.empty() ? std::string() : argv.front();
  options.argv = std::move(argv);
  options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = stderr_mode;
  options.stderr_file = std::move(stderr_file);
  options.working_dir = std::move(cwd);
  auto child = platform::spawn(options);
  if (!child) throw std::runtime_error("cannot start " + program + ": " + child.error());
  m_child = std::move(*child);
  m_buffer.resize(k_buffer_size);
  if (stderr_mode != platform::Stdio::pipe) {
    m_stderr->ended = true;
    return;
  }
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
  if (!m_status && !wait(std::chrono::seconds(10))) end_child(m_child);
  m_child.stdout_pipe().close();
  if (!m_stderr_thread.joinable()) return;
  // A server the program left running may still hold the error stream open.
  if (m_stderr->wait_ended(std::chrono::seconds(5))) {
    m_stderr_thread.join();
  } else {
    m_stderr_thread.detach();
  }
}

void Driver::send_raw(std::string_view bytes) {
  if (auto r = platform::write_all(m_child.stdin_pipe().get(), bytes); !r) {
    throw std::runtime_error("write to child failed: " + r.error());
  }
}

Driver::Scan Driver::scan_line(std::string* sink, std::size_t& length, platform::Deadline deadline) {
  for (;;) {
    if (m_begin == m_end) {
      if (m_stdout_ended || !m_child.stdout_pipe().valid()) return Scan::end_of_output;
      std::size_t got = 0;
      if (deadline) {
        auto n = platform::read_some_until(m_child.stdout_pipe().get(), m_buffer.data(), m_buffer.size(), deadline);
        if (n && n->completion == platform::Completion::timed_out) return Scan::timed_out;
        got = n ? n->size : 0;
      } else {
        auto n = platform::read_some(m_child.stdout_pipe().get(), m_buffer.data(), m_buffer.size());
        got = n ? *n : 0;
      }
      if (got == 0) {
        m_stdout_ended = true;
        return Scan::end_of_output;
      }
      m_begin = 0;
      m_end = got;
    }
    const char* start = m_buffer.data() + m_begin;
    const auto* newline = static_cast<const char*>(std::memchr(start, '\n', m_end - m_begin));
    const std::size_t take = newline ? static_cast<std::size_t>(newline - start) : m_end - m_begin;
    if (sink) sink->append(start, take);
    length += take;
    m_begin += take;
    if (newline) {
      ++m_begin;
      return Scan::line;
    }
  }
}

std::optional<std::string> Driver::read_line(std::chrono::milliseconds timeout) {
  std::size_t length = 0;
  if (scan_line(&m_part_line, length, std::chrono::steady_clock::now() + timeout) != Scan::line) return std::nullopt;
  std::string line = std::move(m_part_line);
  m_part_line.clear();
  return line;
}

std::string Driver::read_rest(std::chrono::milliseconds timeout) {
  std::string all;
  while (auto line = read_line(timeout)) all += *line + "\n";
  all += m_part_line;
  m_part_line.clear();
  return all;
}

std::size_t Driver::take_line(std::string* keep) {
  if (keep) keep->clear();
  std::size_t length = 0;
  if (scan_line(keep, length, std::nullopt) != Scan::line) throw std::runtime_error("the program closed its output");
  return length;
}

void Driver::close_stdin() { m_child.stdin_pipe().close(); }

void Driver::close_stdout() { m_child.stdout_pipe().close(); }

std::optional<int> Driver::wait(std::chrono::milliseconds timeout) {
  if (m_status) return m_status;
  auto outcome = m_child.wait_until(std::chrono::steady_clock::now() + timeout);
  if (!outcome) throw std::runtime_error("wait failed: " + outcome.error());
  if (outcome->timed_out()) return std::nullopt;
  m_status = outcome->exit_code;
  return m_status;
}

std::string Driver::stderr_text(std::chrono::milliseconds settle) {
  // Complete once the stream has ended; servers left running may keep it
  // open, so wait only a bounded time.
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

}  // namespace test_support
