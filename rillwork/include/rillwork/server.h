#pragma once
// rillwork: a small framework for MCP skill servers on standard input and
// output. A server supplies its name, version, tool definitions and one
// handler; the framework answers "initialize" and "tools/list", checks tool
// names, calls the handler and writes the replies, one request at a time.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/os.h"
#include "tallowfen/byte_source.h"
#include "tallowfen/json_rpc.h"
#include "tallowfen/json_text.h"
#include "tallowfen/result.h"

namespace rillwork {

using tallowfen::Json;
using tallowfen::Result;

inline constexpr const char* k_protocol_version = tallowfen::json_rpc::k_protocol_version;
inline constexpr int k_method_not_found = tallowfen::json_rpc::k_method_not_found;
inline constexpr int k_invalid_params = tallowfen::json_rpc::k_invalid_params;

struct ToolDefinition {
  std::string name;
  std::string description;
  Json input_schema;
};

// Takes the tool name and the call's arguments; yields a value (a string is
// sent as it is, anything else in its indented rendering) or an error whose
// message becomes an "isError" tool result.
using ToolHandler = std::function<Result<Json>(std::string name, Json arguments)>;

class McpServer {
 public:
  McpServer(std::string name, std::string version, std::vector<ToolDefinition> tools, ToolHandler handler);

  // The reply to one parsed input message, or none ("notifications/initialized").
  std::optional<Json> handle(const Json& message);

  // Serves `input` and `output` until the input ends (success) or cannot be
  // read (its error). Write failures lose that reply and nothing more.
  Result<void> run(tallowfen::ByteSource& input, platform::NativeHandle output);
  Result<void> run(platform::NativeHandle input, platform::NativeHandle output);
  Result<void> run();

  const std::string& name() const { return m_name; }
  const std::vector<Json>& tool_descriptors() const { return m_tools; }

 private:
  Json call_tool(Json id, const Json& params);

  std::string m_name;
  std::string m_version;
  std::vector<Json> m_tools;
  ToolHandler m_handler;
};

}  // namespace rillwork
