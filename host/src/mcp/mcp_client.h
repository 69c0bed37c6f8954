#pragma once
// The host's client of one skill server: the child process, JSON-RPC lines
// on its standard streams, request ids, a reader thread that hands each reply
// to the request waiting for it, and a time-out per request.
//
// Thread-safety: one caller at a time uses a client. The reader thread shares
// only the pending-request table with it, and the server's input, where it
// answers the server's own requests ("ping") line by whole line.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pipe_io.h"
#include "platform/process.h"
#include "tallowfen/json_rpc.h"
#include "tallowfen/json_text.h"
#include "tallowfen/result.h"
#include "tallowfen/version.h"

namespace tallowfen {

inline constexpr std::chrono::milliseconds k_request_timeout{30'000};
// A server line longer than this is dropped as it arrives, so whatever a
// server writes, the host holds at most this much of it.
inline constexpr std::size_t k_max_server_line = std::size_t{64} << 20;
inline constexpr const char* k_client_name = "tallowfen-skill-host";
inline constexpr const char* k_client_version = k_version;

struct PendingTable;
struct ServerInput;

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
  // "notifications/initialized").
  Result<void> start();
  // Asks the server for its tools and keeps them.
  Result<void> list_tools();
  // Calls a tool; the value is the joined text of the result's text items,
  // or the whole result when it has no "content" array.
  Result<Json> call_tool(const std::string& tool, Json arguments);

  Result<void> send(const Json& message);
  Result<void> notify(std::string_view method, Json params);
  // The reply's "result" (null when absent), or the failure.
  Result<Json> request(std::string_view method, const Json& params);

  const std::string& name() const { return m_name; }
  const std::vector<Json>& tools() const { return m_tools; }
  // Collects the server's exit once its output has ended; never waits. A
  // server whose output is still open costs nothing here, so this can run
  // before every call.
  void collect_exit();
  // The server's process id, or -1 before the launch.
  long process_id() const { return m_child.id(); }

 private:
  Result<void> launch();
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
  platform::Child m_child;
  std::shared_ptr<PendingTable> m_pending;
  // The server's input, which the reader writes too when it answers the
  // server's requests.
  std::shared_ptr<ServerInput> m_input;
  std::uint64_t m_next_id = 1;
};

// Reduces a "tools/call" result to what the front-end receives.
Json reduce_tool_result(Json result);

}  // namespace tallowfen
