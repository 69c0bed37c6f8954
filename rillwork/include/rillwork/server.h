#pragma once
// rillwork: a small framework for MCP skill servers on standard input and
// output. A server supplies its name, version, tool definitions and one
// handler; the framework answers "initialize" and "tools/list", checks tool
// names, calls the handler and writes the replies, one request at a time.
// While a handler runs, the framework goes on reading: a request that the
// client cancels ("notifications/cancelled") is taken out of the queue, or,
// when it is the one running, its handler sees it through its ToolContext.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/os.h"
#include "tallowfen/byte_source.h"
#include "tallowfen/json_rpc.h"
#include "tallowfen/json_text.h"
#include "tallowfen/result.h"

namespace rillwork {

using tallowfen::Json;
using tallowfen::Result;

inline constexpr const char* k_protocol_version = tallowfen::json_rpc::k_protocol_version;
inline constexpr int k_method_not_found = tallowfen::json_rpc::k_method_not_found;
inline constexpr int k_invalid_params = tallowfen::json_rpc::k_invalid_params;

// The MCP revisions a server that serves both eras speaks (see
// McpServer::serve_both_eras). The legacy ones open with "initialize",
// newest first; the modern one has no handshake: every request names it in
// "params"."_meta".
inline constexpr std::array<std::string_view, 4> k_legacy_versions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                      "2024-11-05"};
inline constexpr std::string_view k_modern_version = "2026-07-28";
// The "_meta" keys of a modern request, and of a modern result's server.
inline constexpr std::string_view k_protocol_version_key = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view k_client_capabilities_key = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view k_client_info_key = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view k_server_info_key = "io.modelcontextprotocol/serverInfo";
inline constexpr std::string_view k_subscription_id_key = "io.modelcontextprotocol/subscriptionId";
// A modern request naming a version the server does not speak.
inline constexpr int k_unsupported_protocol_version = -32022;
// How long a client may keep a modern "server/discover" or "tools/list"
// result: a server's tools do not change while it runs.
inline constexpr std::int64_t k_cache_ttl_ms = 3600000;
// "subscriptions/listen" streams open at once; at the bound the oldest is
// ended with its closing response.
inline constexpr std::size_t k_subscription_limit = 64;

struct ToolDefinition {
  std::string name;
  std::string description;
  Json input_schema;
};

// Set once the client cancels the request a handler serves. Thread-safe:
// the framework sets it on its reading thread while the handler looks.
class CancellationToken {
 public:
  bool cancelled() const { return m_cancelled.load(std::memory_order_acquire); }
  void cancel() { m_cancelled.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> m_cancelled{false};
};

// What a handler knows of the request it serves besides name and arguments:
// whether the client has cancelled it, and a way to report progress when
// the request asked for it (a "progressToken" in "params"."_meta" that is a
// string or an integer). A default-made context is never cancelled and
// reports nothing, as for a handler called directly.
//
// Thread-safety: any thread may use it while the handler runs; it must not
// be kept past the handler's return.
class ToolContext {
 public:
  // Writes one message as a line of the server's output unless the request
  // has been cancelled, deciding both under the lock that a cancel takes.
  using Sender = std::function<void(const Json& message)>;

  ToolContext() = default;
  ToolContext(const CancellationToken* token, std::optional<Json> progress_token, Sender sender)
      : m_token(token), m_progress_token(std::move(progress_token)), m_sender(std::move(sender)) {}

  const CancellationToken& cancellation() const { return m_token != nullptr ? *m_token : m_never; }
  bool cancelled() const { return cancellation().cancelled(); }

  // Whether send_progress reaches the client.
  bool reports_progress() const { return m_progress_token.has_value() && m_sender != nullptr; }

  // Sends "notifications/progress" with the request's token, `progress` and,
  // when not empty, `message`. Does nothing without a token, and nothing
  // once the request is cancelled.
  void send_progress(std::int64_t progress, std::string message = {}) const;
  // The same with "total", the number `progress` counts up to.
  void send_progress(std::int64_t progress, std::int64_t total, std::string message = {}) const;

 private:
  void send(std::int64_t progress, std::optional<std::int64_t> total, std::string message) const;

