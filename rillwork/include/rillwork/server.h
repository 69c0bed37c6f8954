#pragma once
// rillwork: a small framework for MCP skill servers on standard input and
// output. A server supplies its name, version, tool definitions and one
// handler; the framework answers "initialize" and "tools/list", checks tool
// names, calls the handler and writes the replies, one request at a time.
// While a handler runs, the framework goes on reading: a request that the
// client cancels ("notifications/cancelled") is taken out of the queue, or,
// when it is the one running, its handler sees it through its ToolContext.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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

 private:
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

  // The reply to one parsed input message, or none ("notifications/initialized",
  // "notifications/cancelled"). A tool call's handler gets `context`.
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
  // The handler's outcome with an escaping exception made an error.
  Result<Json> run_handler(const std::string& tool, Json arguments, ToolContext& context);

  std::string m_name;
  std::string m_version;
  std::vector<Json> m_tools;
  ContextToolHandler m_handler;
  std::size_t m_max_concurrent = k_serial;
  Result<void> m_check;
};

}  // namespace rillwork
