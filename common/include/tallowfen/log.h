#pragma once
// Log lines on standard error: UTC time with microseconds, the level
// right-aligned in five characters, the target and the message. Each target
// (a module path such as tallowfen_skill_host::mcp_client) has its own logger
// whose level comes from a filter of comma-separated directives.
//
// Thread-safety: install, get and flush may be called from any number of
// threads at once, and the loggers get returns (kept until the process ends)
// log from any thread, each line written whole; install may run while others
// log. A Filter is a plain value, changed by one thread at a time.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace tallowfen::log {

using Level = spdlog::level::level_enum;

class Filter {
 public:
  // Directives "target=level" or a bare "level" (trace, debug, info, warn,
  // error), separated by commas; invalid ones are ignored. When no directive
  // is valid every target logs errors only; otherwise targets that no
  // directive names log at the bare level, or not at all.
  static Filter parse(std::string_view directives);

  // Sets `target` and every target below it to `level`, replacing a
  // directive for exactly that target.
  void add(std::string target, Level level);

  // The level of the longest directive whose target is `target` or one of
  // its module-path prefixes.
  Level level_for(std::string_view target) const;

 private:
  std::map<std::string, Level, std::less<>> m_directives;
  Level m_default = Level::err;
};

// Colour unless NO_COLOR is set to a non-empty value.
bool colour_from_environment();

// Installs the process-wide filter and colour choice; loggers made before
// and after follow it.
void install(Filter filter, bool colour);

// The logger of one target.
spdlog::logger& get(std::string_view target);

// Writes out whatever the log sink still holds.
void flush();

}  // namespace tallowfen::log
