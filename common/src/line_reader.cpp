#include "tallowfen/line_reader.h"

#include <cstring>

#include "tallowfen/utf8.h"

namespace tallowfen {

LineReader::LineReader(platform::NativeHandle handle, std::size_t buffer_size)
    : m_handle(handle), m_buffer(buffer_size) {}

Result<std::optional<std::string>> LineReader::next_line() {
  std::string line;
  bool got_any = false;
  for (;;) {
    if (m_begin == m_end) {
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
    const char* start = m_buffer.data() + m_begin;
    const auto* newline = static_cast<const char*>(std::memchr(start, '\n', m_end - m_begin));
    if (newline == nullptr) {
      line.append(start, m_end - m_begin);
      m_begin = m_end;
      continue;
    }
    line.append(start, static_cast<std::size_t>(newline - start));
    m_begin += static_cast<std::size_t>(newline - start) + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) return make_error("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(line));
  }
  if (!got_any) return std::optional<std::string>();
  // The last line has no line feed; its CR is kept, as only a CR before a
  // line feed belongs to the line ending.
  if (!is_valid_utf8(line)) return make_error("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(line));
}

}  // namespace tallowfen
