#pragma once
// An in-process peer on real pipes: writes the fuzz input to a program
// loop's input from one thread and collects its output on another, so the
// loop under test runs exactly as it does on its standard streams.

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_check.h"
#include "platform/os.h"
#include "platform/pipe_io.h"

namespace fuzz {

class PipePeer {
 public:
  explicit PipePeer(std::string_view input) {
    platform::ignore_broken_pipe_signal();
    auto in = platform::make_pipe();
    auto out = platform::make_pipe();
    FUZZ_CHECK(in.ok() && out.ok(), "no pipe");
    m_input = std::move(in->read);
    m_output = std::move(out->write);
    m_writer = std::thread([bytes = std::string(input), end = std::move(in->write)]() mutable {
      (void)platform::write_all(end.get(), bytes);
    });
    m_reader = std::thread([this, end = std::move(out->read)]() {
      char buffer[65536];
      for (;;) {
        auto n = platform::read_some(end.get(), buffer, sizeof buffer);
        if (!n || *n == 0) break;
        m_collected.append(buffer, *n);
      }
    });
  }
  PipePeer(const PipePeer&) = delete;
  PipePeer& operator=(const PipePeer&) = delete;

  platform::NativeHandle input() const { return m_input.get(); }
  platform::NativeHandle output() const { return m_output.get(); }

  // Ends the loop's output and returns its lines, each without its line
  // feed; `complete` is false when the output did not end with one.
  std::vector<std::string> finish(bool& complete) {
    m_output.close();
    // A loop that stopped early leaves input unread: let the writer fail.
    m_input.close();
    m_reader.join();
    m_writer.join();
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (auto nl = m_collected.find('\n'); nl != std::string::npos; nl = m_collected.find('\n', at)) {
      lines.push_back(m_collected.substr(at, nl - at));
      at = nl + 1;
    }
    complete = at == m_collected.size();
    return lines;
  }

 private:
  platform::FileHandle m_input;
  platform::FileHandle m_output;
  std::thread m_writer;
  std::thread m_reader;
  std::string m_collected;
};

// The lines of `input` as every JSON link frames them: split at line feeds,
// a carriage return before a line feed dropped, a last line without a line
// feed kept.
inline std::vector<std::string> frame_lines(std::string_view input) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < input.size()) {
    const auto nl = input.find('\n', at);
    std::string line(input.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return lines;
}

}  // namespace fuzz
