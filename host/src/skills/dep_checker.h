#pragma once
// Which required programs of a skill are missing.

#include <optional>
#include <string>
#include <vector>

#include "tallowfen/result.h"

namespace tallowfen {

// What looking up one program found. A lookup that could not run at all is
// an error instead, so it can be reported apart from a plain absence.
enum class ProgramLookup { found, not_found };

// Looks up one program on this machine. Behind an interface so tests can
// decide what exists.
class ProgramFinder {
 public:
  virtual ~ProgramFinder() = default;
  // Whether the program was found, or the error text when the lookup
  // itself could not run.
  virtual Result<ProgramLookup> find(const std::string& name) = 0;
};

// Asks the platform's lookup command (`which NAME` on POSIX, `where NAME` on
// Windows): exit status 0 means found.
class SystemProgramFinder final : public ProgramFinder {
 public:
  SystemProgramFinder() = default;
  // Runs `lookup_program` in place of the platform's; for tests.
  explicit SystemProgramFinder(std::string lookup_program);
  Result<ProgramLookup> find(const std::string& name) override;

 private:
  std::optional<std::string> m_lookup_program;
};

// The names of `bins` that cannot be found, in order, duplicates kept. A
// lookup that cannot run counts as missing and is logged.
std::vector<std::string> check_binaries(const std::vector<std::string>& bins, ProgramFinder& finder);

}  // namespace tallowfen
