// Helper for the log tests: installs a filter and logs one event per level
// for a fixed list of targets, so the tests can read real log lines from its
// standard error.
//
//   common_log_probe FILTER [TARGET=LEVEL...]
//
// FILTER is parsed as the log-filter text; each further argument is added as
// a fixed directive. Colour follows NO_COLOR. Each message reads
// "{level} event of {target} {é}" so that the tests can match it exactly.

#include <optional>
#include <string>
#include <string_view>

#include "tallowfen/log.h"

namespace {

using tallowfen::log::Level;

std::optional<Level> level_named(std::string_view name) {
  if (name == "trace") return Level::trace;
  if (name == "debug") return Level::debug;
  if (name == "info") return Level::info;
  if (name == "warn") return Level::warn;
  if (name == "error") return Level::err;
  return std::nullopt;
}

struct Event {
  Level level;
  std::string_view name;
};

constexpr Event k_events[] = {
    {Level::trace, "trace"}, {Level::debug, "debug"}, {Level::info, "info"},
    {Level::warn, "warn"},   {Level::err, "error"},
};

constexpr std::string_view k_targets[] = {
    "probe_early", "tallowfen_skill_host", "tallowfen_skill_host::mcp_client", "tallowfen_skill_host::skill_registry",
    "vexil_cmd",
};

}  // namespace

int main(int argc, char** argv) {
  // A logger made before the filter is installed must follow it as well.
  tallowfen::log::get("probe_early");

  auto filter = tallowfen::log::Filter::parse(argc > 1 ? argv[1] : "");
  for (int i = 2; i < argc; ++i) {
    const std::string_view directive = argv[i];
    const auto eq = directive.find('=');
    const auto level = eq == std::string_view::npos ? std::nullopt : level_named(directive.substr(eq + 1));
    if (!level) return 2;
    filter.add(std::string(directive.substr(0, eq)), *level);
  }
  tallowfen::log::install(std::move(filter), tallowfen::log::colour_from_environment());

  for (const auto target : k_targets) {
    auto& logger = tallowfen::log::get(target);
    for (const auto& event : k_events) {
      const std::string message = std::string(event.name) + " event of " + std::string(target) + " {\xC3\xA9}";
      logger.log(event.level, "{}", message);
    }
  }
  return 0;
}
