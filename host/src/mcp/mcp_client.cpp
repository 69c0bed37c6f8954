#include "mcp_client.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/pipe_io.h"
#include "server_collector.h"
#include "tallowfen/json_lines.h"
#include "tallowfen/line_reader.h"
#include "tallowfen/log.h"
#include "tallowfen/utf8.h"

namespace tallowfen {

namespace {
constexpr std::string_view k_log_target = "tallowfen_skill_host::mcp_client";
constexpr const char* k_responder_dropped = "MCP responder dropped";
// Room asked for in the pipe that carries a server's replies.
constexpr std::size_t k_reply_pipe_size = std::size_t{1} << 20;
}  // namespace

// Shared by a client and its reader thread: the requests waiting for their
// replies, each a single-use slot. The reader fills a slot under the mutex
// (a Json moves in place, whatever its size) and wakes the caller only when
// it sleeps; a caller that is still spinning takes its reply without a
// wake-up or a system call.
struct PendingTable {
  std::mutex mutex;
  std::condition_variable arrived;
  // By request id: empty until the reply came.
  std::unordered_map<std::uint64_t, std::optional<Json>> slots;
  // Set when the reader has ended: no reply can arrive any more.
  bool reader_done = false;
  // A caller waits on `arrived`.
  bool sleeping = false;
  // Bumped whenever a slot is filled or the reader ends, so that a caller
  // polling without the lock sees that something changed.
  std::atomic<std::uint64_t> changes{0};
  // Concurrent mode: the handlers of requests outstanding side by side.
  std::unordered_map<std::uint64_t, ReplyHandler> handlers;
  // Concurrent mode, once the reader has ended: how the server ended (unset
  // for a released client), and what a request made afterwards fails with.
  std::optional<ServerExit> exit;
  std::string ended_text;
  // Notified when the reader ends.
  std::condition_variable reader_ended;
};

// The server's input, shared by a client and its reader thread, which
// answers the server's own requests: one writer at a time, so every line
// goes out whole. The client closes it on release, under the mutex, so the
// reader never writes to a closed handle.
struct ServerInput {
  std::mutex mutex;
  platform::FileHandle handle;
  platform::PipeWriter writer;
  // The error of the write that broke the input, once one did.
  std::optional<std::string> broken;

