#pragma once
// Line framing of every JSON link: lines end at a line feed, a carriage
// return right before it is dropped, a last line without a line feed still
// counts, and bytes that are not UTF-8 are a read error.
//
// Thread-safety: a LineReader holds its buffer without a lock, so one thread
// at a time may use it (a reader thread may own it outright); on_dropped runs
// on the thread that called next_line or next_raw_line. Readers of different sources are
// independent.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os.h"
#include "tallowfen/byte_source.h"
#include "tallowfen/result.h"

namespace tallowfen {

inline constexpr std::size_t k_line_buffer_size = 8192;
// The read error of a line that is not UTF-8.
inline constexpr const char* k_not_utf8_error = "stream did not contain valid UTF-8";

class LineReader {
 public:
  // Reads `source`, which must outlive the reader. `buffer_size` is where
  // the buffer starts; it grows to hold a longer line.
  explicit LineReader(ByteSource& source, std::size_t buffer_size = k_line_buffer_size);
  // Reads `handle` without owning it.
  explicit LineReader(platform::NativeHandle handle, std::size_t buffer_size = k_line_buffer_size);

  // Lines longer than `max_line` bytes (the ending not counted) are dropped
  // as they arrive, never held whole: `on_dropped` gets each one's size and
  // reading goes on with the next line. A dropped line is not checked for
  // UTF-8. Without this call lines have no length limit.
  void limit_lines(std::size_t max_line, std::function<void(std::size_t bytes)> on_dropped);

  // The next line without its ending, none at end of input, or the read
  // error.
  Result<std::optional<std::string>> next_line();

  // As next_line, but the bytes are not checked for UTF-8 and the line is a
  // view into the reader's buffer, valid until the next call: for a caller
  // that checks the line its own way and keeps only what it makes of it.
  Result<std::optional<std::string_view>> next_raw_line();

  // The size of the buffer now, for tests and diagnostics.
  std::size_t buffer_capacity() const { return m_size; }

 private:
  LineReader(std::unique_ptr<ByteSource> source, std::size_t buffer_size);
  // A whole line held in the buffer, taken out of it; none when the buffer
  // holds no line feed yet.
  std::optional<std::string_view> take_held_line();
  // Counts a line over the limit and lets its bytes go as they come; true
  // once its line feed was seen and the line reported.
  bool drop_held_bytes();
  // Room to read into: the held part of a line moved to the front, or a
  // larger buffer when that part fills most of it.
  void make_room();
  // Makes `buffer` of `size` bytes the buffer; the held part was copied to
  // its front.
  void move_held_to(std::unique_ptr<char[]> buffer, std::size_t size);
  // Reads once into the free end of the buffer; sets m_eof at end of input.
  Result<void> fill();
  // What is left at end of input: a last line without a line feed.
  std::optional<std::string_view> take_last_line();
  void report_dropped(std::size_t bytes);
  bool over_limit(std::size_t bytes) const { return m_max_line && bytes > *m_max_line; }

  // Set only when the reader was given a handle.
  std::unique_ptr<ByteSource> m_owned_source;
  ByteSource* m_source;
  std::size_t m_initial_size;
  std::unique_ptr<char[]> m_buffer;
  std::size_t m_size;
  // Bytes not yet taken: [m_begin, m_end); those before m_scanned hold no
  // line feed.
  std::size_t m_begin = 0;
  std::size_t m_end = 0;
  std::size_t m_scanned = 0;
  bool m_eof = false;
  std::optional<std::size_t> m_max_line;
  std::function<void(std::size_t)> m_on_dropped;
  // While a line over the limit is let go: its bytes so far, and whether
  // the last of them was a carriage return (which a line feed makes part of
  // the ending).
  bool m_dropping = false;
  std::size_t m_dropped = 0;
  bool m_dropped_cr = false;
};

}  // namespace tallowfen
