#pragma once
// Builders of every message the host sends to the front-end: the capability
// messages that tell it what the host can do, and the replies to its
// requests. They are pure: they return one JSON object and neither write nor
// log.

#include <optional>
#include <string>
#include <vector>

#include "tallowfen/json_text.h"

namespace tallowfen {

// A skill that was found but is not available, and why.
struct SkillLoadFailure {
  std::string skill;
  std::string reason;  // "missing_deps", "start_failed" or "invalid_manifest"
  std::vector<std::string> missing;
  // Concurrent mode only: the reason's text.
  std::optional<std::string> message = std::nullopt;
};

inline constexpr const char* k_reason_missing_deps = "missing_deps";
inline constexpr const char* k_reason_start_failed = "start_failed";
// Concurrent mode only: a folder whose manifest cannot be used.
inline constexpr const char* k_reason_invalid_manifest = "invalid_manifest";

Json capabilities_ready(std::vector<Json> tools);
Json capabilities_changed(std::vector<Json> added, std::vector<Json> removed);
Json skill_load_failed(const SkillLoadFailure& failure);
// Concurrent mode: "skillStatus", a step in the life of a skill's server
// ("exited", "restarting", "ready", "failed"); an exit carries its status,
// when known, and the end of the server's standard error.
Json skill_status(const std::string& skill, const char* state);
Json skill_exited(const std::string& skill, std::optional<int> exit_code, std::string stderr_tail);

// "toolResult" of a tool call: `result` is the tool's text or whole result.
Json tool_result(Json id, Json result);
// Concurrent mode: "toolResult" of a tool call with the whole MCP result:
// "result" as tool_result has it, and beside it the server's "content"
// array as sent, "isError" when it is true and "structuredContent" when
// sent, whatever their items are.
Json whole_tool_result(Json id, Json mcp_result);
// "toolResult" of "listTools".
Json tool_list(Json id, std::vector<Json> tools);
// "toolResult" of a successful "reloadSkill".
Json reload_ok(Json id);
// "toolError" of a failed tool call or reload.
Json tool_error(Json id, std::string error);
// "error": the request's type is none the host handles (empty when it had
// none, or not a string).
Json unknown_type_error(Json id, const std::string& type);

}  // namespace tallowfen
