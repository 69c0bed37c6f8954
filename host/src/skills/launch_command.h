#pragma once
// How a skill's server is started: the launch command built from the first
// install step of its manifest. The registry resolves it for every load,
// once the skill's required programs are known to be there.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "manifest.h"
#include "tallowfen/result.h"

namespace tallowfen {

// The launch command (program first, then its arguments) for the first
// install step of a skill in `skill_dir`. `host_dir` is the folder holding
// the host's executable, when known.
Result<std::vector<std::string>> resolve_launch_command(const InstallStep& step, const std::filesystem::path& skill_dir,
                                                        const std::optional<std::filesystem::path>& host_dir);

// The folder of the running executable, when it can be determined.
std::optional<std::filesystem::path> host_executable_dir();

// The folder searched as "beside the host" for "binary" skills: the
// executable's folder, or where an install keeps its bundled servers when
// that is elsewhere (a system install: never the system's programs folder).
std::optional<std::filesystem::path> bundled_server_dir();

}  // namespace tallowfen
