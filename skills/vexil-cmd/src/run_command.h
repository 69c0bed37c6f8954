#pragma once
// vexil-cmd: an MCP skill server with one tool, "run_command", that runs a
// command line through the system shell under a time limit and returns its
// exit code and both output streams, each limited in size.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "rillwork/server.h"
#include "tallowfen/json_text.h"
#include "tallowfen/result.h"
#include "tallowfen/version.h"

namespace vexil_cmd {

using tallowfen::Json;
using tallowfen::Result;

// What the server reports as "serverInfo".
inline constexpr std::string_view k_server_name = "vexil-cmd";
inline constexpr std::string_view k_server_version = tallowfen::k_version;

// The one tool this server declares.
inline constexpr std::string_view k_tool_name = "run_command";

// Seconds to wait when the call names no usable "timeout_secs".
inline constexpr std::uint64_t k_default_timeout = 60;

// Bytes of decoded text returned per stream before it is cut.
inline constexpr std::size_t k_output_limit = 524288;

// Appended to a stream that was cut at the limit.
inline constexpr std::string_view k_truncation_marker = "\n... [output truncated]";

// Fixed: only this program's own events are logged, never the framework's.
inline constexpr std::string_view k_log_filter = "vexil_cmd=info";

// One call's arguments, checked.
struct CommandRequest {
  std::string command;
  std::uint64_t timeout_secs = k_default_timeout;
  std::optional<std::string> working_dir;
};

// Reads the call's arguments: "command" must be a string; "timeout_secs"
// counts only as a non-negative integer without fraction or exponent;
// "working_dir" only as a string. Other members are ignored.
Result<CommandRequest> parse_arguments(const Json& arguments);

// `start` plus `timeout_secs` whole seconds, or no deadline when that moment
// cannot be represented by the monotonic clock.
platform::Deadline deadline_after(std::chrono::steady_clock::time_point start, std::uint64_t timeout_secs);

// One stream as the result carries it.
struct LimitedText {
  std::string text;
  bool truncated = false;
};

// Collects one output stream with bounded memory, giving the same result as
// decoding the whole stream would. Decoding never shortens the text (a
// replacement character takes three bytes for at most three raw bytes), so
// once more raw bytes than the limit arrived the stream is known to be cut;
// and the decoder looks at most three bytes past where a character starts,
// so the kept prefix decides the first k_output_limit decoded bytes and
// where the cut falls. Everything past it is read and dropped.
class OutputCollector {
 public:
  // Raw bytes kept: the limit plus the longest look-ahead of the decoder.
  static constexpr std::size_t k_raw_keep = k_output_limit + 4;

  // Reads bytes that are not UTF-8 in another encoding; none when there is
  // no such reading.
  using Decoder = std::optional<std::string> (*)(std::string_view bytes);

  // `limit` other than the real one serves the fuzz target, which reaches
  // the cut far more often with small limits. With `other_encoding`, a
  // stream that is not UTF-8 (judged over every byte that arrived, the
  // dropped ones too) has its kept bytes read by it instead of getting
  // U+FFFD (console programs on Windows write in the console's code page);
  // the limit then applies to that text. Such a decoder must never give
  // fewer bytes than it reads, so that the kept bytes still decide the cut.
  explicit OutputCollector(std::size_t limit = k_output_limit, Decoder other_encoding = nullptr)
      : m_limit(limit), m_other_encoding(other_encoding) {}

  // Takes the next chunk read from the stream.
  void append(std::string_view chunk);

  // Decodes what was kept (UTF-8 as it is; otherwise the other encoding
  // when there is one, else U+FFFD for each maximal invalid subsequence) and
  // cuts it at a character boundary at or below the limit, adding the marker.
  LimitedText finish() const;

  // Raw bytes held now; never more than the limit plus 4 (k_raw_keep).
  std::size_t kept_size() const { return m_raw.size(); }

 private:
  std::size_t m_limit;
  Decoder m_other_encoding;
  // Follows every byte that arrives, kept or not: whether the stream is
  // still UTF-8, and the start of a character the next chunk may complete.
  void check_utf8(std::string_view chunk);

  std::string m_raw;
  bool m_more_came = false;
  bool m_utf8 = true;
  std::string m_unfinished;
};

// How often a long command reports progress, and how long a cancelled
// command's processes may take to end and be collected.
inline constexpr std::chrono::seconds k_progress_interval{2};
inline constexpr std::chrono::seconds k_cancel_grace{1};

// The text of the progress report after `seconds` whole seconds.
std::string progress_message(std::int64_t seconds);

// Runs the command through the shell with its standard input on the null
// device and both output pipes drained at once. Yields the result object
// ("exit_code", "stderr", "stderr_truncated", "stdout", "stdout_truncated")
// or the failure text for a time-out or a command that could not be run.
// The command and everything it starts form one group: when `context` is
// cancelled, the whole group is ended and collected and the call fails
// (the framework sends nothing for it). A time-out leaves the group
// running. While the command runs, progress goes out every
// k_progress_interval when the request asked for it.
Result<Json> run_command(const CommandRequest& request, const rillwork::ToolContext& context);
Result<Json> run_command(const CommandRequest& request);

// The tool handler the framework calls.
Result<Json> handle_tool_call(const std::string& name, const Json& arguments, rillwork::ToolContext& context);
Result<Json> handle_tool_call(const std::string& name, const Json& arguments);

// The declaration of "run_command" with its input schema.
rillwork::ToolDefinition tool_definition();

// The whole program: logging, the server on standard input and output, and
// the exit status (0 at end of input, 1 when reading the input failed).
int run_program();

}  // namespace vexil_cmd
