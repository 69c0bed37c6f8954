#include "tallowfen/line_reader.h"

#include <cstring>

#include "tallowfen/utf8.h"

namespace tallowfen {
namespace {

// Reads of a line longer than the buffer: the capacity of a pipe.
constexpr std::size_t k_long_line_read = std::size_t{64} * 1024;

}  // namespace

LineReader::LineReader(ByteSource& source, std::size_t buffer_size) : m_source(&source), m_buffer(buffer_size) {}

LineReader::LineReader(platform::NativeHandle handle, std::size_t buffer_size)
    : m_owned_source(std::make_unique<HandleSource>(handle)), m_source(m_owned_source.get()), m_buffer(buffer_size) {}

void LineReader::limit_lines(std::size_t max_line, std::function<void(std::size_t bytes)> on_dropped) {
  m_max_line = max_line;
  m_on_dropped = std::move(on_dropped);
}

Result<std::optional<std::string>> LineReader::next_line() {
  std::string line;
  bool got_any = false;
  // While a line is being dropped: its bytes so far, and whether the last
  // of them was a carriage return (which a line feed would make the ending).
  bool dropping = false;
  std::size_t dropped = 0;
  bool dropped_cr = false;
  auto drop = [&](std::size_t bytes) {
    if (m_on_dropped) m_on_dropped(bytes);
    dropping = false;
    dropped = 0;
    dropped_cr = false;
    got_any = false;
    line.clear();
  };
  // Up to one byte more than the limit is held, for a carriage return that
  // may turn out to belong to the ending.
  const auto too_long = [&](std::size_t held) { return m_max_line && held > *m_max_line + 1; };
  // A line longer than the buffer goes on straight into its own storage, a
  // pipe's worth at a time, so the peer is woken once per pipe, not once per
  // buffer; near the limit the buffer takes over again and counts the rest.
  const auto read_into_line = [&] {
    return !dropping && line.size() >= m_buffer.size() && !too_long(line.size() + k_long_line_read);
  };
  // A line whose line feed was found: without a carriage return before it.
  // None when it was over the limit and has been dropped.
  const auto finish = [&]() -> Result<std::optional<std::string>> {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (m_max_line && line.size() > *m_max_line) {
      drop(line.size());
      return std::optional<std::string>();
    }
    if (!is_valid_utf8(line)) return make_error("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(line));
  };

  for (;;) {
    if (m_begin == m_end && (!read_into_line() || m_eof)) {
      if (m_eof) break;
      TALLOWFEN_TRY_ASSIGN(const std::size_t n, m_source->read_some(m_buffer.data(), m_buffer.size()));
      if (n == 0) {
        m_eof = true;
        break;
      }
      m_begin = 0;
      m_end = n;
    }
    got_any = true;
    if (m_begin == m_end) {
      const std::size_t old_size = line.size();
      line.resize(old_size + k_long_line_read);
      TALLOWFEN_TRY_ASSIGN(const std::size_t n, m_source->read_some(line.data() + old_size, k_long_line_read));
      line.resize(old_size + n);
      if (n == 0) {
        m_eof = true;
        break;
      }
      const char* fresh = line.data() + old_size;
      const auto* newline = static_cast<const char*>(std::memchr(fresh, '\n', n));
      if (newline == nullptr) continue;
      // What follows the line feed goes back into the buffer.
      const auto end = static_cast<std::size_t>(newline - line.data());
      const std::size_t rest = line.size() - end - 1;
      if (rest > m_buffer.size()) m_buffer.resize(rest);
      std::memcpy(m_buffer.data(), newline + 1, rest);
      m_begin = 0;
      m_end = rest;
      line.resize(end);
      auto finished = finish();
      if (!finished || *finished) return finished;
      continue;
    }
    const char* start = m_buffer.data() + m_begin;
    const auto* newline = static_cast<const char*>(std::memchr(start, '\n', m_end - m_begin));
    const std::size_t chunk = newline == nullptr ? m_end - m_begin : static_cast<std::size_t>(newline - start);
    if (!dropping && too_long(line.size() + chunk)) {
      // From here on the line is only counted; release what was held.
      dropping = true;
      dropped = line.size();
      std::string().swap(line);
    }
    if (dropping) {
      dropped += chunk;
      if (chunk > 0) dropped_cr = start[chunk - 1] == '\r';
    } else {
      line.append(start, chunk);
    }
    if (newline == nullptr) {
      m_begin = m_end;
      continue;
    }
    m_begin += chunk + 1;
    if (dropping) {
      drop(dropped_cr ? dropped - 1 : dropped);
      continue;
    }
    auto finished = finish();
    if (!finished || *finished) return finished;
  }
  // The last line has no line feed; its CR is kept, as only a CR before a
  // line feed belongs to the line ending.
  if (dropping || (m_max_line && line.size() > *m_max_line)) {
    drop(dropping ? dropped : line.size());
    return std::optional<std::string>();
  }
  if (!got_any) return std::optional<std::string>();
  if (!is_valid_utf8(line)) return make_error("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(line));
}

}  // namespace tallowfen
