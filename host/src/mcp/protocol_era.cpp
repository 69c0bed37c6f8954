#include "protocol_era.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mcp_client.h"
#include "tallowfen/utf8.h"

namespace tallowfen::protocol_era {
namespace {

constexpr std::string_view k_rpc_error_prefix = "MCP error: ";
// How much of a server's unusable answer a failure quotes.
constexpr std::size_t k_quoted_answer = 200;

std::string quoted(const Json& value) {
  std::string text = to_compact(value);
  if (text.size() > k_quoted_answer) {
    text.resize(k_quoted_answer);
    text += "...";
  }
  return text;
}

bool speaks_legacy(std::string_view version) {
  return std::find(k_legacy_versions.begin(), k_legacy_versions.end(), version) != k_legacy_versions.end();
}

std::string legacy_list() { return fmt::format("{}", fmt::join(k_legacy_versions, ", ")); }

// The strings of `versions`, when it is an array of strings.
std::optional<std::vector<std::string>> version_list(const Json& versions) {
  if (!versions.is_array()) return std::nullopt;
  std::vector<std::string> list;
  for (const auto& version : versions) {
    if (!version.is_string()) return std::nullopt;
    list.push_back(version.get<std::string>());
  }
  return list;
}

// A server that names the revisions it supports: modern when k_modern_version
// is among them, a fall-back when a legacy one the host speaks is, refused
// otherwise.
Discovery judge_versions(const std::vector<std::string>& supported, const char* where) {
  Discovery discovery;
  if (std::find(supported.begin(), supported.end(), k_modern_version) != supported.end()) {
    discovery.verdict = Discovery::Verdict::modern;
    return discovery;
  }
  const std::string named = fmt::format("[{}]", fmt::join(supported, ", "));
  if (std::any_of(supported.begin(), supported.end(), [](const std::string& v) { return speaks_legacy(v); })) {
    discovery.verdict = Discovery::Verdict::fall_back;
    discovery.reason = fmt::format("{} names the protocol versions {}, without {}: the handshake it is", where, named,
                                   k_modern_version);
    return discovery;
  }
  discovery.verdict = Discovery::Verdict::refused;
  discovery.reason = fmt::format("{} names the protocol versions {}, none of which the host speaks ({} or {})", where,
                                 named, k_modern_version, legacy_list());
  return discovery;
}

}  // namespace

Result<Preference> parse_preference(const std::optional<std::string>& value) {
  if (!value) return Preference::unset;
  if (*value == "legacy") return Preference::legacy;
  if (*value == "modern") return Preference::modern;
  if (*value == "auto") return Preference::automatic;
  return make_error(
      fmt::format("metadata.tallowfen.protocol is {}; it must be legacy, modern or auto", debug_quote(*value)));
}

bool should_probe(Preference preference, std::optional<bool> answered_discover) {
  switch (preference) {
    case Preference::legacy:
      return false;
    case Preference::modern:
      return true;
    case Preference::automatic:
      return answered_discover.value_or(true);
    case Preference::unset:
      break;
  }
  return answered_discover.value_or(false);
}

Result<std::string> accept_initialize(const Json& result) {
  const Json* version = nullptr;
  if (result.is_object()) {
    if (const auto it = result.find("protocolVersion"); it != result.end()) version = &*it;
  }
  if (version == nullptr) {
    return make_error(fmt::format(
        "the skill server's answer to initialize names no protocol version (the host speaks {})", legacy_list()));
  }
  if (version->is_string() && speaks_legacy(version->get_ref<const std::string&>())) {
    return version->get<std::string>();
  }
  return make_error(
      fmt::format("the skill server answered initialize with protocol version {}, which the host does "
                  "not speak (it speaks {})",
                  to_compact(*version), legacy_list()));
}

Json with_modern_meta(Json params) {
  if (!params.is_object()) params = Json::object();
  Json& meta = params["_meta"];
  if (!meta.is_object()) meta = Json::object();
  meta[k_meta_protocol_version] = k_modern_version;
  meta[k_meta_client_capabilities] = Json::object();
  meta[k_meta_client_info] = Json{{"name", k_client_name}, {"version", k_client_version}};
  return params;
}

Result<Json> complete_result(Result<Json> outcome) {
  if (!outcome || !outcome->is_object()) return outcome;
  const auto kind = outcome->find("resultType");
  if (kind == outcome->end() || *kind == "complete") return outcome;
  return make_error(
      fmt::format("the skill server answered with a result of type {}, which the host does not take", quoted(*kind)));
}

std::optional<std::chrono::milliseconds> time_to_live(const Json& result) {
  if (!result.is_object()) return std::nullopt;
  const auto ttl = result.find("ttlMs");
  if (ttl == result.end() || !ttl->is_number_integer() || ttl->get<std::int64_t>() < 0) return std::nullopt;
  return std::chrono::milliseconds(ttl->get<std::int64_t>());
}

std::optional<Json> rpc_error_of(std::string_view failure) {
  if (!failure.starts_with(k_rpc_error_prefix)) return std::nullopt;
  failure.remove_prefix(k_rpc_error_prefix.size());
  Json error = Json::parse(failure, nullptr, false);
  if (error.is_discarded()) return std::nullopt;
  return error;
}

Discovery judge_discovery(const Result<Json>& outcome) {
  if (!outcome) {
    const auto error = rpc_error_of(outcome.error());
    // A modern server that does not speak the revision asked for says which
    // it does; any other error, a time-out or an exit marks a legacy server.
    if (error && error->is_object() && error->value("code", Json()) == Json(k_unsupported_version)) {
      const Json data = error->value("data", Json::object());
      const auto supported = version_list(data.is_object() ? data.value("supported", Json()) : Json());
      if (supported) return judge_versions(*supported, "its refusal of server/discover");
      Discovery refused;
      refused.verdict = Discovery::Verdict::refused;
      refused.reason = fmt::format(
          "it refused server/discover as an unsupported version without naming the "
          "versions it supports: {}",
          quoted(*error));
      return refused;
    }
    Discovery legacy;
    legacy.reason = outcome.error();
    return legacy;
  }
  const Json& result = *outcome;
  const auto supported = result.is_object() ? version_list(result.value("supportedVersions", Json())) : std::nullopt;
  if (!supported) {
    Discovery refused;
    refused.verdict = Discovery::Verdict::refused;
    refused.reason = fmt::format("it answered server/discover with {}, which is not a discover result", quoted(result));
    return refused;
  }
  Discovery discovery = judge_versions(*supported, "its answer to server/discover");
  if (discovery.verdict != Discovery::Verdict::modern) return discovery;
  if (const auto capabilities = result.find("capabilities");
      capabilities != result.end() && capabilities->is_object()) {
    discovery.capabilities = *capabilities;
  }
  if (const auto meta = result.find("_meta"); meta != result.end() && meta->is_object()) {
    const Json info = meta->value(k_meta_server_info, Json());
    if (info.is_object() && info.contains("name") && info["name"].is_string()) discovery.server_name = info["name"];
  }
  return discovery;
}

std::optional<bool> ProtocolMemory::recall(const std::string& skill) const {
  std::lock_guard lock(m_mutex);
  const auto it = m_verdicts.find(skill);
  if (it == m_verdicts.end()) return std::nullopt;
  return it->second;
}

void ProtocolMemory::remember(const std::string& skill, bool answered_discover) {
  std::lock_guard lock(m_mutex);
  m_verdicts[skill] = answered_discover;
}

}  // namespace tallowfen::protocol_era
