#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "rillwork/server.h"
#include "tallowfen/json_lines.h"
#include "tallowfen/log.h"

namespace rillwork {
namespace json_rpc = tallowfen::json_rpc;

namespace {

constexpr std::string_view k_log_target = "rillwork";

Json text_result(std::string text, bool is_error) {
  Json result{{"content", Json::array({Json{{"text", std::move(text)}, {"type", "text"}}})}};
  if (is_error) result["isError"] = true;
  return result;
}

}  // namespace

McpServer::McpServer(std::string name, std::string version, std::vector<ToolDefinition> tools, ToolHandler handler)
    : m_name(std::move(name)), m_version(std::move(version)), m_handler(std::move(handler)) {
  m_tools.reserve(tools.size());
  for (auto& tool : tools) {
    m_tools.push_back(Json{{"description", std::move(tool.description)},
                           {"inputSchema", std::move(tool.input_schema)},
                           {"name", std::move(tool.name)}});
  }
}

Json McpServer::call_tool(Json id, const Json& params) {
  std::string tool;
  Json arguments = Json::object();
  if (params.is_object()) {
    if (auto it = params.find("name"); it != params.end() && it->is_string()) tool = it->get<std::string>();
    if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
  }
  const bool declared = std::any_of(m_tools.begin(), m_tools.end(), [&](const Json& d) {
    const auto it = d.find("name");
    return it != d.end() && it->is_string() && it->get_ref<const std::string&>() == tool;
  });
  if (!declared) return json_rpc::error_reply(std::move(id), k_invalid_params, fmt::format("unknown tool: {}", tool));

  auto outcome = m_handler(tool, std::move(arguments));
  if (!outcome) return json_rpc::result_reply(std::move(id), text_result(outcome.error(), true));
  Json& value = *outcome;
  std::string text = value.is_string() ? value.get<std::string>() : tallowfen::to_indented(value);
  return json_rpc::result_reply(std::move(id), text_result(std::move(text), false));
}

std::optional<Json> McpServer::handle(const Json& message) {
  Json id = nullptr;
  std::string method;
  Json params = Json::object();
  if (message.is_object()) {
    if (auto it = message.find("id"); it != message.end()) id = *it;
    if (auto it = message.find("method"); it != message.end() && it->is_string()) method = it->get<std::string>();
    if (auto it = message.find("params"); it != message.end()) params = *it;
  }

  if (method == "initialize") {
    return json_rpc::result_reply(std::move(id), Json{{"capabilities", Json{{"tools", Json::object()}}},
                                                      {"protocolVersion", k_protocol_version},
                                                      {"serverInfo", Json{{"name", m_name}, {"version", m_version}}}});
  }
  if (method == "tools/list") return json_rpc::result_reply(std::move(id), Json{{"tools", m_tools}});
  if (method == "tools/call") return call_tool(std::move(id), params);
  if (method == "notifications/initialized") return std::nullopt;
  return json_rpc::error_reply(std::move(id), k_method_not_found, fmt::format("method not found: {}", method));
}

Result<void> McpServer::run(tallowfen::ByteSource& input, platform::NativeHandle output) {
  auto& log = tallowfen::log::get(k_log_target);
  tallowfen::LineReader reader(input);
  TALLOWFEN_TRY(tallowfen::read_json_lines(
      reader,
      [&](const Json& message) {
        if (auto reply = handle(message)) {
          // A reply that cannot be written is lost; the loop goes on.
          (void)platform::write_all(output, tallowfen::to_line(*reply));
        }
      },
      [&](std::string_view, std::string_view error) { log.error("invalid JSON: {}", error); }));
  log.info("{} shutting down", m_name);
  return {};
}

Result<void> McpServer::run(platform::NativeHandle input, platform::NativeHandle output) {
  tallowfen::HandleSource source(input);
  return run(source, output);
}

Result<void> McpServer::run() { return run(platform::stdin_handle(), platform::stdout_handle()); }

}  // namespace rillwork
