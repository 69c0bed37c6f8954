// A trivial MCP server for the host benchmarks: "echo" returns its arguments
// as compact text, "blob" returns a text of the requested size.

#include "platform/os.h"
#include "rillwork/server.h"

int main() {
  platform::ignore_broken_pipe_signal();
  using rillwork::Json;
  std::vector<rillwork::ToolDefinition> tools{
      {"echo", "Returns its arguments", Json{{"type", "object"}}},
      {"blob", "Returns a text of the requested size", Json{{"type", "object"}}},
  };
  rillwork::McpServer server("bench-echo", "0.1.0", std::move(tools),
                             [](std::string name, Json args) -> tallowfen::Result<Json> {
                               if (name == "blob") return Json(std::string(args.value("bytes", 0), 'x'));
                               return Json(tallowfen::to_compact(args));
                             });
  return server.run().ok() ? 0 : 1;
}