  // Concurrent mode: lines wait here for the writer thread, which alone
  // writes and, once `closing` is set, closes the handle.
  struct Outgoing {
    std::string line;
    // The request the line carries, 0 for any other message.
    std::uint64_t request_id = 0;
    std::string method;
    // An answer to the server's own request.
    bool answer = false;
  };
  bool queued = false;
  bool closing = false;
  std::deque<Outgoing> queue;
  std::condition_variable wake;
  // The bytes of answers in `queue`: the reader queues no more while they
  // reach k_max_queued_answers, so a server that asks and does not read
  // stops being read instead of growing the host.
  std::size_t answer_bytes = 0;
  std::condition_variable answer_room;
};

// The end of a server's standard error, kept for reports of its exit.
struct StderrTail {
  std::mutex mutex;
  std::string text;
  // Set when the standard error has ended.
  bool done = false;
  std::condition_variable ended;
};

// The server's process, shared by a client and its reader thread, which
// in concurrent mode reads its exit status when its output ends. The
// client hands it to the ended-server collector on release.
struct ServerProcess {
  std::mutex mutex;
  platform::Child child;
  bool released = false;
};

namespace {

// How long the reader waits, once a server's output has ended, for its
// exit status to name in the failure of the requests it leaves.
constexpr std::chrono::milliseconds k_exit_wait{1000};

// How a server whose output has ended ended: its exit status, once it has
// ended within the wait, and then, once its standard error has ended too
// (within the wait again, as a child it left may hold it), the end of that.
// Unset for a released client, which was asked to end.
std::optional<ServerExit> ended_server(ServerProcess& process, StderrTail& tail) {
  ServerExit ended;
  {
    std::lock_guard lock(process.mutex);
    if (process.released) return std::nullopt;
    auto exit = process.child.wait_until(std::chrono::steady_clock::now() + k_exit_wait);
    if (exit && !exit->timed_out()) ended.exit_code = exit->exit_code;
  }
  std::unique_lock lock(tail.mutex);
  if (ended.exit_code) tail.ended.wait_for(lock, k_exit_wait, [&] { return tail.done; });
  ended.stderr_tail = tail.text;
  return ended;
}

// "skill server exited (status N)" for a server that has ended, or the
// plain "MCP responder dropped".
std::string dropped_text(const std::optional<ServerExit>& exit) {
  if (!exit || !exit->exit_code) return k_responder_dropped;
  return fmt::format("skill server exited (status {})", *exit->exit_code);
}

constexpr std::string_view k_server_log_target = "tallowfen_skill_host::server";

// Concurrent mode: logs each whole line of a server's standard error at
// INFO, naming the skill, and keeps the last k_stderr_tail bytes. A line
// longer than k_max_stderr_line is dropped as it arrives.
void read_stderr_lines(platform::FileHandle error_output, const std::string& name,
                       const std::shared_ptr<StderrTail>& tail) {
  auto& log = log::get(k_server_log_target);
  HandleSource source(error_output.get());
  LineReader reader(source);
  reader.limit_lines(k_max_stderr_line, [&](std::size_t bytes) {
    log.info("{}: dropped a standard error line of {} bytes, longer than the limit of {} bytes", name, bytes,
             k_max_stderr_line);
  });
  for (;;) {
    auto line = reader.next_raw_line();
    if (!line || !*line) return;
    const std::string text = decode_utf8_lossy(**line);
    log.info("{}: {}", name, text);
    std::lock_guard lock(tail->mutex);
    tail->text += text;
    tail->text += '\n';
    if (tail->text.size() > k_stderr_tail) tail->text.erase(0, tail->text.size() - k_stderr_tail);
  }
}

// Reads the lines, then says that the tail is complete.
void read_stderr(platform::FileHandle error_output, const std::string& name, const std::shared_ptr<StderrTail>& tail) {
  read_stderr_lines(std::move(error_output), name, tail);
  {
    std::lock_guard lock(tail->mutex);
    tail->done = true;
  }
  tail->ended.notify_all();
}

std::uint64_t next_client_serial() {
  static std::atomic<std::uint64_t> serial{0};
  return serial.fetch_add(1, std::memory_order_relaxed) + 1;
}

// How long a request polls for its reply before it sleeps. A fast server
// answers within this time, and the caller then takes the reply without the
// extra wake-up a sleeping thread costs.
constexpr std::chrono::microseconds k_reply_spin{100};

enum class Wait { replied, timed_out, dropped };

// Waits until `id`'s slot is filled, the reader ends or `deadline` passes;
// takes the slot out of the table in every case.
Wait wait_for_reply(PendingTable& table, std::uint64_t id, std::uint64_t seen, Json* reply,
                    std::chrono::steady_clock::time_point deadline) {
  const auto spin_end = std::chrono::steady_clock::now() + k_reply_spin;
  while (table.changes.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < spin_end) {
    std::this_thread::yield();
  }
  std::unique_lock lock(table.mutex);
  for (;;) {
    const auto it = table.slots.find(id);
    if (it->second) {
      *reply = std::move(*it->second);
      table.slots.erase(it);
      return Wait::replied;
    }
    if (table.reader_done || std::chrono::steady_clock::now() >= deadline) {
      table.slots.erase(it);
      return table.reader_done ? Wait::dropped : Wait::timed_out;
    }
    table.sleeping = true;
    table.arrived.wait_until(lock, deadline);
    table.sleeping = false;
  }
}

std::optional<std::uint64_t> reply_id(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// What a request's caller receives of its reply.
Result<Json> reply_outcome(Json message) {
  if (auto error = message.find("error"); error != message.end()) {
    return make_error(fmt::format("MCP error: {}", to_compact(*error)));
  }
  if (auto result = message.find("result"); result != message.end()) return std::move(*result);
  return Json(nullptr);
}

// Hands `outcome` to the handler of request `id`, if it still waits.
void complete_request(PendingTable& table, std::uint64_t id, Result<Json> outcome) {
  ReplyHandler handler;
  {
    std::lock_guard lock(table.mutex);
    const auto it = table.handlers.find(id);
    if (it == table.handlers.end()) return;
    handler = std::move(it->second);
    table.handlers.erase(it);
  }
  handler(std::move(outcome));
}

std::string write_timed_out_text(const std::string& name) {
  return fmt::format("timed out writing to skill server '{}'", name);
}

// Concurrent mode: writes the queued lines in order until the client is
// released, then closes the server's input. A write that fails or times out
// breaks the input as in serial mode; the request it carried, and every
// later one, fails.
void write_queued(const std::shared_ptr<ServerInput>& input, const std::shared_ptr<PendingTable>& table,
                  const std::string& name, std::chrono::milliseconds write_timeout) {
  std::unique_lock lock(input->mutex);
  for (;;) {
    input->wake.wait(lock, [&] { return input->closing || !input->queue.empty(); });
    if (input->closing) {
      input->handle.close();
      return;
    }
    ServerInput::Outgoing item = std::move(input->queue.front());
    input->queue.pop_front();
    if (item.answer) {
      input->answer_bytes -= item.line.size();
      input->answer_room.notify_all();
    }
    std::optional<std::string> failure = input->broken;
    if (!failure) {
      lock.unlock();
      auto written = input->writer.write_all_until(item.line, std::chrono::steady_clock::now() + write_timeout);
      lock.lock();
      if (!written) {
        input->broken = written.error();
        failure = written.error();
      } else if (*written == platform::Completion::timed_out) {
        input->broken = write_timed_out_text(name);
        failure = fmt::format("MCP request timed out: {}", item.method);
      }
    }
    if (failure && item.request_id != 0) {
      lock.unlock();
      complete_request(*table, item.request_id, make_error(*failure));
      lock.lock();
    }
  }
}

// A message that carries "method" is the server's own request or
// notification, never a reply, whatever its "id". A request is answered: an
// empty result for "ping", "Method not found" for anything else; a
// notification is dropped.
std::optional<Json> answer_server_message(const Json& message) {
  const auto method = message.find("method");
  if (method == message.end()) return std::nullopt;
  const auto id = message.find("id");
  if (id == message.end() || id->is_null()) return Json(nullptr);
  if (method->is_string() && method->get_ref<const std::string&>() == "ping") {
    return json_rpc::result_reply(*id, Json::object());
  }
  return json_rpc::error_reply(*id, json_rpc::k_method_not_found, "Method not found");
}

struct ReaderContext {
  std::shared_ptr<PendingTable> table;
  std::shared_ptr<ServerInput> input;
  std::string name;
  std::size_t max_line;
  std::chrono::milliseconds write_timeout;
  std::shared_ptr<ServerEvents> events;
  std::uint64_t serial;
  // Concurrent mode: the process whose exit names the failure of the
  // requests left waiting when its output ends, and its standard error.
  std::shared_ptr<ServerProcess> process;
  std::shared_ptr<StderrTail> tail;
};

void read_replies(platform::FileHandle output, ReaderContext context) {
  const auto& table = context.table;
  const auto& input = context.input;
  const auto& name = context.name;
  const auto max_line = context.max_line;
  const auto write_timeout = context.write_timeout;
  auto& log = log::get(k_log_target);
  HandleSource source(output.get());
  LineReader reader(source);
  reader.limit_lines(max_line, [&](std::size_t bytes) {
    log.warn("McpClient[{}]: dropped a line of {} bytes from the server, longer than the limit of {} bytes", name,
             bytes, max_line);
  });
  const auto deliver = [&](Json message) {
    if (message.is_object()) {
      if (auto answer = answer_server_message(message)) {
        if (answer->is_null()) {
          const auto method = message.find("method");
          if (context.events && method->is_string()) {
            const auto params = message.find("params");
            context.events->on_notification(name, context.serial, method->get_ref<const std::string&>(),
                                            params != message.end() ? *params : Json(nullptr));
          }
        } else {
          std::unique_lock lock(input->mutex);
          if (input->queued) {
            input->answer_room.wait(lock, [&] { return input->closing || input->answer_bytes < k_max_queued_answers; });
            if (!input->closing) {
              std::string line = to_line(*answer);
              input->answer_bytes += line.size();
              input->queue.push_back(ServerInput::Outgoing{std::move(line), 0, {}, true});
              input->wake.notify_one();
            }
          } else if (input->handle.valid() && !input->broken) {
            auto written =
                input->writer.write_all_until(to_line(*answer), std::chrono::steady_clock::now() + write_timeout);
            if (!written) {
              input->broken = written.error();
            } else if (*written == platform::Completion::timed_out) {
              input->broken = write_timed_out_text(name);
            }
          }
        }
        return;
      }
    }
    const auto id = reply_id(message);
    if (!id) return;
    bool wake = false;
    {
      std::unique_lock lock(table->mutex);
      const auto it = table->slots.find(*id);
      if (it == table->slots.end()) {
        const auto handler = table->handlers.find(*id);
        if (handler == table->handlers.end()) return;
        ReplyHandler on_reply = std::move(handler->second);
        table->handlers.erase(handler);
        lock.unlock();
        on_reply(reply_outcome(std::move(message)));
        return;
      }
      // A second reply to the same request finds its slot full, and a reply
      // to a request that gave up finds none: both are dropped.
      if (it->second) return;
      it->second = std::move(message);
      table->changes.fetch_add(1, std::memory_order_release);
      wake = table->sleeping;
    }
    if (wake) table->arrived.notify_all();
  };
  // A read error ends the reader as the end of the output does; its text is
  // not logged.
  (void)read_json_lines(reader, deliver, [&](std::string_view text, std::string_view error) {
    log.warn("McpClient[{}]: invalid JSON from server: {} \u2014 {}", name, text, error);
  });
  log.info("McpClient[{}]: stdout closed", name);
  // Concurrent mode: how the server ended, before the requests it leaves
  // fail, so that they can say it.
  std::optional<ServerExit> exit;
  if (context.process) exit = ended_server(*context.process, *context.tail);
  const std::string dropped = dropped_text(exit);
  bool wake = false;
  std::unordered_map<std::uint64_t, ReplyHandler> handlers;
  {
    std::lock_guard lock(table->mutex);
    table->reader_done = true;
    table->changes.fetch_add(1, std::memory_order_release);
    wake = table->sleeping;
    handlers.swap(table->handlers);
    table->exit = exit;
    table->ended_text = dropped;
  }
  // Every waiting request ends with "responder dropped", or in concurrent
  // mode with the server's exit status when it has ended.
  if (wake) table->arrived.notify_all();
  table->reader_ended.notify_all();
  for (auto& [id, handler] : handlers) handler(make_error(dropped));
  // Last: the owner of a server that ended by itself hears of it.
  if (exit && context.events) context.events->on_server_ended(name, context.serial);
}

}  // namespace

McpClient::McpClient(std::string name, std::vector<std::string> command, std::chrono::milliseconds request_timeout,
                     std::size_t max_line)
    : m_name(std::move(name)),
      m_command(std::move(command)),
      m_request_timeout(request_timeout),
      m_max_line(max_line),
      m_pending(std::make_shared<PendingTable>()),
      m_input(std::make_shared<ServerInput>()),
      m_process(std::make_shared<ServerProcess>()),
      m_stderr_tail(std::make_shared<StderrTail>()),
      m_serial(next_client_serial()) {}

McpClient::~McpClient() {
  // Closing the input is the whole release; the process itself is only
  // collected once it has ended by itself.
  {
    std::lock_guard lock(m_input->mutex);
    if (m_input->queued) {
      // The writer thread closes the input after the write it is in.
      m_input->closing = true;
      m_input->queue.clear();
      m_input->answer_bytes = 0;
      m_input->wake.notify_one();
      m_input->answer_room.notify_all();
    } else {
      m_input->handle.close();
    }
  }
  {
    // No handler runs for a request of a released client.
    std::lock_guard lock(m_pending->mutex);
    m_pending->handlers.clear();
  }
  platform::Child child;
  {
    std::lock_guard lock(m_process->mutex);
    m_process->released = true;
    child = std::move(m_process->child);
  }
  collect_later(std::move(child));
}

std::optional<ServerExit> McpClient::server_exit() const {
  std::lock_guard lock(m_pending->mutex);
  return m_pending->exit;
}

std::optional<ServerExit> McpClient::await_server_exit(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_pending->mutex);
  m_pending->reader_ended.wait_for(lock, timeout, [&] { return m_pending->reader_done; });
  return m_pending->exit;
}

std::string McpClient::stderr_tail() const {
  std::lock_guard lock(m_stderr_tail->mutex);
  return m_stderr_tail->text;
}

void McpClient::collect_exit() {
  {
    std::lock_guard lock(m_pending->mutex);
    if (!m_pending->reader_done) return;
  }
  std::lock_guard lock(m_process->mutex);
  (void)m_process->child.try_wait();
}

Result<void> McpClient::connect(platform::Child server) {
  m_process_id = server.id();
  m_input->handle = std::move(server.stdin_pipe());
  m_input->writer = platform::PipeWriter(m_input->handle.get());
  platform::FileHandle output = std::move(server.stdout_pipe());
  if (m_concurrent && server.stderr_pipe().valid()) {
    std::thread([error_output = std::move(server.stderr_pipe()), name = m_name, tail = m_stderr_tail]() mutable {
      read_stderr(std::move(error_output), name, tail);
    }).detach();
  } else {
    // No standard error to wait for.
    std::lock_guard lock(m_stderr_tail->mutex);
    m_stderr_tail->done = true;
  }
  // A long reply then reaches the reader in a few large transfers.
  platform::enlarge_pipe(output.get(), k_reply_pipe_size);
  {
    std::lock_guard lock(m_process->mutex);
    m_process->child = std::move(server);
  }
  if (m_concurrent) {
    m_input->queued = true;
    std::thread(write_queued, m_input, m_pending, m_name, m_request_timeout).detach();
  }
  std::thread(read_replies, std::move(output),
              ReaderContext{m_pending, m_input, m_name, m_max_line, m_request_timeout, m_events, m_serial,
                            m_concurrent ? m_process : nullptr, m_stderr_tail})
      .detach();
  return {};
}

Result<void> McpClient::launch() {
  if (m_command.empty()) return make_error(fmt::format("empty command for skill '{}'", m_name));
  platform::SpawnOptions options;
  options.argv = m_command;
  options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  // Concurrent mode reads the server's standard error to say whose it is,
  // and binds the server and all it starts to the host.
  options.stderr_mode = m_concurrent ? platform::Stdio::pipe : platform::Stdio::inherit;
  if (m_concurrent) {
    options.own_tree = true;
    options.end_with_parent = true;
  }
  TALLOWFEN_TRY_ASSIGN(auto child, platform::spawn(options));
  return connect(std::move(child));
}

Result<void> McpClient::start() {
  TALLOWFEN_TRY(launch());
  const Json params{{"capabilities", Json::object()},
                    {"clientInfo", Json{{"name", k_client_name}, {"version", k_client_version}}},
                    {"protocolVersion", m_concurrent ? protocol_era::k_legacy_latest : json_rpc::k_protocol_version}};
  TALLOWFEN_TRY_ASSIGN(const Json result, request("initialize", params));
  auto& log = log::get(k_log_target);
  if (m_concurrent) {
    auto version = protocol_era::accept_initialize(result);
    if (!version) {
      log.warn("McpClient: skill '{}' not started: {}", m_name, version.error());
      return std::move(version).take_error();
    }
    m_protocol = std::move(*version);
  }
  // A server that cannot take the notification still gets its chance to
  // list its tools.
  (void)notify("notifications/initialized", Json::object());
  if (m_concurrent) {
    log.info("McpClient: skill '{}' started (protocol {})", m_name, m_protocol);
  } else {
    log.info("McpClient: skill '{}' started", m_name);
  }
  return {};
}

Result<protocol_era::Discovery> McpClient::start_modern() {
  using protocol_era::Discovery;
  TALLOWFEN_TRY(launch());
  // The probe itself is a modern request.
  m_modern = true;
  const auto outcome =
      request_within("server/discover", Json::object(), std::min(m_request_timeout, protocol_era::k_discover_timeout));
  Discovery discovery = protocol_era::judge_discovery(outcome);
  auto& log = log::get(k_log_target);
  switch (discovery.verdict) {
    case Discovery::Verdict::modern:
      m_protocol = protocol_era::k_modern_version;
      m_server_capabilities = discovery.capabilities;
      // Started once a first request of the era is answered (list_tools).
      log.debug("McpClient: skill '{}' answered server/discover as '{}'", m_name, discovery.server_name);
      break;
    case Discovery::Verdict::fall_back:
      m_modern = false;
      log.info("McpClient: skill '{}' is taken for a legacy server ({}); starting it again for initialize", m_name,
               discovery.reason);
      break;
    case Discovery::Verdict::refused:
      log.warn("McpClient: skill '{}' not started: {}", m_name, discovery.reason);
      return make_error("the skill server cannot be used: " + discovery.reason);
  }
  return discovery;
}

Result<void> McpClient::list_tools() {
  auto listed = request("tools/list", Json::object());
  if (!listed && m_modern) {
    return make_error(fmt::format("the skill server answered server/discover for {}, then failed tools/list in it: {}",
                                  m_protocol, listed.error()));
  }
  TALLOWFEN_TRY_ASSIGN(const Json result, std::move(listed));
  if (m_modern && !m_announced) {
    m_announced = true;
    log::get(k_log_target).info("McpClient: skill '{}' started (protocol {})", m_name, m_protocol);
  }
  if (result.is_object()) {
    if (auto it = result.find("tools"); it != result.end() && it->is_array()) {
      m_tools = it->get<std::vector<Json>>();
      log::get(k_log_target).info("McpClient: skill '{}' has {} tool(s)", m_name, m_tools.size());
    }
  }
  note_listed(result);
  return {};
}

void McpClient::note_listed(const Json& result) {
  m_tools_expiry.reset();
  if (!m_modern) return;
  if (const auto ttl = protocol_era::time_to_live(result)) m_tools_expiry = std::chrono::steady_clock::now() + *ttl;
}

bool McpClient::tools_stale() const { return m_tools_expiry && std::chrono::steady_clock::now() >= *m_tools_expiry; }

void McpClient::listen_for_changes() {
  if (!m_modern) return;
  const Json tools = m_server_capabilities.value("tools", Json());
  if (!tools.is_object() || tools.value("listChanged", Json()) != Json(true)) return;
  auto id = request_async("subscriptions/listen", Json{{"notifications", Json{{"toolsListChanged", true}}}},
                          [name = m_name](const Result<Json>& outcome) {
                            log::get(k_log_target)
                                .info("McpClient: skill '{}' ended its subscription to list changes{}", name,
                                      outcome ? std::string() : ": " + outcome.error());
                          });
  if (!id) {
    log::get(k_log_target).warn("McpClient: skill '{}' cannot subscribe to list changes: {}", m_name, id.error());
  }
}

Result<Json> McpClient::call_tool(const std::string& tool, Json arguments) {
  TALLOWFEN_TRY_ASSIGN(Json result, request("tools/call", Json{{"arguments", std::move(arguments)}, {"name", tool}}));
  return reduce_tool_result(std::move(result));
}

Json reduce_tool_result(Json result) {
  if (!result.is_object()) return result;
  const auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return result;
  std::string text;
  bool first = true;
  for (auto& item : *content) {
    if (!item.is_object()) continue;
    const auto type = item.find("type");
    const auto item_text = item.find("text");
    if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    if (item_text == item.end() || !item_text->is_string()) continue;
    auto& piece = item_text->get_ref<std::string&>();
    // The usual single text item is moved, not copied.
    if (first) {
      text = std::move(piece);
    } else {
      text += '\n';
      text += piece;
    }
    first = false;
  }
  return text;
}

std::string McpClient::write_timed_out() const { return write_timed_out_text(m_name); }

Result<platform::Completion> McpClient::write_line(std::string_view line) {
  std::lock_guard lock(m_input->mutex);
  if (!m_input->handle.valid()) return make_error("MCP server not started");
  if (m_input->broken) return make_error(*m_input->broken);
  if (m_input->queued) {
    m_input->queue.push_back(ServerInput::Outgoing{std::string(line), 0, {}});
    m_input->wake.notify_one();
    return platform::Completion::done;
  }
  auto written = m_input->writer.write_all_until(line, std::chrono::steady_clock::now() + m_request_timeout);
  if (!written) {
    m_input->broken = written.error();
  } else if (*written == platform::Completion::timed_out) {
    m_input->broken = write_timed_out();
  }
  return written;
}

Result<void> McpClient::send(const Json& message) {
  TALLOWFEN_TRY_ASSIGN(const platform::Completion written, write_line(to_line(message)));
  if (written == platform::Completion::timed_out) return make_error(write_timed_out());
  return {};
}

Result<void> McpClient::notify(std::string_view method, Json params) {
  return send(json_rpc::notification(method, std::move(params)));
}

void McpClient::serve_concurrently(std::shared_ptr<ServerEvents> events) {
  m_events = std::move(events);
  m_concurrent = true;
}

Result<std::uint64_t> McpClient::request_async(std::string_view method, const Json& params, ReplyHandler on_reply) {
  // A modern request names the revision, the client's capabilities and its
  // identity, and its result counts only when it is complete.
  std::optional<Json> modern_params;
  if (m_modern) {
    modern_params = protocol_era::with_modern_meta(params);
    on_reply = [inner = std::move(on_reply)](Result<Json> outcome) {
      inner(protocol_era::complete_result(std::move(outcome)));
    };
  }
  const Json& sent = modern_params ? *modern_params : params;
  std::lock_guard lock(m_input->mutex);
  // Ids are taken under the input's mutex, so they are written in order.
  const std::uint64_t id = m_next_id++;
  if (!m_input->handle.valid()) return make_error("MCP server not started");
  if (m_input->broken) return make_error(*m_input->broken);
  {
    std::lock_guard table_lock(m_pending->mutex);
    if (m_pending->reader_done) return make_error(m_pending->ended_text);
    m_pending->handlers.emplace(id, std::move(on_reply));
  }
  m_input->queue.push_back(ServerInput::Outgoing{json_rpc::request_line(id, method, sent), id, std::string(method)});
  m_input->wake.notify_one();
  return id;
}

bool McpClient::abandon(std::uint64_t id) {
  std::lock_guard lock(m_pending->mutex);
  return m_pending->handlers.erase(id) > 0;
}

namespace {

// A caller waiting for one outcome in concurrent mode.
struct OutcomeWait {
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<Result<Json>> outcome;
};

}  // namespace

Result<Json> McpClient::request(std::string_view method, const Json& params) {
  return request_within(method, params, m_request_timeout);
}

Result<Json> McpClient::request_within(std::string_view method, const Json& params, std::chrono::milliseconds timeout) {
  if (m_concurrent) {
    auto wait = std::make_shared<OutcomeWait>();
    TALLOWFEN_TRY_ASSIGN(const std::uint64_t id, request_async(method, params, [wait](Result<Json> outcome) {
                           {
                             std::lock_guard lock(wait->mutex);
                             wait->outcome = std::move(outcome);
                           }
                           wait->arrived.notify_all();
                         }));
    std::unique_lock lock(wait->mutex);
    if (!wait->arrived.wait_until(lock, std::chrono::steady_clock::now() + timeout,
                                  [&] { return wait->outcome.has_value(); })) {
      lock.unlock();
      if (abandon(id)) return make_error(fmt::format("MCP request timed out: {}", method));
      // The outcome is on its way.
      lock.lock();
      wait->arrived.wait(lock, [&] { return wait->outcome.has_value(); });
    }
    return std::move(*wait->outcome);
  }
  const std::uint64_t id = m_next_id++;
  if (!m_input->handle.valid()) return make_error("MCP server not started");

  std::uint64_t seen = 0;
  {
    std::lock_guard lock(m_pending->mutex);
    // A reader that has ended can deliver nothing: fail now rather than
    // waiting out the time-out.
    if (m_pending->reader_done) return make_error(k_responder_dropped);
    m_pending->slots.emplace(id, std::nullopt);
    seen = m_pending->changes.load(std::memory_order_relaxed);
  }
  auto written = write_line(json_rpc::request_line(id, method, params));
  if (!written || *written == platform::Completion::timed_out) {
    {
      std::lock_guard lock(m_pending->mutex);
      m_pending->slots.erase(id);
    }
    if (!written) return std::move(written).take_error();
    return make_error(fmt::format("MCP request timed out: {}", method));
  }
  Json message;
  switch (wait_for_reply(*m_pending, id, seen, &message, std::chrono::steady_clock::now() + timeout)) {
    case Wait::replied:
      break;
    case Wait::timed_out:
      return make_error(fmt::format("MCP request timed out: {}", method));
    case Wait::dropped:
      return make_error(k_responder_dropped);
  }
  return reply_outcome(std::move(message));
}

}  // namespace tallowfen
