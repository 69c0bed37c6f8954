#pragma once
// Whole-file reading and paths as UTF-8 text.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tallowfen/result.h"

namespace platform {

// The file's bytes, or "{text} (os error {n})".
tallowfen::Result<std::string> read_whole_file(const std::filesystem::path& path);

// A path from UTF-8 text, and a path as UTF-8 text, whatever the OS's own
// encoding of paths (UTF-16 on Windows).
// Never throws: on Windows a lone surrogate's three-byte form (as
// command_line_arguments and get_env give it) goes back to the OS unchanged,
// and other bytes that are not UTF-8 become U+FFFD.
std::filesystem::path path_from_utf8(std::string_view text);
// On Windows a name that is not valid UTF-16 (an unpaired surrogate) gets
// U+FFFD in that place, so the text is always valid UTF-8; on POSIX the
// bytes come as they are.
std::string path_to_utf8(const std::filesystem::path& path);

// The entries of a folder as paths under `dir`, in the order the OS lists
// them, without "." and "..". Fails with "{text} (os error {n})", the OS's
// own text and number, when the folder cannot be listed (it is a file, it
// is missing, access is refused).
tallowfen::Result<std::vector<std::filesystem::path>> list_directory(const std::filesystem::path& dir);

}  // namespace platform
