#include "tallowfen/line_reader.h"

#include <cstring>

#include "tallowfen/utf8.h"

namespace tallowfen {
namespace {

// A reader keeps a buffer up to this size once it has emptied it: a few MiB
// spare the page faults of a fresh allocation on every long line, and a
// longer line's buffer is let go.
constexpr std::size_t k_kept_buffer = std::size_t{4} << 20;

}  // namespace

LineReader::LineReader(ByteSource& source, std::size_t buffer_size)
    : m_source(&source),
      m_initial_size(buffer_size > 0 ? buffer_size : 1),
      m_buffer(std::make_unique_for_overwrite<char[]>(m_initial_size)),
      m_size(m_initial_size) {}

LineReader::LineReader(platform::NativeHandle handle, std::size_t buffer_size)
    : LineReader(std::make_unique<HandleSource>(handle), buffer_size) {}

LineReader::LineReader(std::unique_ptr<ByteSource> source, std::size_t buffer_size) : LineReader(*source, buffer_size) {
  m_owned_source = std::move(source);
}

void LineReader::limit_lines(std::size_t max_line, std::function<void(std::size_t bytes)> on_dropped) {
  m_max_line = max_line;
  m_on_dropped = std::move(on_dropped);
}

Result<std::optional<std::string>> LineReader::next_line() {
  TALLOWFEN_TRY_ASSIGN(const auto line, next_raw_line());
  if (!line) return std::optional<std::string>();
  if (!is_valid_utf8(*line)) return make_error(k_not_utf8_error);
  return std::optional<std::string>(std::string(*line));
}

Result<std::optional<std::string_view>> LineReader::next_raw_line() {
  for (;;) {
    if (m_dropping) {
      if (drop_held_bytes()) continue;
    } else if (const auto line = take_held_line()) {
      if (!over_limit(line->size())) return line;
      report_dropped(line->size());
      continue;
    } else if (m_max_line && m_end - m_begin > *m_max_line + 1) {
      // Up to one byte more than the limit is held, for a carriage return
      // that may turn out to belong to the ending; from here on the line is
      // only counted.
      m_dropping = true;
      continue;
    }
    if (m_eof) return take_last_line();
    TALLOWFEN_TRY(fill());
  }
}

std::optional<std::string_view> LineReader::take_held_line() {
  const std::size_t from = m_scanned > m_begin ? m_scanned : m_begin;
  const auto* newline = static_cast<const char*>(std::memchr(m_buffer.get() + from, '\n', m_end - from));
  if (newline == nullptr) {
    m_scanned = m_end;
    return std::nullopt;
  }
  const auto end = static_cast<std::size_t>(newline - m_buffer.get());
  std::string_view line(m_buffer.get() + m_begin, end - m_begin);
  m_begin = m_scanned = end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool LineReader::drop_held_bytes() {
  const char* start = m_buffer.get() + m_begin;
  const auto* newline = static_cast<const char*>(std::memchr(start, '\n', m_end - m_begin));
  const std::size_t chunk = newline == nullptr ? m_end - m_begin : static_cast<std::size_t>(newline - start);
  m_dropped += chunk;
  if (chunk > 0) m_dropped_cr = start[chunk - 1] == '\r';
  if (newline == nullptr) {
    m_begin = m_scanned = m_end;
    return false;
  }
  m_begin = m_scanned = m_begin + chunk + 1;
  m_dropping = false;
  report_dropped(m_dropped_cr ? m_dropped - 1 : m_dropped);
  return true;
}

std::optional<std::string_view> LineReader::take_last_line() {
  // Only a CR before a line feed belongs to the ending: the last line keeps
  // its CR, in the count of a dropped one too.
  if (m_dropping) {
    m_dropping = false;
    report_dropped(m_dropped);
    return std::nullopt;
  }
  if (m_begin == m_end) return std::nullopt;
  const std::string_view line(m_buffer.get() + m_begin, m_end - m_begin);
  m_begin = m_scanned = m_end;
  if (over_limit(line.size())) {
    report_dropped(line.size());
    return std::nullopt;
  }
  return line;
}

void LineReader::report_dropped(std::size_t bytes) {
  m_dropped = 0;
  m_dropped_cr = false;
  if (m_on_dropped) m_on_dropped(bytes);
}

void LineReader::make_room() {
  if (m_begin == m_end) {
    m_begin = m_end = m_scanned = 0;
    if (m_size > k_kept_buffer && m_size > m_initial_size) {
      m_buffer = std::make_unique_for_overwrite<char[]>(m_initial_size);
      m_size = m_initial_size;
    }
    return;
  }
  const std::size_t held = m_end - m_begin;
  // A buffer grown past the kept size for a long line goes back down once
  // what it holds is small again, also on a busy stream whose every read
  // ends inside a line and so never leaves the buffer empty.
  if (m_size > k_kept_buffer && m_size > m_initial_size) {
    std::size_t size = m_initial_size;
    while (size < held * 2) size *= 2;
    if (size <= k_kept_buffer) {
      auto smaller = std::make_unique_for_overwrite<char[]>(size);
      std::memcpy(smaller.get(), m_buffer.get() + m_begin, held);
      move_held_to(std::move(smaller), size);
      return;
    }
  }
  // A quarter of the buffer or more is free: read into that.
  if (m_end < m_size && (m_size - m_end) * 4 >= m_size) return;
  if (m_begin > 0 && held * 2 <= m_size) {
    std::memmove(m_buffer.get(), m_buffer.get() + m_begin, held);
    move_held_to(std::move(m_buffer), m_size);
  } else {
    // Doubling: a long line is copied about once in all as it grows.
    const std::size_t size = m_size * 2;
    auto larger = std::make_unique_for_overwrite<char[]>(size);
    std::memcpy(larger.get(), m_buffer.get() + m_begin, held);
    move_held_to(std::move(larger), size);
  }
}

void LineReader::move_held_to(std::unique_ptr<char[]> buffer, std::size_t size) {
  const std::size_t held = m_end - m_begin;
  m_buffer = std::move(buffer);
  m_size = size;
  m_scanned = m_scanned > m_begin ? m_scanned - m_begin : 0;
  m_begin = 0;
  m_end = held;
}

Result<void> LineReader::fill() {
  make_room();
  TALLOWFEN_TRY_ASSIGN(const std::size_t n, m_source->read_some(m_buffer.get() + m_end, m_size - m_end));
  if (n == 0) {
    m_eof = true;
  } else {
    m_end += n;
  }
  return {};
}

}  // namespace tallowfen
