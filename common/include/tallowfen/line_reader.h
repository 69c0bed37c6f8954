#pragma once
// Line framing of every JSON link: lines end at a line feed, a carriage
// return right before it is dropped, a last line without a line feed still
// counts, and bytes that are not UTF-8 are a read error.
//
// Thread-safety: a LineReader holds its buffer without a lock, so one thread
// at a time may use it (a reader thread may own it outright); on_dropped runs
// on the thread that called next_line. Readers of different sources are
// independent.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os.h"
#include "tallowfen/byte_source.h"
#include "tallowfen/result.h"

namespace tallowfen {

inline constexpr std::size_t k_line_buffer_size = 8192;

class LineReader {
 public:
  // Reads `source`, which must outlive the reader.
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

 private:
  // Set only when the reader was given a handle.
  std::unique_ptr<ByteSource> m_owned_source;
  ByteSource* m_source;
  std::vector<char> m_buffer;
  std::size_t m_begin = 0;
  std::size_t m_end = 0;
  bool m_eof = false;
  std::optional<std::size_t> m_max_line;
  std::function<void(std::size_t)> m_on_dropped;
};

}  // namespace tallowfen
