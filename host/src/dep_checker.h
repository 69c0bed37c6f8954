#pragma once
// Which required programs of a skill are missing, and how its server starts.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "manifest.h"
#include "tallowfen/result.h"

namespace tallowfen {

// Looks up one program on this machine. Behind an interface so tests can
// decide what exists.
class ProgramFinder {
 public:
  virtual ~ProgramFinder() = default;
  // Whether the program was found, or the error text when the lookup
  // itself could not run.
  virtual Result<bool> find(const std::string& name) = 0;
};

// Asks the platform's lookup command (`which NAME` on POSIX, `where NAME` on
// Windows): exit status 0 means found.
class SystemProgramFinder final : public ProgramFinder {
 public:
  SystemProgramFinder() = default;
  // Runs `lookup_program` in place of the platform's; for tests.
  explicit SystemProgramFinder(std::string lookup_program);
  Result<bool> find(const std::string& name) override;

 private:
  std::optional<std::string> m_lookup_program;
};

// The names of `bins` that cannot be found, in order, duplicates kept. A
// lookup that cannot run counts as missing and is logged.
std::vector<std::string> check_binaries(const std::vector<std::string>& bins, ProgramFinder& finder);

// The launch command (program first, then its arguments) for the first
// install step of a skill in `skill_dir`. `host_dir` is the folder holding
// the host's executable, when known.
Result<std::vector<std::string>> resolve_launch_command(const InstallStep& step, const std::filesystem::path& skill_dir,
                                                        const std::optional<std::filesystem::path>& host_dir);

// The folder of the running executable, when it can be determined.
std::optional<std::filesystem::path> host_executable_dir();

}  // namespace tallowfen
