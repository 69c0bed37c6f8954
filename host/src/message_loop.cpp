#include "message_loop.h"

#include <string>
#include <unordered_set>

#include "capability_reporter.h"
#include "tallowfen/json_lines.h"
#include "tallowfen/log.h"

namespace tallowfen {
namespace {

constexpr std::string_view k_log_target = "tallowfen_skill_host";

spdlog::logger& logger() { return log::get(k_log_target); }

std::string string_member(const Json& message, const char* key) {
  if (!message.is_object()) return {};
  const auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json handle_tool_call(SkillRegistry& registry, const Json& message, Json id) {
  const std::string tool = string_member(message, "tool");
  Json args = Json::object();
  if (auto it = message.find("args"); it != message.end()) args = *it;

  auto owner = registry.find_tool_owner(tool);
  Result<Json> result =
      owner ? (*owner)->call_tool(tool, std::move(args)) : Result<Json>(std::move(owner).take_error());
  if (!result) {
    logger().error("tool call failed: tool={}, error={}", tool, result.error());
    return tool_error(std::move(id), result.error());
  }
  return tool_result(std::move(id), std::move(*result));
}

std::vector<Json> handle_reload(SkillRegistry& registry, const Json& message, Json id) {
  const std::string skill = string_member(message, "skill");
  logger().info("reloading skill: {}", skill);
  const std::vector<Json> before = registry.all_tools();
  auto reloaded = registry.reload_skill(skill);

  std::vector<Json> out;
  if (!reloaded) {
    out.push_back(tool_error(std::move(id), reloaded.error()));
    for (const auto& failure : registry.failures()) {
      if (failure.skill == skill) out.push_back(skill_load_failed(failure));
    }
    return out;
  }
  out.push_back(reload_ok(std::move(id)));
  // Descriptors are compared as they are written: the library's equality
  // holds 1 and 1.0 (or 0 and -0.0) equal, but the front-end sees them differ.
  std::unordered_set<std::string> before_texts;
  for (const auto& tool : before) before_texts.insert(to_compact(tool));
  std::vector<Json> added;
  for (auto& tool : registry.all_tools()) {
    if (!before_texts.contains(to_compact(tool))) added.push_back(std::move(tool));
  }
  if (!added.empty()) out.push_back(capabilities_changed(std::move(added), {}));
  return out;
}

}  // namespace

void write_message(platform::NativeHandle output, const Json& message) {
  if (auto written = platform::write_all(output, to_line(message)); !written) {
    logger().error("failed to write to stdout: {}", written.error());
  }
}

std::vector<Json> handle_message(SkillRegistry& registry, const Json& message) {
  Json id = nullptr;
  if (message.is_object()) {
    if (auto it = message.find("id"); it != message.end()) id = *it;
  }
  const std::string type = string_member(message, "type");
  // Replies are moved into the list: a braced list would copy them, a long
  // tool result included.
  std::vector<Json> out;
  if (type == "toolCall") {
    out.push_back(handle_tool_call(registry, message, std::move(id)));
  } else if (type == "listTools") {
    out.push_back(tool_list(std::move(id), registry.all_tools()));
  } else if (type == "reloadSkill") {
    out = handle_reload(registry, message, std::move(id));
  } else {
    logger().warn("unknown message type from Qt: {}", type);
    out.push_back(unknown_type_error(std::move(id), type));
  }
  return out;
}

Result<void> run_message_loop(SkillRegistry& registry, ByteSource& input, platform::NativeHandle output) {
  LineReader reader(input);
  TALLOWFEN_TRY(read_json_lines(
      reader,
      [&](const Json& message) {
        for (const auto& reply : handle_message(registry, message)) write_message(output, reply);
      },
      [](std::string_view text, std::string_view error) {
        logger().warn("invalid JSON from Qt: {} \u2014 {}", text, error);
      }));
  logger().info("tallowfen-skill-host stdin closed, exiting");
  return {};
}

Result<void> run_message_loop(SkillRegistry& registry, platform::NativeHandle input, platform::NativeHandle output) {
  HandleSource source(input);
  return run_message_loop(registry, source, output);
}

}  // namespace tallowfen
