// The rillwork request loop on arbitrary input, its replies read from a real
// pipe. Property: one reply per request, in order: every non-blank line that
// is JSON gets exactly one reply carrying its id (null without one), except
// the "notifications/initialized" notification, which gets none; each reply is
// a compact line with "jsonrpc" "2.0" and exactly one of "result" and "error";
// reading stops at the first line that is not UTF-8, with an error.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "pipe_peer.h"
#include "rillwork/server.h"
#include "tallowfen/byte_source.h"

using tallowfen::Json;

namespace {

rillwork::McpServer& server() {
  static rillwork::McpServer instance(
      "fuzz", "1", {rillwork::ToolDefinition{"echo", "echoes its arguments", Json{{"type", "object"}}}},
      [](std::string, Json arguments) -> tallowfen::Result<Json> {
        if (arguments.is_string() && arguments.get<std::string>() == "fail") return tallowfen::make_error("failed");
        return arguments;
      });
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool silenced = (fuzz::silence_logs(), true);
  (void)silenced;
  const auto input = fuzz::as_text(data, size);

  const auto expected = fuzz::expected_input(input);
  std::vector<Json> expected_ids;
  for (const auto& message : expected.messages) {
    if (message.is_object()) {
      const auto method = message.find("method");
      if (method != message.end() && *method == "notifications/initialized") continue;
    }
    expected_ids.push_back(fuzz::id_of(message));
  }

  const auto replies = fuzz::run_loop_and_check(
      input, expected, expected_ids,
      [](tallowfen::ByteSource& source, platform::NativeHandle output) { return server().run(source, output); });
  for (const auto& reply : replies) {
    FUZZ_CHECK(reply.value("jsonrpc", Json()) == "2.0", "a reply without \"jsonrpc\" \"2.0\"");
    FUZZ_CHECK(reply.contains("result") != reply.contains("error"), "a reply without exactly one outcome");
  }
  return 0;
}
