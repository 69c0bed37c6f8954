#pragma once
// Whole-file reading with the OS's error text on failure.

#include <filesystem>
#include <string>

#include "tallowfen/result.h"

namespace platform {

// The file's bytes, or "{text} (os error {n})".
tallowfen::Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace platform
