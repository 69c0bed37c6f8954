#pragma once
// The tools of the tool-kit skill, each with a handler of its own.

#include <vector>

#include "rillwork/server.h"

namespace tool_kit {

// The tools, in the order "tools/list" reports them.
std::vector<rillwork::Tool> tools();

}  // namespace tool_kit
