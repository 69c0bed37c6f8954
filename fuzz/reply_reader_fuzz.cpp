// The MCP client's reply reader on arbitrary server output, over real pipes
// with an in-process server. The input is split at NUL bytes into pieces of
// noise; for its k-th request the server writes the k-th piece, a line
// feed, then the genuine reply for id k. Property: a reply reaches only the
// request with its id, never another: what request k gets is its genuine
// reply or the outcome of a noise line whose id is k; it never waits out its
// time-out; and once the reader has ended, a request fails with
// "MCP responder dropped". A noise line that carries "method" is the
// server's own request or notification and never a reply; the client
// answers such requests, and the in-process server passes over those
// answers. A small line limit lets noise reach the limit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_check.h"
#include "mcp_client.h"
#include "platform/pipe_io.h"
#include "platform/process.h"
#include "tallowfen/line_reader.h"
#include "tallowfen/utf8.h"

using tallowfen::Json;

namespace {

constexpr std::size_t k_max_requests = 8;
constexpr std::size_t k_line_limit = 200;

std::vector<std::string> split_at_nul(std::string_view input) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  for (;;) {
    const auto nul = input.find('\0', at);
    pieces.emplace_back(input.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
    if (nul == std::string_view::npos || pieces.size() == k_max_requests) break;
    at = nul + 1;
  }
  return pieces;
}

// The id a line of server output carries as the reader reads it, if any.
std::optional<std::uint64_t> id_of(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// What a request may legitimately end with when `message` reaches it.
tallowfen::Result<Json> outcome_of(const Json& message) {
  if (auto e = message.find("error"); e != message.end()) {
    return tallowfen::make_error("MCP error: " + tallowfen::to_compact(*e));
  }
  if (auto r = message.find("result"); r != message.end()) return *r;
  return Json(nullptr);
}

bool same(const tallowfen::Result<Json>& a, const tallowfen::Result<Json>& b) {
  if (a.ok() != b.ok()) return false;
  return a.ok() ? *a == *b : a.error() == b.error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool silenced = (fuzz::silence_logs(), platform::ignore_broken_pipe_signal(), true);
  (void)silenced;
  const auto pieces = split_at_nul(fuzz::as_text(data, size));

  // What each request may end with: its genuine reply, or what a noise line
  // with its id carries. A noise line may be written in any piece.
  std::vector<std::vector<tallowfen::Result<Json>>> allowed(pieces.size() + 1);
  bool may_end = false;
  for (std::size_t k = 1; k <= pieces.size(); ++k) allowed[k].push_back(Json{{"genuine", k}});
  for (const auto& piece : pieces) {
    std::size_t at = 0;
    while (at <= piece.size()) {
      const auto nl = piece.find('\n', at);
      std::string line = piece.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? piece.size() + 1 : nl + 1;
      if (!tallowfen::is_valid_utf8(line)) may_end = true;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!tallowfen::is_valid_utf8(line)) continue;
      const auto message = tallowfen::parse_json(tallowfen::trim_unicode_whitespace(line));
      if (!message || (message->is_object() && message->contains("method"))) continue;
      if (const auto id = id_of(*message); id && *id >= 1 && *id <= pieces.size()) {
        allowed[*id].push_back(outcome_of(*message));
      }
    }
  }

  auto to_server = platform::make_pipe();
  auto from_server = platform::make_pipe();
  FUZZ_CHECK(to_server.ok() && from_server.ok(), "no pipe");

  std::thread server([&pieces, input = std::move(to_server->read), output = std::move(from_server->write)]() {
    tallowfen::LineReader reader(input.get());
    for (;;) {
      auto line = reader.next_line();
      if (!line || !*line) break;
      const auto request = tallowfen::parse_json(**line);
      // The client's own requests only, not its answers to the server's.
      if (!request || !request->contains("method") || !(*request)["id"].is_number_unsigned()) continue;
      const auto k = (*request)["id"].get<std::uint64_t>();
      if (k < 1 || k > pieces.size()) continue;
      std::string bytes = pieces[k - 1] + "\n";
      bytes += tallowfen::to_line(Json{{"id", k}, {"jsonrpc", "2.0"}, {"result", Json{{"genuine", k}}}});
      if (!platform::write_all(output.get(), bytes)) break;
    }
  });

  {
    tallowfen::McpClient client("fuzz", {}, std::chrono::seconds(10), k_line_limit);
    FUZZ_CHECK(
        client.connect(platform::Child::from_pipes(std::move(to_server->write), std::move(from_server->read))).ok(),
        "cannot connect");
    bool ended = false;
    for (std::size_t k = 1; k <= pieces.size(); ++k) {
      const auto got = client.request("tools/call", Json::object());
      if (!got && got.error() == "MCP responder dropped") {
        FUZZ_CHECK(may_end, "the reader ended on output that was all UTF-8");
        ended = true;
        continue;
      }
      FUZZ_CHECK(!ended, "a request answered after the reader had ended");
      FUZZ_CHECK(got.ok() || !got.error().starts_with("MCP request timed out"), "a request waited out its time-out");
      bool matched = false;
      for (const auto& candidate : allowed[k]) matched = matched || same(got, candidate);
      FUZZ_CHECK(matched, "a request got a reply that was not for its id");
    }
  }  // Releasing the client ends the server's input, so the server ends.
  server.join();
  return 0;
}
