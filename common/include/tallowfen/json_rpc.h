#pragma once
// The JSON-RPC 2.0 messages of the MCP subset both programs speak, built in
// one place: requests, notifications, result and error replies, and the
// protocol revision. Members come out sorted by key, as every written object.

#include <cstdint>
#include <string>
#include <string_view>

#include "tallowfen/json_text.h"

namespace tallowfen::json_rpc {

// The MCP revision both sides announce in "initialize".
inline constexpr const char* k_protocol_version = "2024-11-05";

// Error codes the framework answers with.
inline constexpr int k_method_not_found = -32601;
inline constexpr int k_invalid_params = -32602;

// {"id","jsonrpc","method","params"}.
Json request(Json id, std::string_view method, Json params);
// The same request as one line, byte for byte what to_line writes of it,
// without building the message first.
std::string request_line(std::uint64_t id, std::string_view method, const Json& params);
// {"jsonrpc","method","params"}: no id, so no reply.
Json notification(std::string_view method, Json params);
// {"id","jsonrpc","result"}.
Json result_reply(Json id, Json result);
// {"error":{"code","message"},"id","jsonrpc"}.
Json error_reply(Json id, int code, std::string message);

}  // namespace tallowfen::json_rpc
