#include "capability_reporter.h"

namespace tallowfen {

Json capabilities_ready(std::vector<Json> tools) {
  return Json{{"tools", Json(std::move(tools))}, {"type", "capabilitiesReady"}};
}

Json capabilities_changed(std::vector<Json> added, std::vector<Json> removed) {
  // Json(std::vector<Json>{}) is an empty array, never null.
  return Json{{"added", Json(std::move(added))}, {"removed", Json(std::move(removed))}, {"type", "capabilitiesChanged"}};
}

Json skill_load_failed(const SkillLoadFailure& failure) {
  Json message{{"reason", failure.reason}, {"skill", failure.skill}, {"type", "skillLoadFailed"}};
  if (!failure.missing.empty()) message["missing"] = failure.missing;
  return message;
}

}  // namespace tallowfen
