#include "tallowfen/json_rpc.h"

#include <utility>

namespace tallowfen::json_rpc {
namespace {

constexpr const char* k_version = "2.0";

}  // namespace

Json request(Json id, std::string_view method, Json params) {
  return Json{{"id", std::move(id)}, {"jsonrpc", k_version}, {"method", method}, {"params", std::move(params)}};
}

std::string request_line(std::uint64_t id, std::string_view method, const Json& params) {
  std::string line = "{\"id\":";
  line += std::to_string(id);
  line += ",\"jsonrpc\":\"";
  line += k_version;
  line += "\",\"method\":";
  append_string_value(line, method);
  line += ",\"params\":";
  append_compact(line, params);
  line += "}\n";
  return line;
}

Json notification(std::string_view method, Json params) {
  return Json{{"jsonrpc", k_version}, {"method", method}, {"params", std::move(params)}};
}

Json result_reply(Json id, Json result) {
  return Json{{"id", std::move(id)}, {"jsonrpc", k_version}, {"result", std::move(result)}};
}

Json error_reply(Json id, int code, std::string message) {
  return Json{
      {"error", Json{{"code", code}, {"message", std::move(message)}}}, {"id", std::move(id)}, {"jsonrpc", k_version}};
}

}  // namespace tallowfen::json_rpc
