#pragma once
// The host's client of one skill server: the child process, JSON-RPC lines
// on its standard streams, request ids, a reader thread that hands each reply
// to the request waiting for it, and a time-out per request.
//
// Thread-safety: one caller at a time uses a client. The reader thread shares
// only the pending-request table with it, and the server's input, where it
// answers the server's own requests ("ping") line by whole line.
//
// In concurrent mode (`serve_concurrently`, before the start) every write
// goes through a queue that a writer thread of the client's own empties in
// order, so that no caller waits for a server to read; requests may then be
// outstanding side by side (`request_async`), and several threads may call
// `request_async`, `abandon` and `notify` at once. `tools` and `set_tools`
// are then guarded by the caller.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pipe_io.h"
#include "platform/process.h"
#include "protocol_era.h"
#include "tallowfen/json_rpc.h"
#include "tallowfen/json_text.h"
#include "tallowfen/result.h"
#include "tallowfen/version.h"

namespace tallowfen {

inline constexpr std::chrono::milliseconds k_request_timeout{30'000};
// A server line longer than this is dropped as it arrives, so whatever a
// server writes, the host holds at most this much of it.
inline constexpr std::size_t k_max_server_line = std::size_t{64} << 20;
// Concurrent mode: answers to a server's own requests ("ping") waiting to be
// written, in bytes, beyond which its output is not read until it reads.
inline constexpr std::size_t k_max_queued_answers = std::size_t{1} << 20;
// Concurrent mode: a server's standard error line longer than this is
// dropped, and this much of its end is kept.
inline constexpr std::size_t k_max_stderr_line = std::size_t{64} << 10;
inline constexpr std::size_t k_stderr_tail = std::size_t{8} << 10;
inline constexpr const char* k_client_name = "tallowfen-skill-host";
inline constexpr const char* k_client_version = k_version;

struct PendingTable;
struct ServerInput;
struct ServerProcess;
struct StderrTail;

// How a server's output ended, in concurrent mode: its exit status, when it
// ended within a second of closing its output, and the end of its standard
// error.
struct ServerExit {
  std::optional<int> exit_code;
  std::string stderr_tail;
};

// Receives what servers send on their own (notifications), in concurrent
// mode. Called on the server's reader thread, in the order the server wrote
// them, between the replies around them.
class ServerEvents {
 public:
  virtual ~ServerEvents() = default;
  // `client_serial` tells a client from an earlier one of the same skill.
  virtual void on_notification(const std::string& skill, std::uint64_t client_serial, const std::string& method,
                               const Json& params) = 0;
  // The server's output ended while its client was not released: it exited
  // (or closed its output) by itself. Called once, last, after every request
  // it left has failed; the client's server_exit() tells how it ended.
  virtual void on_server_ended(const std::string& skill, std::uint64_t client_serial) {
    (void)skill;
    (void)client_serial;
  }
};

// Receives a request's outcome: the reply's "result" (null when absent) or
// the failure. Called once, on the reader thread (a reply, or the end of the
// server's output) or on the writer thread (a failed write); never for a
// request that was abandoned.
using ReplyHandler = std::function<void(Result<Json>)>;

class McpClient {
 public:
  McpClient(std::string name, std::vector<std::string> command,
            std::chrono::milliseconds request_timeout = k_request_timeout, std::size_t max_line = k_max_server_line);
  // Closes the server's standard input; the process is neither terminated
  // nor waited for, but handed to the ended-server collector.
  ~McpClient();
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;

  // Talks to a server over `server`'s pipes (its stdin and stdout) and
  // starts the reader; `launch` does this with the process it started.
  // Tests and fuzzing use it with in-process peers.
  Result<void> connect(platform::Child server);

  // Launches the server and holds the handshake ("initialize", then
  // "notifications/initialized"). In concurrent mode it asks for the latest
  // legacy revision and fails, closing the server's input, when the answer
  // names one the host does not speak.
  Result<void> start();
  // Concurrent mode: launches the server and probes it with
  // "server/discover". A `modern` verdict leaves the client started in the
  // modern era, where every request carries the revision, the client's
  // capabilities and its identity in "_meta"; with `fall_back` this
  // client's server is of no more use and a fresh client holds the
  // handshake (`start`); a server that answers unusably fails.
  Result<protocol_era::Discovery> start_modern();
  // The revision the server speaks, once started in concurrent mode.
  const std::string& protocol_version() const { return m_protocol; }
  bool modern() const { return m_modern; }
  // Modern era: subscribes to the server's tool list changes, when it
  // announced them, so that its "notifications/tools/list_changed" still
  // come. The subscription lasts as long as the server.
  void listen_for_changes();
  // Modern era: a list result keeps the tools for its "ttlMs"; `tools_stale`
  // says when that is over. Guarded by the caller, as `tools`.
  void note_listed(const Json& result);
  bool tools_stale() const;
  // Asks the server for its tools and keeps them.
  Result<void> list_tools();
  // Calls a tool; the value is the joined text of the result's text items,
  // or the whole result when it has no "content" array.
  Result<Json> call_tool(const std::string& tool, Json arguments);

  // Concurrent mode: writes through a queue, and hands notifications to
  // `events`. Call before `connect` or `start`.
  void serve_concurrently(std::shared_ptr<ServerEvents> events);
  // Concurrent mode: queues a request and returns its id at once; the
  // outcome goes to `on_reply`. Requests are written in the order of their
  // ids. Fails at once when the server was never started, its input broke
  // or its reader has ended. There is no time-out here: the caller abandons
  // a request it no longer waits for.
  Result<std::uint64_t> request_async(std::string_view method, const Json& params, ReplyHandler on_reply);
  // Forgets the request `id`: true when it was still waiting, so its
  // handler is never called; false when its outcome is being or has been
  // delivered.
  bool abandon(std::uint64_t id);

  Result<void> send(const Json& message);
  Result<void> notify(std::string_view method, Json params);
  // The reply's "result" (null when absent), or the failure.
  Result<Json> request(std::string_view method, const Json& params);

  const std::string& name() const { return m_name; }
  const std::vector<Json>& tools() const { return m_tools; }
  void set_tools(std::vector<Json> tools) { m_tools = std::move(tools); }
  // Unique in the run: a later client of the same skill has a larger one.
  std::uint64_t serial() const { return m_serial; }
  // Collects the server's exit once its output has ended; never waits. A
  // server whose output is still open costs nothing here, so this can run
  // before every call.
  void collect_exit();
  // Concurrent mode: the end of the server's standard error, at most
  // k_stderr_tail bytes.
  std::string stderr_tail() const;
  // The server's process id, or -1 before the launch.
  long process_id() const { return m_process_id; }
  // Concurrent mode: set once the server's output has ended while the
  // client was not released, before on_server_ended is called.
  std::optional<ServerExit> server_exit() const;
  // server_exit, once the server's output has ended or `timeout` has passed.
  std::optional<ServerExit> await_server_exit(std::chrono::milliseconds timeout) const;
  // The command the server was started with.
  const std::vector<std::string>& command() const { return m_command; }

 private:
  Result<void> launch();
  Result<Json> request_within(std::string_view method, const Json& params, std::chrono::milliseconds timeout);
  // Writes one message's line, waiting for room in the pipe at most the request
  // time-out: timed_out when the server did not take it in time. A write
  // that timed out or failed may have left part of its line in the server's
  // input, so every later write fails at once with its error and writes
  // nothing: a byte more would glue the next message onto that part.
  Result<platform::Completion> write_line(std::string_view line);
  std::string write_timed_out() const;

  std::string m_name;
  std::vector<std::string> m_command;
  std::chrono::milliseconds m_request_timeout;
  std::size_t m_max_line;
  std::vector<Json> m_tools;
  long m_process_id = -1;
  std::shared_ptr<PendingTable> m_pending;
  // The server's input, which the reader writes too when it answers the
  // server's requests.
  std::shared_ptr<ServerInput> m_input;
  // The server's process, which the reader reads the exit status of.
  std::shared_ptr<ServerProcess> m_process;
  // Concurrent mode: the last k_stderr_tail bytes of the server's standard
  // error, whole lines.
  std::shared_ptr<StderrTail> m_stderr_tail;
  std::uint64_t m_next_id = 1;
  std::uint64_t m_serial;
  // Set by serve_concurrently.
  std::shared_ptr<ServerEvents> m_events;
  bool m_concurrent = false;
  // Set by start (concurrent mode) or start_modern, before any other thread
  // uses the client.
  std::string m_protocol;
  bool m_modern = false;
  // Modern era: the start is logged once its first list is answered.
  bool m_announced = false;
  Json m_server_capabilities = Json::object();
  // Modern era: when the tools list must be taken again.
  std::optional<std::chrono::steady_clock::time_point> m_tools_expiry;
};

// Reduces a "tools/call" result to what the front-end receives.
Json reduce_tool_result(Json result);

}  // namespace tallowfen
