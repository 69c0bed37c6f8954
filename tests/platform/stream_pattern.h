#pragma once
// The bytes the stream probe writes, shared with the tests that check them.
// Position-dependent and not periodic in any chunk size, so that a lost,
// repeated or swapped chunk shows.

#include <cstddef>
#include <string>

namespace platform_test {

inline char pattern_byte(int stream, std::size_t offset) {
  static constexpr char k_alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  const std::size_t mixed = offset * 7 + offset / 4099 + static_cast<std::size_t>(stream) * 13;
  return k_alphabet[mixed % 36];
}

inline std::string pattern(int stream, std::size_t offset, std::size_t count) {
  std::string out(count, '\0');
  for (std::size_t i = 0; i < count; ++i) out[i] = pattern_byte(stream, offset + i);
  return out;
}

}  // namespace platform_test
