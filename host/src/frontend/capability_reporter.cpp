#include "capability_reporter.h"

namespace tallowfen {

Json capabilities_ready(std::vector<Json> tools) {
  return Json{{"tools", Json(std::move(tools))}, {"type", "capabilitiesReady"}};
}

Json capabilities_changed(std::vector<Json> added, std::vector<Json> removed) {
  // Json(std::vector<Json>{}) is an empty array, never null.
  return Json{
      {"added", Json(std::move(added))}, {"removed", Json(std::move(removed))}, {"type", "capabilitiesChanged"}};
}

Json skill_load_failed(const SkillLoadFailure& failure) {
  Json message{{"reason", failure.reason}, {"skill", failure.skill}, {"type", "skillLoadFailed"}};
  if (!failure.missing.empty()) message["missing"] = failure.missing;
  if (failure.message) message["message"] = *failure.message;
  return message;
}

Json skill_status(const std::string& skill, const char* state) {
  return Json{{"skill", skill}, {"state", state}, {"type", "skillStatus"}};
}

Json skill_exited(const std::string& skill, std::optional<int> exit_code, std::string stderr_tail) {
  Json message = skill_status(skill, "exited");
  if (exit_code) message["exitCode"] = *exit_code;
  message["stderrTail"] = std::move(stderr_tail);
  return message;
}

Json tool_result(Json id, Json result) {
  return Json{{"id", std::move(id)}, {"result", std::move(result)}, {"type", "toolResult"}};
}

Json tool_list(Json id, std::vector<Json> tools) {
  return Json{{"id", std::move(id)}, {"tools", Json(std::move(tools))}, {"type", "toolResult"}};
}

Json reload_ok(Json id) { return Json{{"id", std::move(id)}, {"result", "ok"}, {"type", "toolResult"}}; }

Json tool_error(Json id, std::string error) {
  return Json{{"error", std::move(error)}, {"id", std::move(id)}, {"type", "toolError"}};
}

Json unknown_type_error(Json id, const std::string& type) {
  return Json{{"error", "unknown message type: " + type}, {"id", std::move(id)}, {"type", "error"}};
}

}  // namespace tallowfen
