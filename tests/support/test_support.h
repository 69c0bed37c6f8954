#pragma once
// Shared test helpers: a scoped temporary folder, an environment guard and
// pipes, over what tests share with the benchmarks (testing/): the driver
// for a program with piped standard streams and the small text and file
// helpers.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "testing/driver.h"
#include "testing/helpers.h"

namespace test_support {

std::filesystem::path source_dir();
// A shell command text that runs tests/fixtures/child_probe with `steps`,
// the same text for every platform's shell. Steps must not hold characters
// a shell treats specially.
std::string probe_command(const std::vector<std::string>& steps);

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// Restores one environment variable when the scope ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  // The value before the guard, or none when it was unset.
  const std::optional<std::string>& saved() const { return m_saved; }
  // Sets the variable, or unsets it for none.
  void set(const char* value);

 private:
  const char* m_name;
  std::optional<std::string> m_saved;
};

// Both ends of a close-on-exec pipe.
struct Pipe {
  platform::FileHandle read;
  platform::FileHandle write;
};
Pipe make_pipe();
// The OS's error text for a write into a pipe whose reader has gone.
std::string closed_pipe_error();

// True while a process with this id runs; one that has ended counts as gone
// even before its parent collects its exit.
bool process_alive(long pid);

// The host program built beside the tests.
inline std::string host_binary() { return (bin_dir() / "tallowfen-skill-host").string(); }

}  // namespace test_support
