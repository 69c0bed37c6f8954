#pragma once
// The one driver for a program with piped standard streams, used by the
// tests and the benchmarks alike: it writes to the program's input, reads
// its output line by line through one large buffer, and collects its error
// stream on a thread of its own when that stream is piped. It never looks
// inside a line, so a benchmark that uses it only moves bytes.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "platform/process.h"

namespace test_support {

class Driver {
 public:
  // Starts `argv` in `cwd` with its input and output piped. `env` entries
  // NAME=VALUE are set for the program; "-NAME" unsets NAME. The error
  // stream is collected when `stderr_mode` is a pipe, and goes to
  // `stderr_file` when it is Stdio::file.
  explicit Driver(std::vector<std::string> argv, std::optional<std::filesystem::path> cwd = std::nullopt,
                  std::vector<std::string> env = {}, platform::Stdio stderr_mode = platform::Stdio::pipe,
                  std::filesystem::path stderr_file = {});
  // Closes the input, waits a while for the exit, then terminates.
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Writes all of `bytes`; throws when the program's input is gone.
  void send_raw(std::string_view bytes);
  void send(const std::string& line) { send_raw(line + "\n"); }

  // The next output line without its line feed, or none at end of output or
  // after `timeout` (a part line read so far is kept for the next call).
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything left on the output until it ends, a last part line included.
  std::string read_rest(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // For byte movers: reads up to and including the next line feed, with no
  // deadline, and returns the line's length without it; `keep` receives the
  // line when given. Throws at end of output.
  std::size_t take_line(std::string* keep = nullptr);
  // Sends `request` and takes the next line.
  std::size_t round_trip(std::string_view request, std::string* keep = nullptr) {
    send_raw(request);
    return take_line(keep);
  }

  void close_stdin();
  // Stops reading the program's output: its later writes fail.
  void close_stdout();
  // Waits for the exit; the status, or none after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // What the program wrote to its error stream, waiting at most `settle` for
  // the stream to end (it ends when the program and its children have
  // exited). Empty unless that stream is piped.
  std::string stderr_text(std::chrono::milliseconds settle = std::chrono::seconds(3));
  // Waits until the error stream holds `needle`; returns whether it did.
  bool wait_stderr_contains(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  long pid() const { return m_child.id(); }

 private:
  enum class Scan { line, end_of_output, timed_out };
  // Moves the bytes up to the next line feed into `sink` (when given) and
  // counts them in `length`; the line feed itself is dropped.
  Scan scan_line(std::string* sink, std::size_t& length, platform::Deadline deadline);

  platform::Child m_child;
  std::vector<char> m_buffer;
  std::size_t m_begin = 0;
  std::size_t m_end = 0;
  bool m_stdout_ended = false;
  std::string m_part_line;
  std::thread m_stderr_thread;
  std::shared_ptr<struct StderrSink> m_stderr;
  std::optional<int> m_status;
};

}  // namespace test_support
