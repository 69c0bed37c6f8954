// skill-template: a skill server with two tools, serving MCP on standard
// input and output until its input ends. Diagnostics go to standard error
// only: standard output carries nothing but replies.
#include <fmt/format.h>

#include "platform/os.h"
#include "rillwork/server.h"
#include "tallowfen/log.h"
#include "tallowfen/program_end.h"
#include "tools.h"

int main() {
  // Writes to a closed pipe become errors, and the standard streams carry
  // bytes unchanged (no CR LF on Windows).
  platform::prepare_process();
  // Errors of the framework (an input line that is not JSON) on standard error.
  tallowfen::log::install(tallowfen::log::Filter::parse("rillwork=error"), tallowfen::log::colour_from_environment());

  rillwork::McpServer server(
      "skill-template", "0.1.0", skill_template::tool_definitions(),
      [](std::string name, tallowfen::Json arguments) { return skill_template::handle_tool_call(name, arguments); });
  const auto outcome = server.run();
  if (!outcome) {
    (void)platform::write_all(platform::stderr_handle(), fmt::format("Error: {}\n", outcome.error()));
    tallowfen::end_program(1);
  }
  tallowfen::end_program(0);
}
