#pragma once
// Bench clients that only move bytes: a child with piped standard streams,
// request lines written whole, reply lines read through a large buffer and
// not interpreted beyond finding their line feed. No JSON library.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"
#include "platform/process.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline std::filesystem::path bin_dir() {
  auto exe = platform::current_executable();
  return exe ? exe->parent_path() : std::filesystem::path(".");
}

class BytePeer {
 public:
  explicit BytePeer(std::vector<std::string> argv, std::optional<std::filesystem::path> cwd = std::nullopt,
                    platform::Stdio err = platform::Stdio::null) {
    platform::SpawnOptions options;
    options.argv = std::move(argv);
    options.stdin_mode = platform::Stdio::pipe;
    options.stdout_mode = platform::Stdio::pipe;
    options.stderr_mode = err;
    options.working_dir = std::move(cwd);
    auto child = platform::spawn(options);
    if (!child) throw std::runtime_error("cannot start " + options.argv.front() + ": " + child.error());
    m_child = std::move(*child);
    m_buffer.resize(k_buffer_size);
  }
  ~BytePeer() { close_and_wait(); }
  BytePeer(const BytePeer&) = delete;
  BytePeer& operator=(const BytePeer&) = delete;

  void send(std::string_view bytes) {
    if (!platform::write_all(m_child.stdin_pipe().get(), bytes)) throw std::runtime_error("write failed");
  }

  // Reads up to and including the next line feed; returns the line's length
  // without it. `keep` receives the line when given.
  std::size_t read_line(std::string* keep = nullptr) {
    if (keep) keep->clear();
    std::size_t length = 0;
    for (;;) {
      if (m_begin == m_end) {
        auto n = platform::read_some(m_child.stdout_pipe().get(), m_buffer.data(), m_buffer.size());
        if (!n || *n == 0) throw std::runtime_error("peer closed its output");
        m_begin = 0;
        m_end = *n;
      }
      const char* start = m_buffer.data() + m_begin;
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', m_end - m_begin));
      const std::size_t take = newline ? static_cast<std::size_t>(newline - start) : m_end - m_begin;
      if (keep) keep->append(start, take);
      length += take;
      m_begin += take;
      if (newline) {
        ++m_begin;
        return length;
      }
    }
  }

  std::size_t round_trip(std::string_view request, std::string* keep = nullptr) {
    send(request);
    return read_line(keep);
  }

  void close_input() { m_child.stdin_pipe().close(); }
  void close_and_wait() {
    if (m_child.id() < 0) return;
    m_child.stdin_pipe().close();
    m_child.stdout_pipe().close();
    (void)m_child.wait();
    m_child = platform::Child();
  }
  long pid() const { return m_child.id(); }

 private:
  static constexpr std::size_t k_buffer_size = 256 * 1024;
  platform::Child m_child;
  std::vector<char> m_buffer;
  std::size_t m_begin = 0;
  std::size_t m_end = 0;
};

// Median of `runs` timings of `body`, in seconds.
template <typename F>
double median_seconds(int runs, F&& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    times.push_back(seconds_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace bench
