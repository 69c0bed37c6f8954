#pragma once
// UTF-8 checks, lossy decoding and Unicode white-space trimming.

#include <cstddef>
#include <string>
#include <string_view>

namespace tallowfen {

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text);

// Length of the well-formed UTF-8 sequence that starts at `at`, or 0 when
// the bytes there start none.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// Replaces each maximal invalid subsequence with U+FFFD, as decoders that
// follow the Unicode "substitution of maximal subparts" practice do.
std::string decode_utf8_lossy(std::string_view bytes);

// Removes every character with the Unicode White_Space property from both
// ends. `text` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

// The largest index <= `limit` that does not fall inside a multi-byte
// character of the valid UTF-8 `text`.
std::size_t utf8_floor_boundary(std::string_view text, std::size_t limit);

// Rust-like debug form of a string: double quotes, with backslash escapes for
// quotes, backslashes and control characters (C0, DEL and C1). Used in log
// lines that list names, such as ["skills", "C:\\skills"].
std::string debug_quote(std::string_view text);

}  // namespace tallowfen
