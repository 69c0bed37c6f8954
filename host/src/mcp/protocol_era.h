#pragma once
// Which MCP revision a skill server speaks, in concurrent mode. Two eras:
// the legacy one opens with the "initialize" handshake, in which the client
// asks for its latest revision and the server answers the one it will speak;
// the modern one (revision 2026-07-28) has no handshake: a client probes with
// "server/discover" and every request names the revision, the client's
// capabilities and the client's identity in its "_meta".
//
// What decides the era of a skill: its manifest's
// `metadata.tallowfen.protocol` (legacy, modern or auto) and what this host
// remembers of the skill's earlier starts in this run (see should_probe).
//
// Thread-safety: ProtocolMemory may be used from any thread; the rest are
// plain functions.

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tallowfen/json_text.h"
#include "tallowfen/result.h"

namespace tallowfen::protocol_era {

// What the host asks for in "initialize", and every legacy revision it
// accepts in the answer, newest first.
inline constexpr const char* k_legacy_latest = "2025-11-25";
inline constexpr std::array<std::string_view, 4> k_legacy_versions{"2025-11-25", "2025-06-18", "2025-03-26",
                                                                   "2024-11-05"};
// The modern revision the host speaks.
inline constexpr const char* k_modern_version = "2026-07-28";

// The "_meta" keys of every modern request.
inline constexpr const char* k_meta_protocol_version = "io.modelcontextprotocol/protocolVersion";
inline constexpr const char* k_meta_client_capabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr const char* k_meta_client_info = "io.modelcontextprotocol/clientInfo";
// Where a discover result names the server.
inline constexpr const char* k_meta_server_info = "io.modelcontextprotocol/serverInfo";
// A modern server's answer to a revision it does not speak.
inline constexpr int k_unsupported_version = -32022;

// The longest wait for an answer to "server/discover" before the host takes
// the server for a legacy one (bounded by the request time-out).
inline constexpr std::chrono::milliseconds k_discover_timeout{10'000};

// The manifest's `metadata.tallowfen.protocol`.
enum class Preference { unset, legacy, modern, automatic };

// The preference a manifest value names; an error for any other value.
Result<Preference> parse_preference(const std::optional<std::string>& value);

// Whether a start probes with "server/discover" first, from the manifest's
// preference and what the host remembers of this skill (true: it answered
// "server/discover"; false: it was probed and fell back to "initialize"):
//   legacy     never;
//   modern     always;
//   automatic  unless it is remembered as legacy (a first start probes);
//   unset      only when it is remembered as modern.
bool should_probe(Preference preference, std::optional<bool> answered_discover);

// The revision an "initialize" result names, when the host speaks it;
// otherwise an error that names what the server answered.
Result<std::string> accept_initialize(const Json& result);

// `params` with the three modern "_meta" keys added (other "_meta" members,
// such as a progress token, stay).
Json with_modern_meta(Json params);

// A modern result the host can use: one without "resultType" or with
// "complete"; any other kind is an error that names it.
Result<Json> complete_result(Result<Json> outcome);

// How long a list result may be kept, from its "ttlMs"; none when it has no
// usable one (the list is then kept until the server says it changed).
std::optional<std::chrono::milliseconds> time_to_live(const Json& result);

// What the answer to "server/discover" makes of a server.
struct Discovery {
  enum class Verdict {
    // It speaks k_modern_version.
    modern,
    // It is taken for a legacy server: the host starts it again and holds
    // the "initialize" handshake.
    fall_back,
    // It answered, but not so that the host can use it: the skill fails.
    refused,
  };
  Verdict verdict = Verdict::fall_back;
  // Why it falls back or is refused.
  std::string reason;
  // With `modern`: the capabilities it announced, and its name for the log.
  Json capabilities = Json::object();
  std::string server_name;
};

// Judges the outcome of "server/discover": a result, a server's error reply
// (as McpClient words it), a time-out or a dropped server.
Discovery judge_discovery(const Result<Json>& outcome);

// The JSON-RPC error object of a failure that is a server's error reply, as
// McpClient words it ("MCP error: {...}").
std::optional<Json> rpc_error_of(std::string_view failure);

// What the host remembers, for this run, of each skill (by name) it probed:
// whether it answered "server/discover". Reloads of a skill consult it.
class ProtocolMemory {
 public:
  std::optional<bool> recall(const std::string& skill) const;
  void remember(const std::string& skill, bool answered_discover);

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, bool> m_verdicts;
};

}  // namespace tallowfen::protocol_era
