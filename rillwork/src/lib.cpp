#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "rillwork/server.h"
#include "tallowfen/json_lines.h"
#include "tallowfen/log.h"

namespace rillwork {
namespace json_rpc = tallowfen::json_rpc;

namespace {

constexpr std::string_view k_log_target = "rillwork";

// Requests read ahead and not yet taken, when more than one is served at
// once; at the bound the reading stops until one is taken.
constexpr std::size_t k_pending_limit = 1024;

// The longest tool name MCP clients accept.
constexpr std::size_t k_max_tool_name = 128;

bool tool_name_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

// The rules of check_tool_definitions over the descriptors made of the
// definitions ("name", "inputSchema").
Result<void> check_descriptors(const std::vector<Json>& descriptors) {
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    const Json& descriptor = descriptors[i];
    const std::string& name = descriptor.at("name").get_ref<const std::string&>();
    const auto bad = [&](std::string_view rule) {
      return tallowfen::make_error(fmt::format("tool definition {} (\"{}\"): {}", i + 1, name, rule));
    };
    if (name.empty() || name.size() > k_max_tool_name) return bad("a tool name must have 1 to 128 characters");
    if (!std::all_of(name.begin(), name.end(), tool_name_character)) {
      return bad("a tool name may hold only A-Z, a-z, 0-9, '_', '.' and '-'");
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (descriptors[j].at("name") == descriptor.at("name")) {
        return bad(fmt::format("the name is taken by tool definition {}", j + 1));
      }
    }
    const Json& schema = descriptor.at("inputSchema");
    const auto type = schema.is_object() ? schema.find("type") : schema.end();
    if (!schema.is_object() || type == schema.end() || *type != "object") {
      return bad("input_schema must be a JSON object whose \"type\" is \"object\"");
    }
    if (const auto output = descriptor.find("outputSchema"); output != descriptor.end()) {
      const auto output_type = output->is_object() ? output->find("type") : output->end();
      if (!output->is_object() || output_type == output->end() || *output_type != "object") {
        return bad("output_schema must be a JSON object whose \"type\" is \"object\"");
      }
    }
  }
  return {};
}

Json descriptor(ToolDefinition tool) {
  return Json{{"description", std::move(tool.description)},
              {"inputSchema", std::move(tool.input_schema)},
              {"name", std::move(tool.name)}};
}

// A tool's value as the text of its one item: a string as it is, anything
// else in its indented rendering.
std::string plain_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : tallowfen::to_indented(value);
}

// Whether `text` is base64 with padding: groups of four from the alphabet,
// '=' only at the end.
bool is_base64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  return std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

Json text_result(std::string text, bool is_error) {
  Json result{{"content", Json::array({Json{{"text", std::move(text)}, {"type", "text"}}})}};
  if (is_error) result["isError"] = true;
  return result;
}

// The "progressToken" of a request's "params"."_meta" when it is one a
// client may use: a string or an integer.
std::optional<Json> progress_token(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return std::nullopt;
  const auto meta = params->find("_meta");
  if (meta == params->end() || !meta->is_object()) return std::nullopt;
  const auto token = meta->find("progressToken");
  if (token == meta->end() || !(token->is_string() || token->is_number_integer())) return std::nullopt;
  return *token;
}

