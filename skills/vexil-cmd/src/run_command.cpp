#include "run_command.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/code_page.h"
#include "platform/file.h"
#include "platform/os.h"
#include "tallowfen/log.h"
#include "tallowfen/utf8.h"

namespace vexil_cmd {
namespace {

using tallowfen::make_error;

// Every failure of the argument check reads the same.
constexpr std::string_view k_missing_command = "missing required field: command";

// A JSON integer without fraction or exponent that is not negative. The
// reader keeps 10.0 and 1e2 as floating-point numbers, so they fail here.
std::optional<std::uint64_t> whole_seconds(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

// One member of the schema's "properties": what a model needs to fill it in.
Json property(std::string_view type, std::string_view description) {
  return Json{{"description", description}, {"type", type}};
}

// True when `part`, shorter than the character its lead byte starts, can
// still be completed into a well-formed character: padded with the smallest
// continuation bytes its lead allows, it must read as one.
bool starts_a_character(std::string_view part) {
  std::string padded(part);
  const auto lead = static_cast<unsigned char>(part.front());
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (padded.size() == 1) padded.push_back(lead == 0xE0 ? '\xA0' : lead == 0xF0 ? '\x90' : '\x80');
  while (padded.size() < length) padded.push_back('\x80');
  return tallowfen::utf8_sequence_length(padded, 0) == length;
}

// Bytes at the end of `bytes` that begin a character the next chunk may
// complete; 0 when it ends on a whole character (or on bytes that no
// continuation can mend, which the UTF-8 check then rejects).
std::size_t unfinished_tail(std::string_view bytes) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
    const auto lead = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((lead & 0xC0) == 0x80) continue;
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 1;
    return length > back && starts_a_character(bytes.substr(bytes.size() - back)) ? back : 0;
  }
  return 0;
}

}  // namespace

Result<CommandRequest> parse_arguments(const Json& arguments) {
  if (!arguments.is_object()) return make_error(std::string(k_missing_command));
  const auto command = arguments.find("command");
  if (command == arguments.end() || !command->is_string()) return make_error(std::string(k_missing_command));

  CommandRequest request;
  request.command = command->get<std::string>();
  if (const auto timeout = arguments.find("timeout_secs"); timeout != arguments.end()) {
    request.timeout_secs = whole_seconds(*timeout).value_or(k_default_timeout);
  }
  if (const auto dir = arguments.find("working_dir"); dir != arguments.end() && dir->is_string()) {
    request.working_dir = dir->get<std::string>();
  }
  return request;
}

platform::Deadline deadline_after(std::chrono::steady_clock::time_point start, std::uint64_t timeout_secs) {
  using Clock = std::chrono::steady_clock;
  const auto headroom = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start);
  if (headroom.count() < 0 || timeout_secs > static_cast<std::uint64_t>(headroom.count())) return std::nullopt;
  return start + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(timeout_secs));
}

void OutputCollector::append(std::string_view chunk) {
  check_utf8(chunk);
  const std::size_t room = m_limit + (k_raw_keep - k_output_limit) - m_raw.size();
  if (chunk.size() > room) {
    m_more_came = true;
    chunk = chunk.substr(0, room);
  }
  m_raw.append(chunk);
}

void OutputCollector::check_utf8(std::string_view chunk) {
  if (!m_utf8) return;
  if (!m_unfinished.empty()) {
    // Complete the character the previous chunk began.
    const std::size_t take = std::min<std::size_t>(4 - m_unfinished.size(), chunk.size());
    const std::string head = m_unfinished + std::string(chunk.substr(0, take));
    const std::size_t length = tallowfen::utf8_sequence_length(head, 0);
    if (length > 0) {
      chunk.remove_prefix(length - m_unfinished.size());
      m_unfinished.clear();
    } else if (take == chunk.size() && unfinished_tail(head) == head.size()) {
      m_unfinished = head;  // still not whole: the chunk was that short
      return;
    } else {
      m_utf8 = false;
      return;
    }
  }
  const std::size_t tail = unfinished_tail(chunk);
  if (!tallowfen::is_valid_utf8(chunk.substr(0, chunk.size() - tail))) {
    m_utf8 = false;
    return;
  }
  m_unfinished = std::string(chunk.substr(chunk.size() - tail));
}

