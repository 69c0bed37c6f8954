#pragma once
// Builders of the messages that tell the front-end what the host can do. They
// are pure: they return one JSON object and neither write nor log.

#include <string>
#include <vector>

#include "tallowfen/json_text.h"

namespace tallowfen {

// A skill that was found but is not available, and why.
struct SkillLoadFailure {
  std::string skill;
  std::string reason;  // "missing_deps" or "start_failed"
  std::vector<std::string> missing;
};

inline constexpr const char* k_reason_missing_deps = "missing_deps";
inline constexpr const char* k_reason_start_failed = "start_failed";

Json capabilities_ready(std::vector<Json> tools);
Json capabilities_changed(std::vector<Json> added, std::vector<Json> removed);
Json skill_load_failed(const SkillLoadFailure& failure);

}  // namespace tallowfen
