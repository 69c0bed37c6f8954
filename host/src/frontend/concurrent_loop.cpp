#include "concurrent_loop.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "capability_reporter.h"
#include "message_loop.h"
#include "tallowfen/json_lines.h"
#include "tallowfen/log.h"

namespace tallowfen {
namespace {

constexpr std::string_view k_log_target = "tallowfen_skill_host";
// What servers send that is dropped is logged where the client logs.
constexpr std::string_view k_client_log_target = "tallowfen_skill_host::mcp_client";
constexpr const char* k_cancelled_by_application = "cancelled by the application";
constexpr const char* k_cancelled_error = "tool call cancelled";

spdlog::logger& logger() { return log::get(k_log_target); }

std::string string_member(const Json& message, const char* key) {
  if (!message.is_object()) return {};
  const auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Descriptors are compared as they are written: the library's equality holds
// 1 and 1.0 equal, but the front-end sees them differ. `added` gets what is
// in `after` only, `removed` what is in `before` only.
void compare_tools(const std::vector<Json>& before, const std::vector<Json>& after, std::vector<Json>& added,
                   std::vector<Json>& removed) {
  std::unordered_set<std::string> before_texts;
  std::unordered_set<std::string> after_texts;
  for (const auto& tool : before) before_texts.insert(to_compact(tool));
  for (const auto& tool : after) after_texts.insert(to_compact(tool));
  for (const auto& tool : after) {
    if (!before_texts.contains(to_compact(tool))) added.push_back(tool);
  }
  for (const auto& tool : before) {
    if (!after_texts.contains(to_compact(tool))) removed.push_back(tool);
  }
}

bool offers_tool(const McpClient& client, const std::string& tool) {
  for (const auto& descriptor : client.tools()) {
    if (!descriptor.is_object()) continue;
    const auto it = descriptor.find("name");
    if (it != descriptor.end() && it->is_string() && it->get_ref<const std::string&>() == tool) return true;
  }
  return false;
}

// A reason that may hold a server's standard error lines, on one log line.
std::string one_line(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> tool_names(const std::vector<Json>& tools) {
  std::vector<std::string> names;
  for (const auto& tool : tools) {
    if (tool.is_object() && tool.contains("name") && tool["name"].is_string()) names.push_back(tool["name"]);
  }
  return names;
}

}  // namespace

struct ConcurrentHost::State : ServerEvents, std::enable_shared_from_this<State> {
  using Clock = std::chrono::steady_clock;

  // A tool call or reload from the front-end, from its arrival to its reply.
  struct Call {
    // Built, then moved once into the table. Neither is declared noexcept:
    // the JSON members' constructors may throw as the library declares them.
    Call() noexcept(false) = default;
    Call(Call&&) noexcept(false) = default;
    Call& operator=(Call&&) = delete;
    bool reload = false;
    Json id;
    std::string id_text;
    // The skill whose owner orders it: for a reload, the skill it replaces,
    // whatever name it was asked by.
    std::string skill;
    // A reload: the name it was asked by, and the folder it loads from.
    std::string asked;
    std::optional<std::filesystem::path> folder;
    std::string tool;
    // The call named its skill: it goes there or fails, whichever skill
    // would answer otherwise.
    bool named_skill = false;
    Json args;
    bool progress = false;
    // Written to the server (a tool call) or running (a reload).
    bool sent = false;
    // The client it was sent on, held until it is answered.
    std::shared_ptr<McpClient> client;
    std::uint64_t client_serial = 0;
    std::uint64_t mcp_id = 0;
    std::uint64_t progress_token = 0;
    Clock::time_point deadline = Clock::time_point::max();
  };

  // One skill's tool re-listing: at most one in flight for its current
  // client, and at most one more asked for meanwhile. A re-list of an
  // earlier client (released by a reload before it was answered) is no
  // longer counted, so the new client's list changes are followed.
  struct Relist {
    std::uint64_t client_serial = 0;
    bool running = false;
    bool again = false;
  };

  // A restart of a skill whose server ended by itself, from the end to
  // "ready" or "failed": a back-off, then an attempt, as often as allowed.
  struct Restart {
    bool active = false;
    // An attempt is starting the server.
    bool running = false;
    // The back-off ends (active and not running).
    Clock::time_point due = Clock::time_point::max();
    // Why the server is not running: the exit, or the last attempt's
    // failure, with the end of its standard error.
    std::string reason;
  };

  // The one owner of a skill, by its manifest name: it orders everything
  // that changes the skill. Calls run side by side, a reload alone and only
  // once the calls before it are answered; a re-list applies only to the
  // client it was asked of; a restart runs alone while later calls wait,
  // and a reload takes its place.
  struct Owner {
    std::size_t running_calls = 0;
    bool reload_running = false;
    Restart restart;
    // When each restart within the window began, oldest first (at most
    // k_max_restarts).
    std::deque<Clock::time_point> restarts;
    // A reload took the place of a restart: it says how the skill ends up.
    bool restart_replaced = false;
    // The client whose end has been handled.
    std::uint64_t ended_serial = 0;
    // Calls and reloads that wait for a reload or a restart, or a reload
    // that waits for the calls before it.
    std::deque<std::uint64_t> held;
    // While a reload runs, the tools the skill had: calls to them wait for
    // the reload.
    std::vector<std::string> reloading_tools;
    Relist relist;
  };

  // A front-end line waiting for room under the limit of calls in flight.
  struct Waiting {
    std::string type;
    Json id;
    Json message;
  };

  State(platform::NativeHandle output_handle, std::chrono::milliseconds timeout, std::chrono::milliseconds backoff)
      : output(output_handle), request_timeout(timeout), restart_backoff(backoff) {}

  platform::NativeHandle output;
  std::chrono::milliseconds request_timeout;
  std::chrono::milliseconds restart_backoff;
  // The one writer of the host's output. Taken before `mutex` is let go, so
  // lines come out in the order their state changed.
  std::mutex output_mutex;

  std::mutex mutex;
  // A call ended (room under the limit, or the last one).
  std::condition_variable call_ended;
  std::condition_variable timer_wake;
  // Null until the start-up scan is over and after the host is done.
  SkillRegistry* registry = nullptr;
  bool closed = false;
  std::map<std::uint64_t, Call> calls;  // by arrival, oldest first
  std::uint64_t next_seq = 1;
  std::uint64_t next_token = 1;
  std::map<std::string, Owner> owners;
  std::thread timer;
  // Lines read but not yet dispatched, oldest first: the input goes on
  // being read while calls fill the limit, so that a cancellation is
  // honoured at once; reading stops when this is full.
  std::deque<Waiting> waiting;
  bool input_done = false;
  // The dispatcher has taken a line and not yet handled it.
  bool dispatching = false;
  std::condition_variable waiting_changed;
  std::thread dispatcher;
  // Restart attempts running; the host ends once none is.
  std::size_t restarts_running = 0;
  // Skills taken out under the mutex, released by the next emit once it is
  // let go.
  std::vector<LoadedSkill> to_release;

  // Writes `out` after letting `lock` go, keeping the order of state changes.
  void emit(std::unique_lock<std::mutex>& lock, const std::vector<Json>& out) {
    std::vector<LoadedSkill> releasing;
    releasing.swap(to_release);
    if (out.empty()) {
      lock.unlock();
      return;
    }
    std::lock_guard writing(output_mutex);
    lock.unlock();
    for (const auto& message : out) write_message(output, message);
  }

  // The capability messages and the tool list say which skills offer each
  // tool name.
  Json with_owners(Json message) const {
    message["owners"] = registry->tool_owners();
    return message;
  }

  static std::string unknown_tool_text(const Call& call) {
    if (call.named_skill) return fmt::format("unknown tool: {} in skill '{}'", call.tool, call.skill);
    return "unknown tool: " + call.tool;
  }

  void failed_call(const Call& call, const std::string& error, std::vector<Json>& out) {
    logger().error("tool call failed: tool={}, error={}", call.tool, error);
    out.push_back(tool_error(call.id, error));
  }

  // Removes a call that has its reply; a call that was sent leaves its lane,
  // which may let held work go on.
  void end_call_locked(std::uint64_t seq, std::vector<Json>& out) {
    const auto it = calls.find(seq);
    const std::string skill = it->second.skill;
    const bool counted = it->second.sent && !it->second.reload;
    calls.erase(it);
    call_ended.notify_all();
    waiting_changed.notify_all();
    if (counted) {
      --owners[skill].running_calls;
      advance_lane_locked(skill, out);
    }
  }

  void advance_lane_locked(const std::string& skill, std::vector<Json>& out) {
    Owner& lane = owners[skill];
    while (!lane.reload_running && !lane.restart.active && !lane.held.empty()) {
      const std::uint64_t seq = lane.held.front();
      if (calls.at(seq).reload) {
        if (lane.running_calls > 0) return;
        lane.held.pop_front();
        start_reload_locked(seq);
        return;
      }
      lane.held.pop_front();
      send_call_locked(seq, out);
    }
  }

  void send_call_locked(std::uint64_t seq, std::vector<Json>& out) {
    Call& call = calls.at(seq);
    std::shared_ptr<McpClient> client = registry->shared_client_of(call.skill);
    if (client == nullptr || !offers_tool(*client, call.tool)) {
      failed_call(call, unknown_tool_text(call), out);
      end_call_locked(seq, out);
      return;
    }
    Json params{{"arguments", std::move(call.args)}, {"name", call.tool}};
    if (call.progress) {
      call.progress_token = next_token++;
      params["_meta"] = Json{{"progressToken", call.progress_token}};
    }
    auto id = client->request_async("tools/call", params, [self = shared_from_this(), seq](Result<Json> outcome) {
      self->on_call_outcome(seq, std::move(outcome));
    });
    if (!id) {
      failed_call(call, id.error(), out);
      end_call_locked(seq, out);
      return;
    }
    call.sent = true;
    call.client_serial = client->serial();
    call.client = std::move(client);
    call.mcp_id = *id;
    // A call that waited for a restart waits within its time-out in all.
    call.deadline = std::min(call.deadline, Clock::now() + request_timeout);
    ++owners[call.skill].running_calls;
    timer_wake.notify_one();
  }

  void on_call_outcome(std::uint64_t seq, Result<Json> outcome) {
    std::unique_lock lock(mutex);
    const auto it = calls.find(seq);
    // Cancelled or given up on: the late reply is dropped.
    if (it == calls.end()) return;
    std::vector<Json> out;
    if (outcome) {
      out.push_back(whole_tool_result(it->second.id, std::move(*outcome)));
    } else {
      failed_call(it->second, outcome.error(), out);
    }
    end_call_locked(seq, out);
    emit(lock, out);
  }

  // Stops waiting for a call at its server: true when its reply had not come
  // yet, and the server was told.
  bool withdraw_locked(const Call& call, const char* reason) {
    if (!call.client->abandon(call.mcp_id)) return false;
    (void)call.client->notify("notifications/cancelled", Json{{"reason", reason}, {"requestId", call.mcp_id}});
    return true;
  }

  void start_reload_locked(std::uint64_t seq) {
    Call& call = calls.at(seq);
    Owner& owner = owners[call.skill];
    owner.reload_running = true;
    call.sent = true;
    if (McpClient* client = registry->client_of(call.skill)) owner.reloading_tools = tool_names(client->tools());
    std::thread([self = shared_from_this(), seq] { self->run_reload(seq); }).detach();
  }

  // Replaces the skill of a reload with what its folder loads now. The
  // front-end hears of this skill's own tools only.
  void run_reload(std::uint64_t seq) {
    std::unique_lock lock(mutex);
    const std::string skill = calls.at(seq).skill;
    const std::string asked = calls.at(seq).asked;
    std::optional<std::filesystem::path> folder = calls.at(seq).folder;
    std::optional<LoadedSkill> old = registry->take_skill(skill);
    // Asked by the name of a skill that an earlier reload had out: it is
    // back by now, and reloads from its own folder.
    if (!folder && old) folder = old->folder;
    std::vector<Json> before;
    if (old) before = old->client->tools();
    owners[skill].relist = Relist{};
    SkillRegistry& skills = *registry;
    lock.unlock();
    // Released first, as in the serial reload: the old server sees the end
    // of its input before the new one starts.
    old.reset();
    PreparedLoad prepared;
    if (folder) {
      prepared = skills.prepare_load(*folder, *folder / k_manifest_file);
    } else {
      prepared.error = fmt::format("skill '{}' not found", asked);
    }
    lock.lock();

    Call& call = calls.at(seq);
    std::vector<Json> out;
    // A manifest renamed meanwhile replaces the skill of its new name too.
    if (prepared.loaded && prepared.name != skill) {
      if (McpClient* replaced = registry->client_of(prepared.name)) {
        before.insert(before.end(), replaced->tools().begin(), replaced->tools().end());
      }
    }
    auto reloaded = registry->commit_load(std::move(prepared));
    std::vector<Json> after;
    if (reloaded) {
      if (McpClient* client = registry->client_of(*reloaded)) after = client->tools();
      registry->warn_shared_tool_names(*reloaded);
    }
    std::vector<Json> added;
    std::vector<Json> removed;
    compare_tools(before, after, added, removed);
    const auto changed = [&] {
      if (!added.empty() || !removed.empty()) {
        out.push_back(with_owners(capabilities_changed(std::move(added), std::move(removed))));
      }
    };
    if (!reloaded) {
      out.push_back(tool_error(call.id, reloaded.error()));
      changed();
      for (const auto& failure : registry->failures()) {
        if (failure.skill == skill) out.push_back(skill_load_failed(failure));
      }
    } else {
      out.push_back(reload_ok(call.id));
      changed();
      // A skill that is still not available says so again.
      if (!registry->skills().contains(*reloaded)) {
        for (const auto& failure : registry->failures()) {
          if (failure.skill == *reloaded) out.push_back(skill_load_failed(failure));
        }
      }
    }
    Owner& owner = owners[skill];
    owner.reload_running = false;
    owner.reloading_tools.clear();
    const bool available = reloaded && registry->skills().contains(*reloaded);
    // The application's reload gives the skill its restarts afresh.
    if (available) owner.restarts.clear();
    if (owner.restart_replaced) {
      owner.restart_replaced = false;
      out.push_back(skill_status(skill, available ? "ready" : "failed"));
    }
    calls.erase(seq);
    call_ended.notify_all();
    waiting_changed.notify_all();
    // A new server that has ended already is restarted.
    if (reloaded) check_ended_locked(*reloaded, out);
    advance_lane_locked(skill, out);
    emit(lock, out);
  }

  // A reload held in the skill's lane takes the place of its restart: it
  // goes first, and the calls that waited for the restart wait for it.
  void replace_restart_locked(const std::string& skill, std::vector<Json>& out) {
    Owner& owner = owners[skill];
    owner.restart = Restart{};
    owner.restart_replaced = true;
    const auto reload =
        std::find_if(owner.held.begin(), owner.held.end(), [&](std::uint64_t seq) { return calls.at(seq).reload; });
    const std::uint64_t seq = *reload;
    owner.held.erase(reload);
    owner.held.push_front(seq);
    advance_lane_locked(skill, out);
  }

  bool holds_reload_locked(const Owner& owner) const {
    return std::any_of(owner.held.begin(), owner.held.end(), [&](std::uint64_t seq) { return calls.at(seq).reload; });
  }

  void on_server_ended(const std::string& skill, std::uint64_t client_serial) override {
    std::unique_lock lock(mutex);
    std::vector<Json> out;
    server_ended_locked(skill, client_serial, out);
    emit(lock, out);
  }

  // The loaded skill's server has ended already (it ended before its entry
  // was made, so its end was not heard of).
  void check_ended_locked(const std::string& skill, std::vector<Json>& out) {
    McpClient* client = registry->client_of(skill);
    if (client != nullptr && client->server_exit()) server_ended_locked(skill, client->serial(), out);
  }

  // The server of the skill's entry ended without being asked to: the
  // front-end hears of it, and a restart is planned unless a reload waits
  // to replace it or the input has ended.
  void server_ended_locked(const std::string& skill, std::uint64_t client_serial, std::vector<Json>& out) {
    if (registry == nullptr) return;
    McpClient* client = registry->client_of(skill);
    // Released, or replaced: it was asked to end.
    if (client == nullptr || client->serial() != client_serial) return;
    Owner& owner = owners[skill];
    if (owner.ended_serial == client_serial) return;
    owner.ended_serial = client_serial;
    const std::optional<ServerExit> exit = client->server_exit();
    const std::optional<int> code = exit ? exit->exit_code : std::nullopt;
    std::string tail = exit ? exit->stderr_tail : std::string();
    owner.restart.reason =
        code ? fmt::format("skill server exited (status {})", *code) : std::string("skill server closed its output");
    if (!tail.empty()) owner.restart.reason += "; standard error: " + tail.substr(0, tail.find_last_not_of('\n') + 1);
    logger().warn("skill '{}': {}", skill, one_line(owner.restart.reason));
    out.push_back(skill_exited(skill, code, std::move(tail)));
    if (input_done) return;
    if (holds_reload_locked(owner)) {
      owner.restart_replaced = true;
      return;
    }
    owner.restart.active = true;
    plan_restart_locked(skill, out);
  }

  // The next attempt after its back-off, or the end of the skill once the
  // window holds as many restarts as allowed.
  void plan_restart_locked(const std::string& skill, std::vector<Json>& out) {
    Owner& owner = owners[skill];
    const auto now = Clock::now();
    while (!owner.restarts.empty() && now - owner.restarts.front() >= k_restart_window) owner.restarts.pop_front();
    if (owner.restarts.size() >= k_max_restarts) {
      give_up_locked(skill, out);
      return;
    }
    owner.restart.due = now + restart_backoff * (std::int64_t{1} << owner.restarts.size());
    logger().info("skill '{}': restarting in {} ms", skill,
                  std::chrono::duration_cast<std::chrono::milliseconds>(owner.restart.due - now).count());
    timer_wake.notify_one();
  }

  // On the timer thread once the back-off is over.
  void start_restart_locked(const std::string& skill, std::vector<Json>& out) {
    Owner& owner = owners[skill];
    std::optional<RestartPlan> plan = registry->restart_plan(skill);
    if (!plan) {
      owner.restart = Restart{};
      advance_lane_locked(skill, out);
      return;
    }
    owner.restart.running = true;
    owner.restart.due = Clock::time_point::max();
    owner.restarts.push_back(Clock::now());
    ++restarts_running;
    out.push_back(skill_status(skill, "restarting"));
    logger().info("skill '{}': restarting (restart {} within {} minutes)", skill, owner.restarts.size(),
                  k_restart_window.count());
    std::thread([self = shared_from_this(), skills = registry, plan = std::move(*plan)]() mutable {
      self->run_restart(*skills, std::move(plan));
    }).detach();
  }

  // One attempt: the server started again with its command, entered in
  // place of the ended one.
  void run_restart(SkillRegistry& skills, RestartPlan plan) {
    const std::string skill = plan.name;
    PreparedLoad prepared = skills.prepare_restart(std::move(plan));
    std::unique_lock lock(mutex);
    --restarts_running;
    call_ended.notify_all();
    if (registry == nullptr) return;
    Owner& owner = owners[skill];
    owner.restart.running = false;
    std::vector<Json> out;
    McpClient* current = registry->client_of(skill);
    if (prepared.loaded && (current == nullptr || current->serial() != owner.ended_serial)) {
      // A reload under another name replaced the skill meanwhile: the
      // restarted server is not needed.
      to_release.push_back(std::move(*prepared.loaded));
      owner.restart = Restart{};
      out.push_back(skill_status(skill, current != nullptr ? "ready" : "failed"));
    } else if (prepared.loaded) {
      std::optional<LoadedSkill> ended = registry->take_skill(skill);
      const std::vector<Json> before = ended ? ended->client->tools() : std::vector<Json>();
      if (ended) to_release.push_back(std::move(*ended));
      (void)registry->commit_load(std::move(prepared));
      std::vector<Json> added;
      std::vector<Json> removed;
      if (McpClient* client = registry->client_of(skill)) compare_tools(before, client->tools(), added, removed);
      owner.restart = Restart{};
      owner.relist = Relist{};
      logger().info("skill '{}': restarted", skill);
      out.push_back(skill_status(skill, "ready"));
      if (!added.empty() || !removed.empty()) {
        registry->warn_shared_tool_names(skill);
        out.push_back(with_owners(capabilities_changed(std::move(added), std::move(removed))));
      }
      check_ended_locked(skill, out);
    } else {
      owner.restart.reason = prepared.failures.empty() ? prepared.error.value_or(std::string())
                                                       : prepared.failures.front().message.value_or(std::string());
      logger().warn("skill '{}': restart failed: {}", skill, one_line(owner.restart.reason));
      if (holds_reload_locked(owner)) {
        replace_restart_locked(skill, out);
      } else if (input_done) {
        // The host is ending: no further attempt; the calls that waited
        // fail on the ended server.
        owner.restart = Restart{};
      } else {
        plan_restart_locked(skill, out);
      }
    }
    advance_lane_locked(skill, out);
    emit(lock, out);
  }

  // The last restart allowed did not bring the skill back: its tools go,
  // and it is recorded as failed. The calls that waited fail.
  void give_up_locked(const std::string& skill, std::vector<Json>& out) {
    Owner& owner = owners[skill];
    const std::string reason = fmt::format("gave up after {} restarts within {} minutes: {}", owner.restarts.size(),
                                           k_restart_window.count(), owner.restart.reason);
    logger().error("skill '{}': {}", skill, one_line(reason));
    owner.restart = Restart{};
    std::vector<Json> removed;
    if (std::optional<LoadedSkill> ended = registry->take_skill(skill)) {
      removed = ended->client->tools();
      to_release.push_back(std::move(*ended));
    }
    out.push_back(skill_status(skill, "failed"));
    if (!removed.empty()) out.push_back(with_owners(capabilities_changed({}, std::move(removed))));
    PreparedLoad failed;
    failed.name = skill;
    failed.error = reason;
    failed.failures.push_back(SkillLoadFailure{skill, k_reason_start_failed, {}, reason});
    out.push_back(skill_load_failed(failed.failures.front()));
    (void)registry->commit_load(std::move(failed));
    advance_lane_locked(skill, out);
  }

  void on_tool_call(Json& message, Json id) {
    Call call;
    call.id = std::move(id);
    call.id_text = to_compact(call.id);
    call.tool = string_member(message, "tool");
    call.args = Json::object();
    if (auto it = message.find("args"); it != message.end()) call.args = std::move(*it);
    if (auto it = message.find("progress"); it != message.end() && it->is_boolean()) call.progress = it->get<bool>();
    if (auto it = message.find("skill"); it != message.end() && it->is_string()) {
      call.skill = it->get<std::string>();
      call.named_skill = true;
    }

    std::unique_lock lock(mutex);
    std::vector<Json> out;
    if (call.named_skill) {
      // Waits for a reload of that skill as any call to it does; otherwise
      // the skill must be there and offer the tool.
      const auto lane = owners.find(call.skill);
      const bool reloading = lane != owners.end() && lane->second.reload_running;
      const std::shared_ptr<McpClient> client = registry->shared_client_of(call.skill);
      if (!reloading && (client == nullptr || !offers_tool(*client, call.tool))) {
        failed_call(call, client == nullptr ? fmt::format("skill '{}' not found", call.skill) : unknown_tool_text(call),
                    out);
        emit(lock, out);
        return;
      }
    } else if (auto owner = registry->find_tool_owner(call.tool); owner) {
      call.skill = (*owner)->name();
    } else {
      // A tool of a skill that is being reloaded waits for the reload.
      for (const auto& [skill, lane] : owners) {
        if (lane.reload_running && std::find(lane.reloading_tools.begin(), lane.reloading_tools.end(), call.tool) !=
                                       lane.reloading_tools.end()) {
          call.skill = skill;
        }
      }
      if (call.skill.empty()) {
        failed_call(call, owner.error(), out);
        emit(lock, out);
        return;
      }
    }
    const std::uint64_t seq = next_seq++;
    const std::string skill = call.skill;
    Owner& lane = owners[skill];
    // A call to a skill that is restarting waits within its time-out.
    if (lane.restart.active) {
      call.deadline = Clock::now() + request_timeout;
      timer_wake.notify_one();
    }
    calls.emplace(seq, std::move(call));
    if (lane.reload_running || lane.restart.active || !lane.held.empty()) {
      lane.held.push_back(seq);
    } else {
      send_call_locked(seq, out);
    }
    emit(lock, out);
  }

  // A reload goes to the skill it replaces: the skill that the folder of
  // that name holds, or else the loaded skill of that name, reloaded from
  // its own folder.
  void on_reload(const Json& message, Json id) {
    Call call;
    call.reload = true;
    call.id = std::move(id);
    call.id_text = to_compact(call.id);
    call.asked = string_member(message, "skill");
    logger().info("reloading skill: {}", call.asked);
    // The skills directories never change: looked up outside the guard.
    call.folder = registry->find_reload_folder(call.asked);
    std::optional<std::string> named;
    if (call.folder) named = manifest_name_in(*call.folder);
    std::unique_lock lock(mutex);
    if (named) {
      call.skill = *named;
    } else if (call.folder) {
      call.skill = registry->skill_loaded_from(*call.folder).value_or(call.asked);
    } else {
      call.skill = call.asked;
      if (const auto it = registry->skills().find(call.asked); it != registry->skills().end()) {
        call.folder = it->second.folder;
      }
    }
    const std::uint64_t seq = next_seq++;
    const std::string skill = call.skill;
    calls.emplace(seq, std::move(call));
    Owner& owner = owners[skill];
    std::vector<Json> out;
    if (owner.restart.active) {
      // It takes the place of the restart: at once during a back-off, after
      // the attempt that is starting the server.
      owner.held.push_back(seq);
      if (!owner.restart.running) replace_restart_locked(skill, out);
    } else if (!owner.reload_running && owner.held.empty() && owner.running_calls == 0) {
      start_reload_locked(seq);
    } else {
      owner.held.push_back(seq);
    }
    emit(lock, out);
  }

  // Read as soon as it arrives, even while calls fill the limit: it ends the
  // call in flight of that id, or the one still waiting to be dispatched.
  void on_cancel(const Json& message) {
    const Json id = message.is_object() ? message.value("id", Json()) : Json();
    if (!id.is_string() && !id.is_number()) {
      logger().warn("cancelToolCall without a usable id: {}", to_compact(message));
      return;
    }
    const std::string id_text = to_compact(id);
    std::unique_lock lock(mutex);
    // Lines before it are dispatched first, unless calls fill the limit.
    waiting_changed.wait(lock, [&] { return (waiting.empty() && !dispatching) || calls.size() >= k_max_in_flight; });
    for (auto& [seq, call] : calls) {
      if (call.reload || call.id_text != id_text) continue;
      std::vector<Json> out;
      if (call.sent && !withdraw_locked(call, k_cancelled_by_application)) break;
      if (!call.sent) std::erase(owners[call.skill].held, seq);
      logger().info("tool call cancelled: tool={}, id={}", call.tool, id_text);
      out.push_back(tool_error(call.id, k_cancelled_error));
      end_call_locked(seq, out);
      emit(lock, out);
      return;
    }
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (it->type != "toolCall" || to_compact(it->id) != id_text) continue;
      logger().info("tool call cancelled: tool={}, id={}", string_member(it->message, "tool"), id_text);
      std::vector<Json> out{tool_error(it->id, k_cancelled_error)};
      waiting.erase(it);
      waiting_changed.notify_all();
      emit(lock, out);
      return;
    }
    lock.unlock();
    logger().warn("cancelToolCall for no tool call in flight: id={}", id_text);
  }

  void on_notification(const std::string& skill, std::uint64_t client_serial, const std::string& method,
                       const Json& params) override {
    if (method == "notifications/progress") {
      on_progress(skill, client_serial, params);
    } else if (method == "notifications/tools/list_changed") {
      on_list_changed(skill, client_serial);
    }
  }

  void on_progress(const std::string& skill, std::uint64_t client_serial, const Json& params) {
    const Json token = params.is_object() ? params.value("progressToken", Json()) : Json();
    if (token.is_null()) {
      log::get(k_client_log_target).debug("McpClient[{}]: dropped a progress notification without a token", skill);
      return;
    }
    const auto progress = params.find("progress");
    if (progress == params.end() || !progress->is_number()) {
      log::get(k_client_log_target)
          .debug("McpClient[{}]: dropped a progress notification without a numeric progress", skill);
      return;
    }
    std::unique_lock lock(mutex);
    for (auto& [seq, call] : calls) {
      if (!call.sent || call.reload || call.progress_token == 0 || call.client_serial != client_serial ||
          !(token.is_number_unsigned() && token.get<std::uint64_t>() == call.progress_token)) {
        continue;
      }
      Json update{{"id", call.id}, {"progress", *progress}, {"type", "toolProgress"}};
      if (auto text = params.find("message"); text != params.end()) update["message"] = *text;
      if (auto total = params.find("total"); total != params.end()) update["total"] = *total;
      call.deadline = Clock::now() + request_timeout;
      emit(lock, {update});
      return;
    }
    lock.unlock();
    log::get(k_client_log_target).debug("McpClient[{}]: dropped a progress notification with an unknown token", skill);
  }

  void on_list_changed(const std::string& skill, std::uint64_t client_serial) {
    std::unique_lock lock(mutex);
    if (registry == nullptr) return;
    McpClient* client = registry->client_of(skill);
    if (client == nullptr || client->serial() != client_serial) return;
    Relist& relist = owners[skill].relist;
    if (relist.running && relist.client_serial == client_serial) {
      relist.again = true;
      return;
    }
    start_relist_locked(skill, *client);
  }

  // Modern era: a skill whose tools list outlived its "ttlMs" lists them
  // again, as if the server had said they changed; the front-end gets the
  // list held until then, and a capabilitiesChanged if it changed.
  void relist_stale_locked() {
    for (const auto& [skill, loaded] : registry->skills()) {
      if (!loaded.client->tools_stale()) continue;
      const Relist& relist = owners[skill].relist;
      if (relist.running && relist.client_serial == loaded.client->serial()) continue;
      start_relist_locked(skill, *loaded.client);
    }
  }

  void start_relist_locked(const std::string& skill, McpClient& client) {
    Relist& relist = owners[skill].relist;
    auto id = client.request_async("tools/list", Json::object(),
                                   [self = shared_from_this(), skill, serial = client.serial()](Result<Json> outcome) {
                                     self->on_relist_outcome(skill, serial, std::move(outcome));
                                   });
    relist.client_serial = client.serial();
    relist.running = id.ok();
    relist.again = false;
  }

  void on_relist_outcome(const std::string& skill, std::uint64_t client_serial, Result<Json> outcome) {
    std::unique_lock lock(mutex);
    if (registry == nullptr) return;
    Relist& relist = owners[skill].relist;
    if (relist.client_serial != client_serial) return;
    relist.running = false;
    McpClient* client = registry->client_of(skill);
    if (client == nullptr || client->serial() != client_serial) return;
    std::vector<Json> out;
    if (!outcome) {
      logger().warn("cannot list the tools of skill '{}' again: {}", skill, outcome.error());
    } else if (outcome->is_object() && outcome->contains("tools") && (*outcome)["tools"].is_array()) {
      auto tools = (*outcome)["tools"].get<std::vector<Json>>();
      std::vector<Json> added;
      std::vector<Json> removed;
      compare_tools(client->tools(), tools, added, removed);
      client->set_tools(std::move(tools));
      client->note_listed(*outcome);
      if (!added.empty() || !removed.empty()) {
        registry->warn_shared_tool_names(skill);
        out.push_back(with_owners(capabilities_changed(std::move(added), std::move(removed))));
      }
    }
    if (relist.again) start_relist_locked(skill, *client);
    emit(lock, out);
  }

  // Gives up on calls whose wait is over, telling their servers, and starts
  // the restarts whose back-off is over.
  void run_timer() {
    std::unique_lock lock(mutex);
    while (!closed) {
      // Calls sent, and calls waiting for a restart, have a deadline.
      auto earliest = Clock::time_point::max();
      for (const auto& [seq, call] : calls) {
        if (!call.reload) earliest = std::min(earliest, call.deadline);
      }
      for (const auto& [skill, owner] : owners) {
        if (owner.restart.active && !owner.restart.running) earliest = std::min(earliest, owner.restart.due);
      }
      if (earliest == Clock::time_point::max()) {
        timer_wake.wait(lock);
        continue;
      }
      if (Clock::now() < earliest) {
        timer_wake.wait_until(lock, earliest);
        continue;
      }
      std::vector<Json> out;
      const auto now = Clock::now();
      std::vector<std::uint64_t> expired;
      for (auto& [seq, call] : calls) {
        if (call.reload || call.deadline > now) continue;
        if (!call.sent) {
          std::erase(owners[call.skill].held, seq);
          failed_call(call, "MCP request timed out: tools/call", out);
          expired.push_back(seq);
        } else if (withdraw_locked(call, "timed out")) {
          failed_call(call, "MCP request timed out: tools/call", out);
          expired.push_back(seq);
        } else {
          // Its reply is being delivered.
          call.deadline = Clock::time_point::max();
        }
      }
      for (const auto seq : expired) end_call_locked(seq, out);
      if (registry != nullptr) {
        std::vector<std::string> due;
        for (const auto& [skill, owner] : owners) {
          if (owner.restart.active && !owner.restart.running && owner.restart.due <= now) due.push_back(skill);
        }
        for (const auto& skill : due) start_restart_locked(skill, out);
      }
      emit(lock, out);
      lock.lock();
    }
  }

  // On the input thread: a cancellation is handled at once, anything else
  // waits its turn for the dispatcher, in order.
  void accept(Json message) {
    Json id = nullptr;
    if (message.is_object()) {
      if (auto it = message.find("id"); it != message.end()) id = *it;
    }
    std::string type = string_member(message, "type");
    if (type == "cancelToolCall") {
      on_cancel(message);
      return;
    }
    std::unique_lock lock(mutex);
    waiting_changed.wait(lock, [&] { return waiting.size() < k_max_waiting_lines; });
    waiting.push_back(Waiting{std::move(type), std::move(id), std::move(message)});
    waiting_changed.notify_all();
  }

  // The dispatcher: takes the waiting lines in order, each once there is
  // room under the limit of calls in flight, until the input has ended and
  // none is left.
  void run_dispatcher() {
    std::unique_lock lock(mutex);
    for (;;) {
      waiting_changed.wait(lock, [&] { return waiting.empty() ? input_done : calls.size() < k_max_in_flight; });
      if (waiting.empty()) return;
      Waiting next = std::move(waiting.front());
      waiting.pop_front();
      dispatching = true;
      lock.unlock();
      dispatch(std::move(next));
      lock.lock();
      dispatching = false;
      waiting_changed.notify_all();
    }
  }

  void dispatch(Waiting line) {
    if (line.type == "toolCall") {
      on_tool_call(line.message, std::move(line.id));
    } else if (line.type == "listTools") {
      std::unique_lock lock(mutex);
      relist_stale_locked();
      emit(lock, {with_owners(tool_list(std::move(line.id), registry->all_tools()))});
    } else if (line.type == "reloadSkill") {
      on_reload(line.message, std::move(line.id));
    } else {
      logger().warn("unknown message type from Qt: {}", line.type);
      std::unique_lock lock(mutex);
      emit(lock, {unknown_type_error(std::move(line.id), line.type)});
    }
  }

  // The one place where the servers are released, once the input has ended
  // and every call is answered: each sees the end of its input.
  void release_servers(std::unique_lock<std::mutex>& lock) {
    std::map<std::string, LoadedSkill> released;
    if (registry != nullptr) released = registry->take_all();
    closed = true;
    registry = nullptr;
    timer_wake.notify_all();
    lock.unlock();
    released.clear();
  }
};

ConcurrentHost::ConcurrentHost(platform::NativeHandle output, std::chrono::milliseconds request_timeout,
                               std::chrono::milliseconds restart_backoff)
    : m_state(std::make_shared<State>(output, request_timeout, restart_backoff)) {}

ConcurrentHost::~ConcurrentHost() {
  {
    std::lock_guard lock(m_state->mutex);
    m_state->closed = true;
    m_state->registry = nullptr;
  }
  m_state->timer_wake.notify_all();
  if (m_state->timer.joinable()) m_state->timer.join();
}

std::shared_ptr<ServerEvents> ConcurrentHost::events() const { return m_state; }

void ConcurrentHost::start(SkillRegistry& registry) {
  registry.scan_skills_concurrently(k_max_parallel_starts);
  std::unique_lock lock(m_state->mutex);
  m_state->registry = &registry;
  registry.warn_shared_tool_names();
  std::vector<Json> out{m_state->with_owners(capabilities_ready(registry.all_tools()))};
  for (const auto& failure : registry.failures()) out.push_back(skill_load_failed(failure));
  // A server that ended before the report is restarted once serving starts.
  std::vector<std::string> names;
  for (const auto& [name, skill] : registry.skills()) names.push_back(name);
  for (const auto& name : names) m_state->check_ended_locked(name, out);
  m_state->emit(lock, out);
}

Result<void> ConcurrentHost::serve(ByteSource& input) {
  m_state->timer = std::thread([state = m_state] { state->run_timer(); });
  m_state->dispatcher = std::thread([state = m_state] { state->run_dispatcher(); });
  LineReader reader(input);
  auto outcome = read_json_lines(
      reader, [&](Json message) { m_state->accept(std::move(message)); },
      [](std::string_view text, std::string_view error) {
        logger().warn("invalid JSON from Qt: {} \u2014 {}", text, error);
      });
  if (outcome) logger().info("tallowfen-skill-host stdin closed, exiting");
  {
    std::lock_guard lock(m_state->mutex);
    m_state->input_done = true;
  }
  m_state->waiting_changed.notify_all();
  m_state->dispatcher.join();
  std::unique_lock lock(m_state->mutex);
  // Restarts still in their back-off are not waited for: the calls that
  // waited for them fail on the ended server.
  std::vector<Json> out;
  for (auto& [skill, owner] : m_state->owners) {
    if (!owner.restart.active || owner.restart.running) continue;
    owner.restart = State::Restart{};
    m_state->advance_lane_locked(skill, out);
  }
  m_state->emit(lock, out);
  lock.lock();
  // Every call is answered, and every restart attempt over, before the
  // host ends.
  m_state->call_ended.wait(lock, [&] { return m_state->calls.empty() && m_state->restarts_running == 0; });
  m_state->release_servers(lock);
  // The last reply is written by the time the writer is free.
  { std::lock_guard writing(m_state->output_mutex); }
  if (m_state->timer.joinable()) m_state->timer.join();
  return outcome;
}

}  // namespace tallowfen
