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
  }
  return {};
}

Json descriptor(ToolDefinition tool) {
  return Json{{"description", std::move(tool.description)},
              {"inputSchema", std::move(tool.input_schema)},
              {"name", std::move(tool.name)}};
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

  // A running request gets its token set; a queued one leaves the queue.
  // A cancel that names neither (unknown, finished, not cancellable) does
  // nothing.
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
    }
  }

  platform::NativeHandle m_output;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::condition_variable m_room;
  std::deque<Json> m_pending;
  std::vector<Running> m_slots;
  std::size_t m_pending_limit;
  bool m_ended = false;
  Result<void> m_end;
};

}  // namespace

void ToolContext::send_progress(std::int64_t progress, std::string message) const {
  if (!reports_progress() || cancelled()) return;
  Json params{{"progress", progress}, {"progressToken", *m_progress_token}};
  if (!message.empty()) params["message"] = std::move(message);
  m_sender(Json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", std::move(params)}});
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
  const bool declared = std::any_of(m_tools.begin(), m_tools.end(), [&](const Json& d) {
    const auto it = d.find("name");
    return it != d.end() && it->is_string() && it->get_ref<const std::string&>() == tool;
  });
  if (!declared) return json_rpc::error_reply(std::move(id), k_invalid_params, fmt::format("unknown tool: {}", tool));

  auto outcome = run_handler(tool, std::move(arguments), context);
  if (!outcome) return json_rpc::result_reply(std::move(id), text_result(outcome.error(), true));
  Json& value = *outcome;
  std::string text = value.is_string() ? value.get<std::string>() : tallowfen::to_indented(value);
  return json_rpc::result_reply(std::move(id), text_result(std::move(text), false));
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
    queue.end(tallowfen::read_json_lines(
        lines, [&](const Json& message) { queue.arrive(message); },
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
