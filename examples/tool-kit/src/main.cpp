// tool-kit: a skill server whose tools each have a handler of their own,
// serving MCP on standard input and output until its input ends.
#include <fmt/format.h>

#include "platform/os.h"
#include "rillwork/server.h"
#include "tallowfen/log.h"
#include "tallowfen/program_end.h"
#include "tools.h"

int main() {
  platform::prepare_process();
  // The framework's errors (a line that is not JSON, a handler that threw)
  // on standard error.
  tallowfen::log::install(tallowfen::log::Filter::parse("rillwork=error"), tallowfen::log::colour_from_environment());

  // A bad tool definition stops the server here, with the reason.
  auto server = rillwork::McpServer::create("tool-kit", "0.1.0", tool_kit::tools());
  if (!server) {
    (void)platform::write_all(platform::stderr_handle(), fmt::format("Error: {}\n", server.error()));
    tallowfen::end_program(1);
  }
  const auto outcome = server->run();
  if (!outcome) {
    (void)platform::write_all(platform::stderr_handle(), fmt::format("Error: {}\n", outcome.error()));
    tallowfen::end_program(1);
  }
  tallowfen::end_program(0);
}
