// The log filter directives on arbitrary text, and a target from the same
// input. Properties: the directive the host always adds governs its own
// target and every target below it that no longer directive names; a
// directive added for a target governs exactly that target afterwards; and
// the level for a target is one of the five levels or off.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "tallowfen/log.h"

using tallowfen::log::Filter;
using tallowfen::log::Level;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input is "directives NUL target"; without a NUL the target is empty.
  const auto text = fuzz::as_text(data, size);
  const auto nul = text.find('\0');
  const auto directives = text.substr(0, nul);
  const auto target = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);

  Filter filter = Filter::parse(directives);
  const Level before = filter.level_for(target);
  FUZZ_CHECK(before >= Level::trace && before <= Level::off, "a level outside the known ones");

  // The host's own directive, as it installs it.
  filter.add("tallowfen_skill_host", Level::info);
  FUZZ_CHECK(filter.level_for("tallowfen_skill_host") == Level::info, "the fixed directive does not govern its target");
  // Without a longer directive, a target below it follows it too.
  if (directives.find("tallowfen_skill_host::") == std::string_view::npos) {
    FUZZ_CHECK(filter.level_for("tallowfen_skill_host::mcp_client") == Level::info,
               "a target below the fixed directive does not follow it");
  }
  // A target that does not start with the host's name is not affected.
  if (!target.starts_with("tallowfen_skill_host")) {
    FUZZ_CHECK(filter.level_for(target) == before, "adding the host's directive changed an unrelated target");
  }

  const std::string own(target);
  filter.add(own, Level::warn);
  FUZZ_CHECK(filter.level_for(own) == Level::warn, "an added directive does not govern its own target");
  return 0;
}