  const CancellationToken* m_token = nullptr;
  CancellationToken m_never;
  std::optional<Json> m_progress_token;
  Sender m_sender;
};

// Takes the tool name and the call's arguments; yields a value (a string is
// sent as it is, anything else in its indented rendering) or an error whose
// message becomes an "isError" tool result.
//
// A handler that throws does not take the server down: the exception is
// caught, logged as an error (target `rillwork`: "tool NAME threw: TEXT")
// and answered like an error value, an "isError" tool result whose text is
// its what() ("unknown exception" for one that is not a std::exception).
// So `arguments.at("a").get<int>()` on {"a":"x"} answers with the JSON
// library's type error, and the server goes on serving.
using ToolHandler = std::function<Result<Json>(std::string name, Json arguments)>;
// The same with the request's context: a handler that runs long looks at
// its cancellation token and may report progress. What it yields for a
// cancelled request is dropped: that request gets no reply.
using ContextToolHandler = std::function<Result<Json>(std::string name, Json arguments, ToolContext& context)>;

// The whole result of one tool call, for tools registered with a handler of
// their own (Tool): content items of MCP's kinds, structured content and
// whether the call failed. Made from a plain value it is what a value of a
// ToolHandler gives: one text item, the string itself or the indented
// rendering of anything else.
//
//   rillwork::ToolResult result;
//   result.text("2 files").structured(Json{{"files", 2}});
//   return result;
class ToolResult {
 public:
  // No content yet.
  ToolResult() = default;
  // A plain value: one text item, as a ToolHandler's value gives.
  ToolResult(Json value);  // NOLINT(google-explicit-constructor): a value is a result

  // Adds a text item.
  ToolResult& text(std::string text);
  // Adds an image item: `base64_data` the image's bytes in base64 (see
  // encode_base64), `mime_type` such as "image/png".
  ToolResult& image(std::string base64_data, std::string mime_type);
  // Adds a link to a resource the client may read: its `uri` and `name`,
  // and, when not empty, a description and a MIME type.
  ToolResult& resource_link(std::string uri, std::string name, std::string description = {},
                            std::string mime_type = {});
  // Sets "structuredContent", which must be a JSON object; its indented
  // JSON text is sent too, as the first text item, for clients that read
  // only text. A tool with an output schema must set it unless it fails.
  ToolResult& structured(Json object);
  // Marks the call failed ("isError": true); the items say why.
  ToolResult& error(bool failed = true);

  // The "result" of the reply, or what makes this result unsendable (a
  // structured content that is no object, an image without base64 data or
  // MIME type, a resource link without uri or name).
  Result<Json> to_json() const;

  bool is_error() const { return m_error; }
  bool has_structured() const { return m_structured.has_value(); }

 private:
  std::optional<Json> m_value;
  Json m_content = Json::array();
  std::optional<Json> m_structured;
  bool m_error = false;
  std::string m_problem;
};

// `bytes` in base64 with padding, for ToolResult::image.
std::string encode_base64(std::string_view bytes);

// A tool's own handler: the call's arguments and context in, its result out.
// An error value becomes an "isError" result with the message as its text;
// an exception is caught as for a ToolHandler.
using ToolFunction = std::function<Result<ToolResult>(const Json& arguments, ToolContext& context)>;

// MCP's hints about how a tool behaves, sent as "annotations" with their
// MCP names; each only when set.
struct ToolAnnotations {
  std::optional<std::string> title;      // "title"
  std::optional<bool> read_only_hint;    // "readOnlyHint"
  std::optional<bool> destructive_hint;  // "destructiveHint"
  std::optional<bool> idempotent_hint;   // "idempotentHint"
  std::optional<bool> open_world_hint;   // "openWorldHint"
};

// One tool with its own handler, for McpServer::create. The descriptor holds
// "name", "description" and "inputSchema", and "title", "annotations" and
// "outputSchema" when they are set. An output schema must be an object whose
// "type" is "object", and a result of such a tool must carry structured
// content unless it is an error.
struct Tool {
  std::string name;
  std::string description;
  Json input_schema;
  ToolFunction handler;
  std::optional<std::string> title = std::nullopt;
  std::optional<ToolAnnotations> annotations = std::nullopt;
  std::optional<Json> output_schema = std::nullopt;
};

// Typed reading of one argument. The error names the argument and what it
// must be ("missing required argument: path", "argument count must be an
// integer"); returned from a Tool's handler (TALLOWFEN_TRY_ASSIGN) it
// becomes the "isError" result. T is one of std::string, bool,
// std::int64_t, std::uint64_t, double (any number) or Json (any value).
template <typename T>
Result<T> required_argument(const Json& arguments, std::string_view name);
// The same for an argument that may be left out: absent or null gives
// `fallback`; present with another type is the error.
template <typename T>
Result<T> optional_argument(const Json& arguments, std::string_view name, T fallback);

// Checks tool definitions as MCP clients expect them: every name of 1 to
// 128 characters from A-Z, a-z, 0-9, '_', '.' and '-', no name twice, and
// every input schema a JSON object whose "type" is "object". The error names
// the first bad definition by its place and name, and the rule it breaks.
Result<void> check_tool_definitions(const std::vector<ToolDefinition>& tools);

// Requests a server serves at once unless it is told otherwise: one, in the
// order they came, each reply written before the next request is taken.
inline constexpr std::size_t k_serial = 1;

class McpServer {
 public:
  // A server whose tools each have a handler of their own, checked like
  // ToolDefinitions (and each output schema an object of "type" "object").
  static Result<McpServer> create(std::string name, std::string version, std::vector<Tool> tools,
                                  std::size_t max_concurrent = k_serial);