std::string method_of(const Json& message) {
  if (!message.is_object()) return {};
  const auto it = message.find("method");
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The id a client can name in a cancel: a string or a number.
std::optional<Json> request_id(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const auto it = message.find("id");
  if (it == message.end() || !(it->is_string() || it->is_number())) return std::nullopt;
  return *it;
}

// The request named by a "notifications/cancelled", if it names one.
std::optional<Json> cancelled_id(const Json& message) {
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return std::nullopt;
  const auto it = params->find("requestId");
  if (it == params->end() || !(it->is_string() || it->is_number())) return std::nullopt;
  return *it;
}

// JSON-RPC's code for a request that is no valid request object.
constexpr int k_invalid_request = -32600;

// Whether `params` names a protocol version in its "_meta": what makes a
// request modern.
bool names_protocol_version(const Json& params) {
  if (!params.is_object()) return false;
  const auto meta = params.find("_meta");
  return meta != params.end() && meta->is_object() && meta->contains(k_protocol_version_key);
}

// Methods that only the modern era has.
bool modern_only(std::string_view method) { return method == "server/discover" || method == "subscriptions/listen"; }

// Every version a server of both eras speaks: the modern one first.
Json supported_versions() {
  Json versions = Json::array({k_modern_version});
  for (const auto version : k_legacy_versions) versions.push_back(version);
  return versions;
}

// The version a legacy "initialize" is answered with: the client's when it
// is one we speak, else our newest.
std::string_view legacy_version_for(const Json& params) {
  if (params.is_object()) {
    const auto asked = params.find("protocolVersion");
    if (asked != params.end() && asked->is_string()) {
      const auto& text = asked->get_ref<const std::string&>();
      for (const auto version : k_legacy_versions) {
        if (text == version) return version;
      }
    }
  }
  return k_legacy_versions.front();
}

// What the reading thread and the answering threads share: the requests read
// and not yet taken, the one each answering thread is serving (its slot),
// and how the input ended. One mutex guards it all, and every write to the
// output happens under it, whole lines one at a time, so a cancel is taken
// either before anything more is written for its request or after the
// request's reply was written (then it names nothing).
//
// With one slot this is the serial loop: requests are taken in order and
// each reply is written before the next request is taken. With more, up to
// that many run at once and their replies may cross; the queue of requests
// read ahead is then bounded, and at the bound the reading thread stops
// reading until a request is taken.
class RequestQueue {
 public:
  RequestQueue(platform::NativeHandle output, std::size_t slots, std::size_t pending_limit)
      : m_output(output), m_slots(slots), m_pending_limit(pending_limit) {
    for (auto& slot : m_slots) slot.token = std::make_unique<CancellationToken>();
  }

  // Reading thread: one parsed message. A cancel is taken at once; a
  // request waits for room in a bounded queue.
  void arrive(Json message) {
    std::unique_lock lock(m_mutex);
    if (method_of(message) == "notifications/cancelled") {
      cancel(message);
      return;
    }
    if (m_pending_limit > 0) m_room.wait(lock, [&] { return m_pending.size() < m_pending_limit; });
    m_pending.push_back(std::move(message));
    m_changed.notify_one();
  }

  // Reading thread: the input ended, with `status` (success or the read error).
  void end(Result<void> status) {
    std::lock_guard lock(m_mutex);
    m_end = std::move(status);
    m_ended = true;
    m_changed.notify_all();
  }

  // Answering thread of `slot`: the next request, which becomes the slot's
  // running one, or none once the input ended and every request read was
  // taken.
  std::optional<Json> take(std::size_t slot) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return !m_pending.empty() || m_ended; });
    if (m_pending.empty()) return std::nullopt;
    Json message = std::move(m_pending.front());
    m_pending.pop_front();
    m_room.notify_one();
    Running& running = m_slots[slot];
    running.id = request_id(message);
    running.token = std::make_unique<CancellationToken>();
    return message;
  }

  // The token of the request `slot` serves; only its answering thread asks.
  const CancellationToken* token(std::size_t slot) const { return m_slots[slot].token.get(); }

  // Writes `message` for the request `slot` serves unless it was cancelled.
  void send(std::size_t slot, const Json& message) {
    std::lock_guard lock(m_mutex);
    if (!m_slots[slot].token->cancelled()) (void)platform::write_all(m_output, tallowfen::to_line(message));
  }

  // Answering thread of `slot`: its request is done; the reply, if any, is
  // written unless it was cancelled. A cancel after this names nothing.
  void finish(std::size_t slot, const std::optional<Json>& reply) {
    std::lock_guard lock(m_mutex);
    Running& running = m_slots[slot];
    // A reply that cannot be written is lost; the loop goes on.
    if (reply && !running.token->cancelled()) (void)platform::write_all(m_output, tallowfen::to_line(*reply));
    running.id.reset();
  }

  // Reading thread: writes a line at once (an error reply to a request that
  // is not queued).
  void write(const Json& message) {
    std::lock_guard lock(m_mutex);
    (void)platform::write_all(m_output, tallowfen::to_line(message));
  }

  // Reading thread: opens the subscription `id` and writes its
  // acknowledgement. A subscription of the same id is replaced; at the
  // bound the oldest is ended with its closing response first.
  void listen(const Json& id, const Json& acknowledgement, const Json& closing_meta) {
    std::lock_guard lock(m_mutex);
    std::erase(m_subscriptions, id);
    if (m_subscriptions.size() >= k_subscription_limit) {
      const Json oldest = std::move(m_subscriptions.front());
      m_subscriptions.pop_front();
      Json meta = closing_meta;
      meta[std::string(k_subscription_id_key)] = oldest;
      (void)platform::write_all(m_output, tallowfen::to_line(json_rpc::result_reply(
                                              oldest, Json{{"_meta", std::move(meta)}, {"resultType", "complete"}})));
    }
    m_subscriptions.push_back(id);
    (void)platform::write_all(m_output, tallowfen::to_line(acknowledgement));
  }

  // After the reading thread has ended: how the input ended.
  Result<void> end_status() {
    std::lock_guard lock(m_mutex);
    return std::move(m_end);
  }

 private:
  struct Running {
    std::optional<Json> id;
    std::unique_ptr<CancellationToken> token;
  };

  // A running request gets its token set; a queued one leaves the queue;
  // an open subscription ends, without a reply. A cancel that names none
  // (unknown, finished, not cancellable) does nothing.
  void cancel(const Json& message) {
    const auto id = cancelled_id(message);
    if (!id) return;
    bool running = false;
    for (auto& slot : m_slots) {
      if (slot.id && *slot.id == *id) {
        slot.token->cancel();
        running = true;
      }
    }
    if (running) return;
    const auto queued = std::find_if(m_pending.begin(), m_pending.end(), [&](const Json& request) {
      const auto other = request_id(request);
      return other && *other == *id;
    });
    if (queued != m_pending.end()) {
      m_pending.erase(queued);
      m_room.notify_one();
      return;
    }
    std::erase(m_subscriptions, *id);
  }

  platform::NativeHandle m_output;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::condition_variable m_room;
  std::deque<Json> m_pending;
  std::vector<Running> m_slots;
  std::size_t m_pending_limit;
  // Ids of the open "subscriptions/listen" requests, oldest first.
  std::deque<Json> m_subscriptions;
  bool m_ended = false;
  Result<void> m_end;
};

}  // namespace

