#pragma once
// What the program-loop targets share: the fuzz input handed to the loop as
// a string, the loop's output collected from a real pipe on another thread
// (so a reply is written exactly as on a standard stream), and the messages
// a peer expects the loop to see in the input, worked out line by line
// without the loop's own code.

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_check.h"
#include "platform/os.h"
#include "platform/pipe_io.h"
#include "tallowfen/byte_source.h"
#include "tallowfen/json_text.h"
#include "tallowfen/utf8.h"

namespace fuzz {

class OutputPeer {
 public:
  OutputPeer() {
    platform::ignore_broken_pipe_signal();
    auto out = platform::make_pipe();
    FUZZ_CHECK(out.ok(), "no pipe");
    m_output = std::move(out->write);
    m_reader = std::thread([this, end = std::move(out->read)]() {
      char buffer[65536];
      for (;;) {
        auto n = platform::read_some(end.get(), buffer, sizeof buffer);
        if (!n || *n == 0) break;
        m_collected.append(buffer, *n);
      }
    });
  }
  OutputPeer(const OutputPeer&) = delete;
  OutputPeer& operator=(const OutputPeer&) = delete;

  platform::NativeHandle output() const { return m_output.get(); }

  // Ends the loop's output and returns its lines, each without its line
  // feed; `complete` is false when the output did not end with one.
  std::vector<std::string> finish(bool& complete) {
    m_output.close();
    m_reader.join();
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
  platform::FileHandle m_output;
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

struct ExpectedInput {
  // Every non-blank line that is JSON, in order.
  std::vector<tallowfen::Json> messages;
  // Reading stops at a line that is not UTF-8, with an error.
  bool stops_with_error = false;
};

inline ExpectedInput expected_input(std::string_view input) {
  ExpectedInput expected;
  for (const auto& line : frame_lines(input)) {
    if (!tallowfen::is_valid_utf8(line)) {
      expected.stops_with_error = true;
      break;
    }
    const auto text = tallowfen::trim_unicode_whitespace(line);
    if (text.empty()) continue;
    auto message = tallowfen::parse_json(text);
    if (message) expected.messages.push_back(std::move(*message));
  }
  return expected;
}

// The "id" a reply to `message` carries: null when there is none.
inline tallowfen::Json id_of(const tallowfen::Json& message) {
  if (message.is_object()) {
    if (const auto it = message.find("id"); it != message.end()) return *it;
  }
  return nullptr;
}

// Runs `loop(source, output)` on `input` and checks what every program loop
// owes its peer: the outcome tells whether the input had a line that is not
// UTF-8, the output ends with a line feed, and there is one reply per entry of
// `expected_ids`, in order, each a compact, sorted JSON object carrying that
// id. The replies come back for the loop's own checks.
template <class Loop>
std::vector<tallowfen::Json> run_loop_and_check(std::string_view input, const ExpectedInput& expected,
                                                const std::vector<tallowfen::Json>& expected_ids, Loop&& loop) {
  tallowfen::StringSource source{std::string(input)};
  OutputPeer peer;
  const auto outcome = loop(source, peer.output());
  bool complete = false;
  const auto lines = peer.finish(complete);

  FUZZ_CHECK(outcome.ok() != expected.stops_with_error, "the loop's outcome does not match the input's UTF-8");
  FUZZ_CHECK(complete, "output that does not end with a line feed");
  FUZZ_CHECK(lines.size() == expected_ids.size(), "not one reply per request");
  std::vector<tallowfen::Json> replies;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto reply = tallowfen::parse_json(lines[i]);
    FUZZ_CHECK(reply.ok() && reply->is_object(), "a reply that is not a JSON object");
    FUZZ_CHECK(tallowfen::to_compact(*reply) == lines[i], "a reply that is not compact and sorted");
    FUZZ_CHECK(reply->contains("id") && (*reply)["id"] == expected_ids[i], "a reply out of order or with another id");
    replies.push_back(std::move(*reply));
  }
  return replies;
}

}  // namespace fuzz
