#pragma once
// Whole-file reading and paths as UTF-8 text.

#include <filesystem>
#include <string>
#include <string_view>

#include "tallowfen/result.h"

namespace platform {

// The file's bytes, or "{text} (os error {n})".
tallowfen::Result<std::string> read_whole_file(const std::filesystem::path& path);

// A path from UTF-8 text, and a path as UTF-8 text, whatever the OS's own
// encoding of paths (UTF-16 on Windows).
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace platform