LimitedText OutputCollector::finish() const {
  // The stream is UTF-8 only when every byte it held was, also those past
  // what is kept, and it did not end inside a character.
  const bool utf8 = m_utf8 && m_unfinished.empty();
  std::optional<std::string> other;
  if (m_other_encoding != nullptr && !utf8) other = m_other_encoding(m_raw);
  LimitedText out{other ? std::move(*other) : tallowfen::decode_utf8_lossy(m_raw), false};
  if (m_more_came || out.text.size() > m_limit) {
    out.text.resize(tallowfen::utf8_floor_boundary(out.text, m_limit));
    out.text.append(k_truncation_marker);
    out.truncated = true;
  }
  return out;
}

std::string progress_message(std::int64_t seconds) { return fmt::format("running for {} s", seconds); }

void LeftRunning::keep(platform::Child child) {
  std::lock_guard lock(m_mutex);
  if (m_children.size() >= k_limit) {
    tallowfen::log::get("vexil_cmd")
        .warn("{} timed-out commands still running: process {} is no longer watched", m_children.size(),
              m_children.front().id());
    m_children.pop_front();
  }
  m_children.push_back(std::move(child));
}

void LeftRunning::collect() {
  std::lock_guard lock(m_mutex);
  std::erase_if(m_children, [](platform::Child& child) {
    const auto outcome = child.try_wait();
    return !outcome || !outcome->timed_out();
  });
}

std::size_t LeftRunning::size() const {
  std::lock_guard lock(m_mutex);
  return m_children.size();
}

Result<Json> run_command(const CommandRequest& request, const rillwork::ToolContext& context,
                         LeftRunning* left_running) {
  using Clock = std::chrono::steady_clock;
  platform::SpawnOptions options = platform::shell_command(request.command);
  // The request pipe is not the command's: a command that reads its input,
  // or one left running after a time-out, must not take request bytes.
  options.stdin_mode = platform::Stdio::null;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::pipe;
  // A cancel ends the command and whatever it started.
  options.own_group = true;
  if (request.working_dir) options.working_dir = platform::path_from_utf8(*request.working_dir);

  // Commands left running by earlier time-outs are never waited for; collect
  // those that have ended.
  if (left_running != nullptr) {
    left_running->collect();
  } else {
    platform::reap_exited_children();
  }
  auto child = platform::spawn(options);
  if (!child) return make_error(fmt::format("failed to execute command: {}", child.error()));
  const auto start = Clock::now();
  const auto deadline = deadline_after(start, request.timeout_secs);

  // Looked at between chunks and at least every k_tick: the cancel, and
  // whether the next progress report is due.
  constexpr std::chrono::milliseconds k_tick{50};
  std::optional<Clock::time_point> cancelled_at;
  auto next_report = k_progress_interval;
  const auto on_tick = [&]() -> bool {
    const auto now = Clock::now();
    if (!cancelled_at && context.cancelled()) {
      cancelled_at = now;
      (void)child->terminate_group();
    }
    // Once cancelled, wait only for the ended group's exits and pipe ends.
    if (cancelled_at) return now - *cancelled_at < k_cancel_grace;
    if (context.reports_progress() && now - start >= next_report) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start);
      // Late ticks report once, with the last interval passed.
      next_report = seconds - seconds % k_progress_interval;
      context.send_progress(next_report.count(), progress_message(next_report.count()));
      next_report += k_progress_interval;
    }
    return true;
  };

  // Console programs write in the console's code page where there is one;
  // output that is not UTF-8 is read in it.
  OutputCollector stdout_text(k_output_limit, platform::decode_console_output);
  OutputCollector stderr_text(k_output_limit, platform::decode_console_output);
  auto exit_code = child->drain_and_wait(
      deadline, [&](std::string_view chunk) { stdout_text.append(chunk); },
      [&](std::string_view chunk) { stderr_text.append(chunk); }, k_tick, on_tick);
  if (cancelled_at || context.cancelled()) {
    // Ended at once; collect it (a process of the group that left it may
    // hold a pipe, so the wait is bounded).
    if (!cancelled_at) (void)child->terminate_group();
    const auto ended = child->wait_until(Clock::now() + k_cancel_grace);
    // One that did not end in time is collected later, like a timed-out one.
    if (left_running != nullptr && ended && ended->timed_out()) left_running->keep(std::move(*child));
    return make_error("cancelled");
  }
  if (!exit_code) return make_error(fmt::format("failed to execute command: {}", exit_code.error()));
  // The process is left running; what it wrote so far is dropped.
  if (exit_code->timed_out()) {
    if (left_running != nullptr) left_running->keep(std::move(*child));
    return make_error(fmt::format("command timed out after {} seconds", request.timeout_secs));
  }

  LimitedText out = stdout_text.finish();
  LimitedText err = stderr_text.finish();
  return Json{{"exit_code", static_cast<std::int32_t>(exit_code->exit_code)},
              {"stderr", std::move(err.text)},
              {"stderr_truncated", err.truncated},
              {"stdout", std::move(out.text)},
              {"stdout_truncated", out.truncated}};
}

