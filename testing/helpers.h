#pragma once
// Small helpers that tests and benchmarks share: where the built programs
// are, text made and cut into lines, files written and read, and a child
// ended whatever happens.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"
#include "platform/process.h"

namespace test_support {

// The folder of the running program and of the programs built beside it.
std::filesystem::path bin_dir();
// A program built beside the running one, with the platform's executable
// suffix.
std::filesystem::path program_path(const std::string& name);

// `piece` written `times` times.
std::string repeat(std::string_view piece, std::size_t times);

// The lines of `text`, each without its line feed; a last line without one
// is kept, and no empty line follows a final line feed.
std::vector<std::string> split_lines(std::string_view text);

// Writes `text` as the whole file, creating its folders; `executable` adds
// the owner's permissions.
void write_file(const std::filesystem::path& path, std::string_view text, bool executable = false);
std::string read_file(const std::filesystem::path& path);

// Every byte left on `handle` until its end of stream.
std::string read_all(platform::NativeHandle handle);

// Terminates and waits for a child when the scope ends, unless disarmed: for
// a child a test may leave behind when an assertion stops it early.
class ChildEnder {
 public:
  explicit ChildEnder(platform::Child& child) : m_child(&child) {}
  ~ChildEnder() { end(); }
  ChildEnder(const ChildEnder&) = delete;
  ChildEnder& operator=(const ChildEnder&) = delete;
  void disarm() { m_child = nullptr; }
  // Ends the child now, once.
  void end();

 private:
  platform::Child* m_child;
};

// Ends `child` now: terminated and waited for.
void end_child(platform::Child& child);

}  // namespace test_support
