#pragma once
// Line framing of every JSON link: lines end at a line feed, a carriage
// return right before it is dropped, a last line without a line feed still
// counts, and bytes that are not UTF-8 are a read error.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/os.h"
#include "tallowfen/result.h"

namespace tallowfen {

inline constexpr std::size_t k_line_buffer_size = 8192;

class LineReader {
 public:
  // Reads `handle` without owning it.
  explicit LineReader(platform::NativeHandle handle, std::size_t buffer_size = k_line_buffer_size);

  // The next line without its ending, none at end of input, or the read
  // error. Lines have no length limit.
  Result<std::optional<std::string>> next_line();

 private:
  platform::NativeHandle m_handle;
  std::vector<char> m_buffer;
  std::size_t m_begin = 0;
  std::size_t m_end = 0;
  bool m_eof = false;
};

}  // namespace tallowfen
