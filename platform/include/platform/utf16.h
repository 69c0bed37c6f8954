#pragma once
// UTF-16, the encoding of Windows' names and console text, as UTF-8, kept
// free of OS calls so that its rules can be checked on every system.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "tallowfen/result.h"

namespace platform {

// What becomes of a surrogate that has no partner.
enum class LoneSurrogate {
  // Its three-byte form, which is not valid UTF-8: input that was not valid
  // Unicode stays detectable, and goes back to the OS unchanged.
  keep,
  // U+FFFD: for names shown as text, which must stay valid UTF-8.
  replace,
};

std::string utf8_from_utf16(std::u16string_view text, LoneSurrogate lone);

// Text that arrives as UTF-16 chunks (console input), read as UTF-8 bytes
// the way read_some reads a stream. A surrogate pair split between two
// chunks is joined; what does not fit the caller's buffer waits for the
// next read. Not thread-safe.
class Utf16Reader {
 public:
  // The next chunk of input; an empty chunk means the input has ended.
  using ReadChunk = std::function<tallowfen::Result<std::u16string>()>;

  explicit Utf16Reader(ReadChunk read_chunk) : m_read_chunk(std::move(read_chunk)) {}

  // Up to `size` bytes; 0 at the end of the input. A high surrogate left
  // unpaired by the last chunk comes out in its kept three-byte form.
  tallowfen::Result<std::size_t> read(char* buffer, std::size_t size);

 private:
  ReadChunk m_read_chunk;
  std::string m_pending;
  char16_t m_held = 0;  // a high surrogate that ended the last chunk
  bool m_ended = false;
};

}  // namespace platform
