#include "tallowfen/line_reader.h"

#include <cstring>

#include "tallowfen/utf8.h"

namespace tallowfen {

LineReader::LineReader(platform::NativeHandle handle, std::size_t buffer_size)
    : m_handle(handle), m_buffer(buffer_size) {}

namespace {

// Reads of a line longer than the buffer: the capacity of a pipe.
constexpr std::size_t k_long_line_read = 64 * 1024;

// A line whose line feed was found: without a carriage return before it, and
// valid UTF-8.
Result<std::optional<std::string>> finish_line(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!is_valid_utf8(line)) return make_error("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(line));
}

}  // namespace

Result<std::optional<std::string>> LineReader::next_line() {
  std::string line;
  bool got_any = false;
  for (;;) {
    if (m_begin == m_end && (line.size() < m_buffer.size() || m_eof)) {
      if (m_eof) break;
      auto n = platform::read_some(m_handle, m_buffer.data(), m_buffer.size());
      if (!n) return std::move(n).take_error();
      if (*n == 0) {
        m_eof = true;
        break;
      }
      m_begin = 0;
      m_end = *n;
    }
    got_any = true;
    if (m_begin == m_end) {
      // A line longer than the buffer goes on straight into its own storage,
      // a pipe's worth at a time: the peer is woken once per pipe, not once
      // per buffer.
      const std::size_t old_size = line.size();
      line.resize(old_size + k_long_line_read);
      auto n = platform::read_some(m_handle, line.data() + old_size, k_long_line_read);
      if (!n) return std::move(n).take_error();
      line.resize(old_size + *n);
      if (*n == 0) {
        m_eof = true;
        break;
      }
      const char* fresh = line.data() + old_size;
      const auto* newline = static_cast<const char*>(std::memchr(fresh, '\n', *n));
      if (newline == nullptr) continue;
      // What follows the line feed goes back into the buffer.
      const auto end = static_cast<std::size_t>(newline - line.data());
      const std::size_t rest = line.size() - end - 1;
      if (rest > m_buffer.size()) m_buffer.resize(rest);
      std::memcpy(m_buffer.data(), newline + 1, rest);
      m_begin = 0;
      m_end = rest;
      line.resize(end);
      return finish_line(std::move(line));
    }
    const char* start = m_buffer.data() + m_begin;
    const auto* newline = static_cast<const char*>(std::memchr(start, '\n', m_end - m_begin));
    if (newline == nullptr) {
      line.append(start, m_end - m_begin);
      m_begin = m_end;
      continue;
    }
    line.append(start, static_cast<std::size_t>(newline - start));
    m_begin += static_cast<std::size_t>(newline - start) + 1;
    return finish_line(std::move(line));
  }
  if (!got_any) return std::optional<std::string>();
  // The last line has no line feed; its CR is kept, as only a CR before a
  // line feed belongs to the line ending.
  if (!is_valid_utf8(line)) return make_error("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(line));
}

}  // namespace tallowfen
