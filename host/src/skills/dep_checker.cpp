#include "dep_checker.h"

#include "platform/process.h"
#include "tallowfen/log.h"

namespace tallowfen {
namespace {

constexpr std::string_view k_log_target = "tallowfen_skill_host::dep_checker";

}  // namespace

SystemProgramFinder::SystemProgramFinder(std::string lookup_program) : m_lookup_program(std::move(lookup_program)) {}

Result<ProgramLookup> SystemProgramFinder::find(const std::string& name) {
  platform::SpawnOptions options;
  options.argv = platform::program_lookup_command(name);
  if (m_lookup_program) options.argv.front() = *m_lookup_program;
  options.stdin_mode = platform::Stdio::null;
  options.stdout_mode = platform::Stdio::null;
  options.stderr_mode = platform::Stdio::null;
  TALLOWFEN_TRY_ASSIGN(auto child, platform::spawn(options));
  TALLOWFEN_TRY_ASSIGN(const int status, child.wait());
  return status == 0 ? ProgramLookup::found : ProgramLookup::not_found;
}

std::vector<std::string> check_binaries(const std::vector<std::string>& bins, ProgramFinder& finder) {
  std::vector<std::string> missing;
  for (const auto& name : bins) {
    auto found = finder.find(name);
    if (!found) {
      log::get(k_log_target).warn("failed to check binary '{}': {}", name, found.error());
      missing.push_back(name);
    } else if (*found == ProgramLookup::not_found) {
      missing.push_back(name);
    }
  }
  return missing;
}

}  // namespace tallowfen