void ToolContext::send_progress(std::int64_t progress, std::string message) const {
  send(progress, std::nullopt, std::move(message));
}

void ToolContext::send_progress(std::int64_t progress, std::int64_t total, std::string message) const {
  send(progress, total, std::move(message));
}

void ToolContext::send(std::int64_t progress, std::optional<std::int64_t> total, std::string message) const {
  if (!reports_progress() || cancelled()) return;
  Json params{{"progress", progress}, {"progressToken", *m_progress_token}};
  if (total) params["total"] = *total;
  if (!message.empty()) params["message"] = std::move(message);
  m_sender(Json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", std::move(params)}});
}

ToolResult::ToolResult(Json value) : m_value(std::move(value)) {}

ToolResult& ToolResult::text(std::string text) {
  m_content.push_back(Json{{"text", std::move(text)}, {"type", "text"}});
  return *this;
}

ToolResult& ToolResult::image(std::string base64_data, std::string mime_type) {
  if (base64_data.empty() || !is_base64(base64_data) || mime_type.empty()) {
    m_problem = "an image needs base64 data and a MIME type";
  }
  m_content.push_back(Json{{"data", std::move(base64_data)}, {"mimeType", std::move(mime_type)}, {"type", "image"}});
  return *this;
}

ToolResult& ToolResult::resource_link(std::string uri, std::string name, std::string description,
                                      std::string mime_type) {
  if (uri.empty() || name.empty()) m_problem = "a resource link needs a uri and a name";
  Json item{{"name", std::move(name)}, {"type", "resource_link"}, {"uri", std::move(uri)}};
  if (!description.empty()) item["description"] = std::move(description);
  if (!mime_type.empty()) item["mimeType"] = std::move(mime_type);
  m_content.push_back(std::move(item));
  return *this;
}

ToolResult& ToolResult::structured(Json object) {
  if (!object.is_object()) m_problem = "structured content must be a JSON object";
  m_structured = std::move(object);
  return *this;
}

ToolResult& ToolResult::error(bool failed) {
  m_error = failed;
  return *this;
}

Result<Json> ToolResult::to_json() const {
  if (!m_problem.empty()) return tallowfen::make_error(m_problem);
  Json content = Json::array();
  if (m_value) content.push_back(Json{{"text", plain_text(*m_value)}, {"type", "text"}});
  if (m_structured) content.push_back(Json{{"text", tallowfen::to_indented(*m_structured)}, {"type", "text"}});
  for (const auto& item : m_content) content.push_back(item);
  Json result{{"content", std::move(content)}};
  if (m_structured) result["structuredContent"] = *m_structured;
  if (m_error) result["isError"] = true;
  return result;
}

std::string encode_base64(std::string_view bytes) {
  static constexpr std::string_view k_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                   (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    for (const int shift : {18, 12, 6, 0}) out.push_back(k_alphabet[(n >> shift) & 63U]);
  }
  if (const std::size_t left = bytes.size() - i; left > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(k_alphabet[(n >> 18) & 63U]);
    out.push_back(k_alphabet[(n >> 12) & 63U]);
    out.push_back(left == 2 ? k_alphabet[(n >> 6) & 63U] : '=');
    out.push_back('=');
  }
  return out;
}

Result<void> check_tool_definitions(const std::vector<ToolDefinition>& tools) {
  std::vector<Json> descriptors;
  descriptors.reserve(tools.size());
  for (const auto& tool : tools) descriptors.push_back(descriptor(tool));
  return check_descriptors(descriptors);
}

Result<McpServer> McpServer::create(std::string name, std::string version, std::vector<ToolDefinition> tools,
                                    ToolHandler handler, std::size_t max_concurrent) {
  McpServer server(std::move(name), std::move(version), std::move(tools), std::move(handler), max_concurrent);
  if (!server.check()) return tallowfen::make_error(server.check().error());
  return server;
}

Result<McpServer> McpServer::create(std::string name, std::string version, std::vector<ToolDefinition> tools,
                                    ContextToolHandler handler, std::size_t max_concurrent) {
  McpServer server(std::move(name), std::move(version), std::move(tools), std::move(handler), max_concurrent);
  if (!server.check()) return tallowfen::make_error(server.check().error());
  return server;
}

Result<McpServer> McpServer::create(std::string name, std::string version, std::vector<Tool> tools,
                                    std::size_t max_concurrent) {
  std::vector<ToolFunction> handlers;
  std::vector<bool> output_schema;
  std::vector<ToolDefinition> definitions;
  std::vector<Json> extras;
  for (auto& tool : tools) {
    if (!tool.handler) {
      return tallowfen::make_error(
          fmt::format("tool definition {} (\"{}\"): a tool needs a handler", definitions.size() + 1, tool.name));
    }
    handlers.push_back(std::move(tool.handler));
    output_schema.push_back(tool.output_schema.has_value());
    Json extra = Json::object();
    if (tool.title) extra["title"] = std::move(*tool.title);
    if (tool.output_schema) extra["outputSchema"] = std::move(*tool.output_schema);
    if (tool.annotations) {
      Json hints = Json::object();
      const auto& a = *tool.annotations;
      if (a.title) hints["title"] = *a.title;
      if (a.read_only_hint) hints["readOnlyHint"] = *a.read_only_hint;
      if (a.destructive_hint) hints["destructiveHint"] = *a.destructive_hint;
      if (a.idempotent_hint) hints["idempotentHint"] = *a.idempotent_hint;
      if (a.open_world_hint) hints["openWorldHint"] = *a.open_world_hint;
      extra["annotations"] = std::move(hints);
    }
    extras.push_back(std::move(extra));
    definitions.push_back(
        ToolDefinition{std::move(tool.name), std::move(tool.description), std::move(tool.input_schema)});
  }
  // Every call goes to a tool's own handler; the single one is never asked.
  McpServer server(
      std::move(name), std::move(version), std::move(definitions),
      [](const std::string&, const Json&) { return Result<Json>(tallowfen::make_error("no handler")); },
      max_concurrent);
  for (std::size_t i = 0; i < extras.size(); ++i) server.m_tools[i].update(extras[i]);
  server.m_own_handlers = std::move(handlers);
  server.m_output_schema = std::move(output_schema);
  server.m_check = check_descriptors(server.m_tools);
  if (!server.check()) return tallowfen::make_error(server.check().error());
  return server;
}

McpServer::McpServer(std::string name, std::string version, std::vector<ToolDefinition> tools, ToolHandler handler,
                     std::size_t max_concurrent)
    : McpServer(std::move(name), std::move(version), std::move(tools),
                ContextToolHandler([handler = std::move(handler)](std::string tool, Json arguments, ToolContext&) {
                  return handler(std::move(tool), std::move(arguments));
                }),
                max_concurrent) {}

McpServer::McpServer(std::string name, std::string version, std::vector<ToolDefinition> tools,
                     ContextToolHandler handler, std::size_t max_concurrent)
    : m_name(std::move(name)),
      m_version(std::move(version)),
      m_handler(std::move(handler)),
      m_max_concurrent(std::max<std::size_t>(max_concurrent, 1)) {
  m_tools.reserve(tools.size());
  for (auto& tool : tools) m_tools.push_back(descriptor(std::move(tool)));
  m_check = check_descriptors(m_tools);
}

Result<Json> McpServer::run_handler(const std::string& tool, Json arguments, ToolContext& context) {
  // Whatever a handler throws stays inside this call: the server goes on.
  const auto threw = [&](const char* what) {
    tallowfen::log::get(k_log_target).error("tool {} threw: {}", tool, what);
    return Result<Json>(tallowfen::make_error(what));
  };
  try {
    return m_handler(tool, std::move(arguments), context);
  } catch (const std::exception& e) {
    return threw(e.what());
  } catch (...) {
    return threw("unknown exception");
  }
}

Json McpServer::call_tool(Json id, const Json& params, ToolContext& context) {
  std::string tool;
  Json arguments = Json::object();
  if (params.is_object()) {
    if (auto it = params.find("name"); it != params.end() && it->is_string()) tool = it->get<std::string>();
    if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
  }
  const auto declared = std::find_if(m_tools.begin(), m_tools.end(), [&](const Json& d) {
    const auto it = d.find("name");
    return it != d.end() && it->is_string() && it->get_ref<const std::string&>() == tool;
  });
  if (declared == m_tools.end()) {
    return json_rpc::error_reply(std::move(id), k_invalid_params, fmt::format("unknown tool: {}", tool));
  }
  if (const auto index = static_cast<std::size_t>(declared - m_tools.begin());
      index < m_own_handlers.size() && m_own_handlers[index]) {
    return call_own_handler(std::move(id), index, tool, arguments, context);
  }

  auto outcome = run_handler(tool, std::move(arguments), context);
  if (!outcome) return json_rpc::result_reply(std::move(id), text_result(outcome.error(), true));
  return json_rpc::result_reply(std::move(id), text_result(plain_text(*outcome), false));
}

Json McpServer::call_own_handler(Json id, std::size_t index, const std::string& tool, const Json& arguments,
                                 ToolContext& context) {
  auto& log = tallowfen::log::get(k_log_target);
  Result<ToolResult> outcome = tallowfen::make_error("");
  try {
    outcome = m_own_handlers[index](arguments, context);
  } catch (const std::exception& e) {
    log.error("tool {} threw: {}", tool, e.what());
    outcome = tallowfen::make_error(e.what());
  } catch (...) {
    log.error("tool {} threw: {}", tool, "unknown exception");
    outcome = tallowfen::make_error("unknown exception");
  }
  if (!outcome) return json_rpc::result_reply(std::move(id), text_result(outcome.error(), true));
  auto result = outcome->to_json();
  if (result && m_output_schema[index] && !outcome->is_error() && !outcome->has_structured()) {
    result = tallowfen::make_error("the tool has an output schema but its result has no structured content");
  }
  if (!result) {
    log.error("tool {} returned a malformed result: {}", tool, result.error());
    return json_rpc::result_reply(
        std::move(id), text_result(fmt::format("tool {} returned a malformed result: {}", tool, result.error()), true));
  }
  return json_rpc::result_reply(std::move(id), std::move(*result));
}

std::optional<Json> McpServer::handle(const Json& message) {
  ToolContext context;
  return handle(message, context);
}

std::optional<Json> McpServer::handle(const Json& message, ToolContext& context) {
  Json id = nullptr;
  std::string method;
  Json params = Json::object();
  if (message.is_object()) {
    if (auto it = message.find("id"); it != message.end()) id = *it;
    if (auto it = message.find("method"); it != message.end() && it->is_string()) method = it->get<std::string>();
    if (auto it = message.find("params"); it != message.end()) params = *it;
  }

  if (m_both_eras) {
    // A notification gets no reply, whatever its method.
    if (!message.is_object() || !message.contains("id")) {
      if (message.is_object() && message.contains("method")) return std::nullopt;
    } else if (method != "initialize" && (modern_only(method) || names_protocol_version(params))) {
      return handle_modern(std::move(id), method, params, context);
    } else if (method == "initialize") {
      return json_rpc::result_reply(std::move(id),
                                    Json{{"capabilities", Json{{"tools", Json::object()}}},
                                         {"protocolVersion", legacy_version_for(params)},
                                         {"serverInfo", Json{{"name", m_name}, {"version", m_version}}}});
    } else if (method == "ping") {
      return json_rpc::result_reply(std::move(id), Json::object());
    }
  }
  if (method == "initialize") {
    return json_rpc::result_reply(std::move(id), Json{{"capabilities", Json{{"tools", Json::object()}}},
                                                      {"protocolVersion", k_protocol_version},
                                                      {"serverInfo", Json{{"name", m_name}, {"version", m_version}}}});
  }
  if (method == "tools/list") return json_rpc::result_reply(std::move(id), Json{{"tools", m_tools}});
  if (method == "tools/call") return call_tool(std::move(id), params, context);
  if (method == "notifications/initialized" || method == "notifications/cancelled") return std::nullopt;
  return json_rpc::error_reply(std::move(id), k_method_not_found, fmt::format("method not found: {}", method));
}

std::optional<Json> McpServer::modern_meta_error(const Json& id, const Json& params) const {
  const auto invalid = [&](std::string message) {
    return json_rpc::error_reply(id, k_invalid_params, std::move(message));
  };
  const Json* meta = nullptr;
  if (params.is_object()) {
    const auto it = params.find("_meta");
    if (it != params.end() && it->is_object()) meta = &*it;
  }
  const auto member = [&](std::string_view key) -> const Json* {
    if (meta == nullptr) return nullptr;
    const auto it = meta->find(key);
    return it != meta->end() ? &*it : nullptr;
  };
  const Json* version = member(k_protocol_version_key);
  if (version == nullptr) return invalid(fmt::format("missing _meta key: {}", k_protocol_version_key));
  if (!version->is_string()) return invalid(fmt::format("_meta key {} must be a string", k_protocol_version_key));
  if (*version != k_modern_version) {
    Json error{{"code", k_unsupported_protocol_version},
               {"data", Json{{"requested", *version}, {"supported", supported_versions()}}},
               {"message", "Unsupported protocol version"}};
    return Json{{"error", std::move(error)}, {"id", id}, {"jsonrpc", "2.0"}};
  }
  const Json* capabilities = member(k_client_capabilities_key);
  if (capabilities == nullptr) return invalid(fmt::format("missing _meta key: {}", k_client_capabilities_key));
  if (!capabilities->is_object()) {
    return invalid(fmt::format("_meta key {} must be an object", k_client_capabilities_key));
  }
  if (const Json* info = member(k_client_info_key); info != nullptr && !info->is_object()) {
    return invalid(fmt::format("_meta key {} must be an object", k_client_info_key));
  }
  return std::nullopt;
}

Json McpServer::modern_result(Json result) const {
  result["resultType"] = "complete";
  result["_meta"][std::string(k_server_info_key)] = Json{{"name", m_name}, {"version", m_version}};
  return result;
}

std::optional<Json> McpServer::handle_modern(Json id, const std::string& method, const Json& params,
                                             ToolContext& context) {
  if (auto error = modern_meta_error(id, params)) return error;
  if (method == "server/discover") {
    return json_rpc::result_reply(std::move(id), modern_result(Json{{"cacheScope", "public"},
                                                                    {"capabilities", Json{{"tools", Json::object()}}},
                                                                    {"supportedVersions", supported_versions()},
                                                                    {"ttlMs", k_cache_ttl_ms}}));
  }
  if (method == "tools/list") {
    return json_rpc::result_reply(
        std::move(id), modern_result(Json{{"cacheScope", "public"}, {"tools", m_tools}, {"ttlMs", k_cache_ttl_ms}}));
  }
  if (method == "tools/call") {
    Json reply = call_tool(std::move(id), params, context);
    if (auto result = reply.find("result"); result != reply.end()) *result = modern_result(std::move(*result));
    return reply;
  }
  // Acknowledged and kept open by run; alone, nothing to answer.
  if (method == "subscriptions/listen") return std::nullopt;
  return json_rpc::error_reply(std::move(id), k_method_not_found, fmt::format("method not found: {}", method));
}

Result<void> McpServer::run(tallowfen::ByteSource& input, platform::NativeHandle output) {
  if (!m_check) return tallowfen::make_error(m_check.error());
  auto& log = tallowfen::log::get(k_log_target);
  const std::size_t slots = std::max<std::size_t>(m_max_concurrent, 1);
  // Serial: the read-ahead queue is unbounded as it always was.
  RequestQueue queue(output, slots, slots > 1 ? k_pending_limit : 0);
  // Reads ahead while requests are answered, so that a cancel reaches the
  // running handler at once. It ends by itself at the end of the input.
  std::thread reader([&] {
    tallowfen::LineReader lines(input);
    // Both eras: a subscription is opened here, never queued, so it holds
    // no request slot while it stays open.
    const auto listen = [&](const Json& message) {
      const auto id = message.find("id");
      const auto params = message.find("params");
      const Json no_params = Json::object();
      const Json& request_params = params != message.end() ? *params : no_params;
      if (!id->is_string() && !id->is_number()) {
        queue.write(json_rpc::error_reply(*id, k_invalid_request, "subscriptions/listen needs a string or number id"));
        return;
      }
      if (auto error = modern_meta_error(*id, request_params)) {
        queue.write(*error);
        return;
      }
      // Nothing of the filter is honoured: the tool list never changes.
      Json acknowledgement = json_rpc::notification(
          "notifications/subscriptions/acknowledged",
          Json{{"_meta", Json{{std::string(k_subscription_id_key), *id}}}, {"notifications", Json::object()}});
      queue.listen(*id, acknowledgement, modern_result(Json::object()).at("_meta"));
    };
    queue.end(tallowfen::read_json_lines(
        lines,
        [&](const Json& message) {
          if (m_both_eras && method_of(message) == "subscriptions/listen" && message.contains("id")) {
            listen(message);
          } else {
            queue.arrive(message);
          }
        },
        [&](std::string_view, std::string_view error) { log.error("invalid JSON: {}", error); }));
  });
  const auto serve = [&](std::size_t slot) {
    while (auto message = queue.take(slot)) {
      ToolContext context(queue.token(slot), progress_token(*message),
                          [&, slot](const Json& line) { queue.send(slot, line); });
      queue.finish(slot, handle(*message, context));
    }
  };
  // Slot 0 is served on this thread, the others on threads of their own.
  std::vector<std::thread> helpers;
  helpers.reserve(slots - 1);
  for (std::size_t slot = 1; slot < slots; ++slot) helpers.emplace_back(serve, slot);
  serve(0);
  for (auto& helper : helpers) helper.join();
  reader.join();
  TALLOWFEN_TRY(queue.end_status());
  log.info("{} shutting down", m_name);
  return {};
}

Result<void> McpServer::run(platform::NativeHandle input, platform::NativeHandle output) {
  tallowfen::HandleSource source(input);
  return run(source, output);
}

Result<void> McpServer::run() { return run(platform::stdin_handle(), platform::stdout_handle()); }

}  // namespace rillwork