Result<Json> run_command(const CommandRequest& request) {
  const rillwork::ToolContext nothing_cancels;
  return run_command(request, nothing_cancels);
}

Result<Json> handle_tool_call(const std::string& name, const Json& arguments, rillwork::ToolContext& context,
                              LeftRunning* left_running) {
  if (name != k_tool_name) return make_error(fmt::format("unknown tool: {}", name));
  TALLOWFEN_TRY_ASSIGN(const CommandRequest request, parse_arguments(arguments));
  return run_command(request, context, left_running);
}

Result<Json> handle_tool_call(const std::string& name, const Json& arguments) {
  rillwork::ToolContext nothing_cancels;
  return handle_tool_call(name, arguments, nothing_cancels);
}

rillwork::ToolDefinition tool_definition() {
  Json schema{{"type", "object"},
              {"properties",
               Json{{"command", property("string", "The shell command to execute")},
                    {"working_dir", property("string", "Working directory for the command. Default: system default")},
                    {"timeout_secs", property("integer", "Timeout in seconds. Default: 60")}}},
              {"required", Json::array({"command"})}};
  return rillwork::ToolDefinition{std::string(k_tool_name),
                                  "Execute a shell command on the remote host. Returns stdout, stderr, and exit code.",
                                  std::move(schema)};
}

int run_program() {
  // A reply of a long stream is built in a few buffers of several MiB that
  // live only while it is written.
  platform::keep_large_buffers_apart();
  platform::prepare_process();
  tallowfen::log::install(tallowfen::log::Filter::parse(k_log_filter), tallowfen::log::colour_from_environment());

  std::vector<rillwork::ToolDefinition> tools;
  tools.push_back(tool_definition());
  // Side by side, each call has its own time-out, cancel and progress; the
  // commands that time-outs leave running are collected one by one.
  const bool concurrent = platform::get_env(k_concurrent_variable) == "1";
  LeftRunning left_running;
  LeftRunning* const left = concurrent ? &left_running : nullptr;
  auto server =
      rillwork::McpServer::create(std::string(k_server_name), std::string(k_server_version), std::move(tools),
                                  rillwork::ContextToolHandler([left](const std::string& name, const Json& arguments,
                                                                      rillwork::ToolContext& context) {
                                    return handle_tool_call(name, arguments, context, left);
                                  }),
                                  concurrent ? k_concurrent_calls : rillwork::k_serial);
  if (!server) {
    (void)platform::write_all(platform::stderr_handle(), fmt::format("Error: {}\n", server.error()));
    return 1;
  }
  // Beside a concurrent host, both eras of MCP; otherwise "2024-11-05" alone.
  server->serve_both_eras(concurrent);
  auto outcome = server->run();
  if (!outcome) {
    (void)platform::write_all(platform::stderr_handle(), fmt::format("Error: {}\n", outcome.error()));
    return 1;
  }
  return 0;
}

}  // namespace vexil_cmd