  // The server with its definitions checked (check_tool_definitions): a bad
  // definition is an error here, before anything is served.
  //
  // `max_concurrent` is how many requests run serves at once. With more than
  // one, the handler is called from that many threads at once (it must be
  // safe for that), replies may cross and are matched by id, every line
  // (reply or progress) is still written whole, and at most 1024 requests
  // wait read ahead; at that bound reading stops until one is taken.
  static Result<McpServer> create(std::string name, std::string version, std::vector<ToolDefinition> tools,
                                  ToolHandler handler, std::size_t max_concurrent = k_serial);
  static Result<McpServer> create(std::string name, std::string version, std::vector<ToolDefinition> tools,
                                  ContextToolHandler handler, std::size_t max_concurrent = k_serial);

  // The same without the error value: the check's outcome is kept, and run
  // fails with it at once, before reading anything (see check()).
  McpServer(std::string name, std::string version, std::vector<ToolDefinition> tools, ToolHandler handler,
            std::size_t max_concurrent = k_serial);
  McpServer(std::string name, std::string version, std::vector<ToolDefinition> tools, ContextToolHandler handler,
            std::size_t max_concurrent = k_serial);

  // How the tool definitions passed the check made when the server was built.
  const Result<void>& check() const { return m_check; }

  // Serves both eras of MCP, chosen per request; off by default, where the
  // server speaks "2024-11-05" alone, byte for byte as it always did. Call
  // before run.
  //
  // Legacy era: "initialize" answers the client's "protocolVersion" when it
  // is one of k_legacy_versions, else the newest of them; "ping" answers an
  // empty result; a message without "id" is a notification and gets no
  // reply. Modern era (k_modern_version): a request whose "params"."_meta"
  // holds k_protocol_version_key, and "server/discover" and
  // "subscriptions/listen" always. Such a request needs that key (a string)
  // and k_client_capabilities_key (an object), and k_client_info_key, when
  // present, must be an object: otherwise -32602. Another version gets
  // -32022 with "data" {"requested", "supported"}. Every modern result has
  // "resultType" "complete" and "_meta" with k_server_info_key;
  // "server/discover" answers "supportedVersions" (the modern version,
  // then the legacy ones), "capabilities", "ttlMs" and "cacheScope", as
  // does "tools/list" besides its "tools" (in declaration order, always).
  // The methods the modern era dropped ("ping", "logging/setLevel") get
  // -32601 like any unknown one; "initialize" always opens the legacy era.
  // "subscriptions/listen" is acknowledged at once with
  // "notifications/subscriptions/acknowledged" naming the subset it honours
  // (none: the tool list never changes) and stays open until the client
  // cancels it; at most k_subscription_limit are open. Cancel and progress
  // work alike in both eras.
  McpServer& serve_both_eras(bool on = true) {
    m_both_eras = on;
    return *this;
  }
  bool serves_both_eras() const { return m_both_eras; }

