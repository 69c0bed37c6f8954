#include "launch_command.h"

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/os.h"
#include "tallowfen/log.h"
#include "tallowfen/utf8.h"

namespace tallowfen {
namespace {

// The unknown-kind warning is part of loading a skill, so it carries the
// registry's target.
constexpr std::string_view k_log_target = "tallowfen_skill_host::skill_registry";

}  // namespace

Result<std::vector<std::string>> resolve_launch_command(const InstallStep& step, const std::filesystem::path& skill_dir,
                                                        const std::optional<std::filesystem::path>& host_dir) {
  if (step.kind == "npm") return std::vector<std::string>{"npx", step.package, "--stdio"};
  if (step.kind == "uvx") return std::vector<std::string>{"uvx", step.package};
  if (step.kind == "binary") {
    const std::string file_name = step.package + std::string(platform::k_exe_suffix);
    std::vector<std::filesystem::path> places{skill_dir / file_name};
    if (host_dir) {
      places.push_back(*host_dir / "skills" / step.package / file_name);
      places.push_back(*host_dir / "skills" / file_name);
      places.push_back(*host_dir / file_name);
    }
    // An empty name would join to the folder itself, which is no program.
    if (!file_name.empty()) {
      for (const auto& place : places) {
        std::error_code ec;
        // A folder of the same name (skills/NAME beside the host, where no
        // suffix tells them apart) is no program.
        if (std::filesystem::exists(place, ec) && !std::filesystem::is_directory(place, ec))
          return std::vector<std::string>{decode_utf8_lossy(platform::path_to_utf8(place))};
      }
    }
    return make_error(fmt::format("binary '{}' not found in '{}' or skill-host directory", file_name,
                                  decode_utf8_lossy(platform::path_to_utf8(skill_dir))));
  }
  log::get(k_log_target).warn("unknown install kind '{}', trying as command", step.kind);
  return std::vector<std::string>{step.package};
}

std::optional<std::filesystem::path> host_executable_dir() {
  auto exe = platform::current_executable();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

std::optional<std::filesystem::path> bundled_server_dir() {
  auto host_dir = host_executable_dir();
#ifdef TALLOWFEN_SERVER_DIR_FROM_HOST
  // An install whose programs folder holds every program of the system keeps
  // the bundled servers in a folder of their own.
  if (host_dir) return (*host_dir / TALLOWFEN_SERVER_DIR_FROM_HOST).lexically_normal();
#endif
  return host_dir;
}

}  // namespace tallowfen
