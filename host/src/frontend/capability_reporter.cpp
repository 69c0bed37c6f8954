#include "capability_reporter.h"

#include "mcp_client.h"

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

Json whole_tool_result(Json id, Json mcp_result) {
  Json message{{"id", std::move(id)}, {"type", "toolResult"}};
  if (mcp_result.is_object()) {
    if (const auto it = mcp_result.find("isError"); it != mcp_result.end() && it->is_boolean() && it->get<bool>()) {
      message["isError"] = true;
    }
    const auto content = mcp_result.find("content");
    // Without a content array the whole result is the "result", and keeps
    // its members.
    const bool whole = content == mcp_result.end() || !content->is_array();
    // Copied before the text is taken out of it.
    if (!whole) message["content"] = *content;
    if (const auto it = mcp_result.find("structuredContent"); it != mcp_result.end()) {
      message["structuredContent"] = whole ? *it : std::move(*it);
    }
  }
  message["result"] = reduce_tool_result(std::move(mcp_result));
  return message;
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
