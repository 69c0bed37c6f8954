#pragma once
// The tools of the template skill: their declarations (name, description,
// input schema) and the one handler rillwork calls for every tool call.

#include <string>
#include <vector>

#include "rillwork/server.h"

namespace skill_template {

// The declarations, in the order "tools/list" reports them.
std::vector<rillwork::ToolDefinition> tool_definitions();

// Runs the tool `name` on `arguments`. A value is the tool's result (a
// string is sent as it is, anything else as indented JSON); an error becomes
// a result with "isError": true and the message as its text.
tallowfen::Result<tallowfen::Json> handle_tool_call(const std::string& name, const tallowfen::Json& arguments);

}  // namespace skill_template
