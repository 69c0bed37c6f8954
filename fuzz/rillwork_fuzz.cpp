// The rillwork request loop on arbitrary input, its replies read from a real
// pipe. Property: one reply per request, in order: every non-blank line that
// is JSON gets exactly one reply carrying its id (null without one), except
// the "notifications/initialized" and "notifications/cancelled" notifications,
// which get none, and a request that a later cancel names, which may go
// without one (the loop reads ahead, so whether the cancel comes before its
// reply is a race); each reply is a compact line with "jsonrpc" "2.0" and
// exactly one of "result" and "error"; reading stops at the first line that
// is not UTF-8, with an error.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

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
  // Per expected reply: whether a later cancel names its request.
  std::vector<bool> may_drop;
  for (const auto& message : expected.messages) {
    if (message.is_object()) {
      const auto method = message.find("method");
      if (method != message.end() && *method == "notifications/cancelled") {
        const auto params = message.find("params");
        if (params == message.end() || !params->is_object()) continue;
        const auto named = params->find("requestId");
        if (named == params->end() || !(named->is_string() || named->is_number())) continue;
        for (std::size_t i = 0; i < expected_ids.size(); ++i) may_drop[i] = may_drop[i] || expected_ids[i] == *named;
        continue;
      }
      if (method != message.end() && *method == "notifications/initialized") continue;
    }
    expected_ids.push_back(fuzz::id_of(message));
    may_drop.push_back(false);
  }
  const auto loop = [](tallowfen::ByteSource& source, platform::NativeHandle output) {
    return server().run(source, output);
  };

  std::vector<Json> replies;
  if (std::find(may_drop.begin(), may_drop.end(), true) == may_drop.end()) {
    replies = fuzz::run_loop_and_check(input, expected, expected_ids, loop);
  } else {
    tallowfen::StringSource source{std::string(input)};
    fuzz::OutputPeer peer;
    const auto outcome = loop(source, peer.output());
    bool complete = false;
    const auto lines = peer.finish(complete);
    FUZZ_CHECK(outcome.ok() != expected.stops_with_error, "the loop's outcome does not match the input's UTF-8");
    FUZZ_CHECK(complete, "output that does not end with a line feed");
    std::size_t at = 0;
    for (const auto& line : lines) {
      auto reply = tallowfen::parse_json(line);
      FUZZ_CHECK(reply.ok() && reply->is_object() && reply->contains("id"), "a reply that is not a JSON object");
      // Requests a cancel named may have been skipped; no other.
      while (at < expected_ids.size() && (*reply)["id"] != expected_ids[at]) {
        FUZZ_CHECK(may_drop[at], "a request that no cancel names got no reply, or replies out of order");
        ++at;
      }
      FUZZ_CHECK(at < expected_ids.size(), "a reply out of order or with another id");
      ++at;
      replies.push_back(std::move(*reply));
    }
    for (; at < expected_ids.size(); ++at) FUZZ_CHECK(may_drop[at], "a request that no cancel names got no reply");
  }
  for (const auto& reply : replies) {
    FUZZ_CHECK(reply.value("jsonrpc", Json()) == "2.0", "a reply without \"jsonrpc\" \"2.0\"");
    FUZZ_CHECK(reply.contains("result") != reply.contains("error"), "a reply without exactly one outcome");
  }
  return 0;
}