  // The reply to one parsed input message, or none ("notifications/initialized",
  // "notifications/cancelled"). A tool call's handler gets `context`. A
  // well-formed "subscriptions/listen" (both eras) has none either: run
  // acknowledges it and keeps it open.
  std::optional<Json> handle(const Json& message);
  std::optional<Json> handle(const Json& message, ToolContext& context);

  // Serves `input` and `output` until the input ends (success) or cannot be
  // read (its error); a server whose definitions failed the check fails at
  // once with that error, reading and writing nothing. Write failures lose
  // that reply and nothing more. Lines are read on a thread of their own.
  // Serial (one at a time), requests are answered on the calling thread in
  // order; the replies are those of reading each line only after the one
  // before was answered, but for requests the client cancels, which get no
  // reply. With max_concurrent N above one, the calling thread and N-1
  // more serve requests side by side, each with its own context; every
  // thread has ended when run returns.
  Result<void> run(tallowfen::ByteSource& input, platform::NativeHandle output);
  Result<void> run(platform::NativeHandle input, platform::NativeHandle output);
  Result<void> run();

  const std::string& name() const { return m_name; }
  const std::vector<Json>& tool_descriptors() const { return m_tools; }

 private:
  Json call_tool(Json id, const Json& params, ToolContext& context);
  // A tool's own handler and what its result becomes.
  Json call_own_handler(Json id, std::size_t index, const std::string& tool, const Json& arguments,
                        ToolContext& context);
  // The handler's outcome with an escaping exception made an error.
  Result<Json> run_handler(const std::string& tool, Json arguments, ToolContext& context);
  // Both eras: the reply to a modern request.
  std::optional<Json> handle_modern(Json id, const std::string& method, const Json& params, ToolContext& context);
  // The error reply a modern request gets for its "_meta", or none when it
  // may be served.
  std::optional<Json> modern_meta_error(const Json& id, const Json& params) const;
  // A modern result: "resultType" and the server's identity added.
  Json modern_result(Json result) const;

  std::string m_name;
  std::string m_version;
  std::vector<Json> m_tools;
  // Per tool: its own handler (empty for ToolDefinitions, served by
  // m_handler) and whether it declared an output schema.
  std::vector<ToolFunction> m_own_handlers;
  std::vector<bool> m_output_schema;
  ContextToolHandler m_handler;
  std::size_t m_max_concurrent = k_serial;
  bool m_both_eras = false;
  Result<void> m_check;
};

namespace detail {
// An argument's value as T, or the error naming it.
template <typename T>
Result<T> argument_as(const Json& value, std::string_view name) {
  const auto wrong = [&](std::string_view what) {
    return tallowfen::make_error("argument " + std::string(name) + " must be " + std::string(what));
  };
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return wrong("a string");
    return value.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return wrong("true or false");
    return value.get<bool>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return wrong("an integer of at most 9223372036854775807");
    if (!value.is_number_integer()) return wrong("an integer");
    return value.get<std::int64_t>();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<std::int64_t>() < 0))
      return wrong("an integer of 0 or more");
    return value.get<std::uint64_t>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!value.is_number()) return wrong("a number");
    return value.get<double>();
  } else {
    static_assert(std::is_same_v<T, Json>,
                  "arguments are read as std::string, bool, std::int64_t, std::uint64_t, "
                  "double or Json");
    return value;
  }
}
}  // namespace detail

template <typename T>
Result<T> required_argument(const Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return tallowfen::make_error("arguments must be an object");
  const auto it = arguments.find(name);
  if (it == arguments.end()) return tallowfen::make_error("missing required argument: " + std::string(name));
  return detail::argument_as<T>(*it, name);
}

template <typename T>
Result<T> optional_argument(const Json& arguments, std::string_view name, T fallback) {
  if (arguments.is_null()) return fallback;
  if (!arguments.is_object()) return tallowfen::make_error("arguments must be an object");
  const auto it = arguments.find(name);
  if (it == arguments.end() || it->is_null()) return fallback;
  return detail::argument_as<T>(*it, name);
}

}  // namespace rillwork
