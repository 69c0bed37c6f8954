// The host in concurrent mode under seeded random interleavings of calls,
// cancellations, reloads (by folder and by manifest name), bursts of list
// changes, and hanging, dying and flooding servers, over real pipes. A
// server that dies is restarted (with a short back-off) until it has been
// restarted 5 times, then given up until a reload brings it back. After
// every run the invariants are checked: each request answered exactly once
// with its own content, no progress after a reply, the front-end's view of
// the tools equal to listTools once quiet, each skill's status lines in an
// order its life allows and at most 5 restarts between reloads, the exit
// within bounds after the end of input, no server left, memory bounded.
//
// TALLOWFEN_RANDOM_SEED picks the seed of the first run (a failing run
// prints its seed); TALLOWFEN_RANDOM_RUNS how many runs, one by default.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_skill.h"
#include "platform/file.h"
#include "platform/os.h"
#include "platform/process_resources.h"
#include "tallowfen/json_text.h"
#include "test_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tallowfen::Json;
using test_support::make_program_skill;
using test_support::TempDir;

namespace {

constexpr std::uint64_t k_mib = 1 << 20;
constexpr int k_operations = TEST_SANITIZED ? 60 : TEST_EMULATED ? 80 : 150;
// Short, so that restarts, and giving up after the fifth, happen in a run.
constexpr int k_restart_backoff_ms = 20;

// What the front-end may receive for one request.
struct Expected {
  // The exact result of success, when one is allowed.
  std::optional<Json> result;
  // An error is allowed: the server may die under it, or it is cancelled.
  bool may_fail = false;
  bool progress = false;
  // A reload: the name it asks for.
  std::string reload;
};

struct Run {
  std::vector<Json> lines;
  std::map<std::string, Expected> expected;  // by the compact id
};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const auto value = platform::get_env(name);
  if (!value || value->empty()) return fallback;
  return std::strtoull(value->c_str(), nullptr, 10);
}

// Skills: "a" in folder "al_a" (reloaded by either name), "b", and "c",
// the only one that dies and floods.
Run make_run(std::uint64_t seed) {
  std::mt19937_64 random(seed);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); };
  Run run;
  std::vector<std::string> call_ids;
  std::vector<std::pair<int, std::string>> hangs;  // cancelled at that step
  for (int step = 0; step < k_operations; ++step) {
    for (auto it = hangs.begin(); it != hangs.end();) {
      if (it->first > step) {
        ++it;
        continue;
      }
      run.lines.push_back(Json{{"id", it->second}, {"type", "cancelToolCall"}});
      it = hangs.erase(it);
    }
    const std::string id = "r" + std::to_string(step);
    const std::string skill = std::string(1, "abc"[pick(3)]);
    const std::string prefix = skill + "_";
    Expected expected;
    expected.may_fail = skill == "c";
    Json line{{"id", id}, {"type", "toolCall"}};
    switch (pick(12)) {
      case 0:
      case 1:
        line["tool"] = prefix + "echo";
        line["args"] = Json{{"n", step}};
        expected.result = tallowfen::to_compact(line["args"]);
        break;
      case 2:
      case 3:
        line["tool"] = prefix + "slow";
        line["args"] = Json{{"ms", pick(200)}, {"text", "slow " + id}};
        expected.result = "slow " + id;
        break;
      case 4:
        line["tool"] = prefix + "progress";
        line["args"] = Json{{"ms", 5 + pick(20)}, {"steps", 1 + pick(3)}};
        line["progress"] = true;
        expected.progress = true;
        expected.result = "progress done";
        break;
      case 5:
        // Hangs until it is cancelled a few steps later.
        line["tool"] = prefix + "slow";
        line["args"] = Json{{"ms", 600000}};
        expected.may_fail = true;
        hangs.emplace_back(step + 1 + pick(8), id);
        break;
      case 6:
        line["tool"] = prefix + "list_changed_loop";
        line["args"] = Json{{"count", 20 + pick(50)}};
        expected.result = "looped";
        break;
      case 7:
        line["tool"] = "c_die";
        line["args"] = Json::object();
        expected.may_fail = true;
        break;
      case 8:
        line["tool"] = "c_flood";
        line["args"] = Json{{"lines", 2000 + pick(4000)}};
        expected.may_fail = true;
        expected.result = "through the flood";
        break;
      case 9:
      case 10: {
        const std::vector<std::string> names{"al_a", "a", "b", "c"};
        line = Json{{"id", id}, {"skill", names[static_cast<std::size_t>(pick(4))]}, {"type", "reloadSkill"}};
        expected.result = "ok";
        expected.reload = line["skill"];
        break;
      }
      default:
        if (call_ids.empty()) {
          line = Json{{"id", id}, {"type", "listTools"}};
          expected.result = Json();
        } else {
          // A cancellation of an earlier call, answered or not.
          const std::string target = call_ids[static_cast<std::size_t>(pick(static_cast<int>(call_ids.size())))];
          run.lines.push_back(Json{{"id", target}, {"type", "cancelToolCall"}});
          run.expected[tallowfen::to_compact(Json(target))].may_fail = true;
          continue;
        }
    }
    if (line["type"] == "toolCall") call_ids.push_back(id);
    run.lines.push_back(line);
    run.expected[tallowfen::to_compact(Json(id))] = expected;
  }
  for (const auto& [step, id] : hangs) run.lines.push_back(Json{{"id", id}, {"type", "cancelToolCall"}});
  return run;
}

std::set<std::string> texts(const Json& tools) {
  std::set<std::string> out;
  for (const auto& tool : tools) out.insert(tallowfen::to_compact(tool));
  return out;
}

// One run; its failures name the seed. With `modern_b`, skill "b" speaks MCP
// 2026-07-28 only and its manifest asks for it, so its calls, reloads and
// list changes go through the probe, the per-request _meta and the
// subscription stream.
void run_once(std::uint64_t seed, bool modern_b = false) {
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TALLOWFEN_RANDOM_SEED=" + std::to_string(seed) + " repeats it)");
  Run run = make_run(seed);
  TempDir temp;
  const fs::path dir = temp.path() / "skills";
  make_program_skill(dir, "al_a", "a", {"--prefix", "a_", "--extra-tools", "1"});
  std::vector<std::string> args_b{"--prefix", "b_", "--extra-tools", "1"};
  if (modern_b) args_b.insert(args_b.end(), {"--mode", "modern"});
  make_program_skill(dir, "b", "b", args_b);
  if (modern_b) {
    test_support::write_file(dir / "b" / "SKILL.md",
                             "---\nname: b\nmetadata:\n  tallowfen:\n    protocol: modern\n  openclaw:\n    install:\n"
                             "      - id: main\n        kind: binary\n        package: srv\n---\n");
  }
  make_program_skill(dir, "c", "c", {"--prefix", "c_", "--extra-tools", "1"});
  std::vector<std::string> argv{test_support::host_binary(), "--skills-dir", platform::path_to_utf8(dir)};
  test_support::Driver host(
      std::move(argv), temp.path(),
      {"HOME=" + (temp.path() / "home").string(), "NO_COLOR=1", "TALLOWFEN_LOG=warn", "TALLOWFEN_CONCURRENT=1",
       "TALLOWFEN_RESTART_BACKOFF_MS=" + std::to_string(k_restart_backoff_ms)});

  std::set<std::string> view;
  // Each skill's last status line, and its restarts since the last reload.
  std::map<std::string, std::string> states;
  int c_restarts = 0;
  std::map<std::string, int> status_counts;
  std::map<std::string, int> answers;
  std::set<std::string> replied;
  std::string violations;
  const auto violation = [&](const std::string& text) {
    if (violations.size() < 4000) violations += text + "\n";
  };
  // Applies one line from the host to what the test knows.
  const auto take = [&](const std::string& raw) -> Json {
    const Json line = Json::parse(raw, nullptr, false);
    const std::string type = line.value("type", "");
    if (type == "capabilitiesReady") {
      view = texts(line["tools"]);
    } else if (type == "capabilitiesChanged") {
      for (const auto& text : texts(line["removed"])) {
        if (view.erase(text) == 0) violation("removed what was not there: " + text);
      }
      for (const auto& text : texts(line["added"])) {
        if (!view.insert(text).second) violation("added what was there: " + text);
      }
    } else if (type == "toolProgress") {
      const std::string id = tallowfen::to_compact(line["id"]);
      if (replied.contains(id)) violation("progress after the reply: " + raw);
      const auto it = run.expected.find(id);
      if (it == run.expected.end() || !it->second.progress) violation("progress not asked for: " + raw);
    } else if (type == "toolResult" || type == "toolError") {
      const std::string id = tallowfen::to_compact(line["id"]);
      if (++answers[id] > 1) violation("answered again: " + raw);
      replied.insert(id);
      const auto it = run.expected.find(id);
      if (it == run.expected.end()) {
        if (id != "\"quiet\"") violation("an answer to no request: " + raw);
      } else if (type == "toolError") {
        if (!it->second.may_fail) violation("failed: " + raw);
      } else if (it->second.result && !it->second.result->is_null() && line["result"] != *it->second.result) {
        violation("not its own content: " + raw);
      } else if (!it->second.result) {
        violation("a result where none can be: " + raw);
      }
      if (it != run.expected.end() && it->second.reload == "c" && type == "toolResult") c_restarts = 0;
    } else if (type == "skillStatus") {
      // Only "c" dies, with status 3; a restart follows an exit, and ends
      // ready or failed; at most 5 restarts between reloads.
      const std::string skill = line.value("skill", "");
      const std::string state = line.value("state", "");
      const std::string before = states[skill];
      if (skill != "c") violation("a status of a skill that never dies: " + raw);
      if (state == "exited") {
        if (line.value("exitCode", -1) != 3 || !line.value("stderrTail", Json()).is_string()) {
          violation("not the exit of c_die: " + raw);
        }
      } else if (state == "restarting") {
        if (before != "exited" && before != "restarting") violation("a restart after " + before + ": " + raw);
        if (++c_restarts > 5) violation("more than 5 restarts: " + raw);
      } else if (state == "ready" || state == "failed") {
        if (before != "exited" && before != "restarting") violation("an end of a restart after " + before + ": " + raw);
      } else {
        violation("an unknown state: " + raw);
      }
      states[skill] = state;
      ++status_counts[state];
    } else if (type != "skillLoadFailed") {
      violation("unexpected: " + raw);
    }
    return line;
  };
  ASSERT_NO_FATAL_FAILURE(take(host.read_line(30s).value_or("{}")));
  EXPECT_FALSE(view.empty());

  std::thread writer([&] {
    std::mt19937_64 pause(seed ^ 0x9e3779b97f4a7c15ULL);
    for (const auto& line : run.lines) {
      host.send(tallowfen::to_compact(line));
      if (pause() % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause() % 15));
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (answers.size() < run.expected.size() && std::chrono::steady_clock::now() < deadline) {
    const auto line = host.read_line(1s);
    if (line) take(*line);
  }
  writer.join();
  for (const auto& [id, expected] : run.expected) {
    if (!answers.contains(id)) violation("never answered: " + id);
  }
  // Quiet: every call answered; re-lists the last calls asked for are done.
  std::this_thread::sleep_for(500ms);
  host.send(R"({"id":"quiet","type":"listTools"})");
  for (;;) {
    const auto raw = host.read_line(30s);
    if (!raw) {
      violation("no reply to the last listTools");
      break;
    }
    const Json line = take(*raw);
    if (line.value("id", Json()) == "quiet") {
      if (texts(line["tools"]) != view) violation("the view differs from listTools: " + *raw);
      break;
    }
  }
  const auto peak = platform::peak_memory_bytes(host.pid());
  ASSERT_TRUE(peak.ok()) << peak.error();
  EXPECT_LT(*peak, 256 * k_mib) << "the host held " << *peak << " bytes at its peak";
  std::vector<long> servers;
  if (auto resources = platform::process_resources(host.pid())) {
    for (const auto& child : resources->children) servers.push_back(child.id);
  }
  host.close_stdin();
  const auto status = host.wait(10s);
  EXPECT_EQ(status, std::optional<int>(0)) << "the host did not end within 10 s of the end of its input";
  const auto rest = host.read_line(1s);
  if (rest) violation("a line after the end: " + *rest);
  std::this_thread::sleep_for(2s);
  for (const long pid : servers) {
    if (test_support::process_alive(pid)) violation("server left running: " + std::to_string(pid));
  }
  EXPECT_EQ(violations, "");
  std::printf("ConcurrentRandom: %d exits, %d restarts, %d ready again, %d given up\n", status_counts["exited"],
              status_counts["restarting"], status_counts["ready"], status_counts["failed"]);
}

void seeded_runs(bool modern_b) {
  const auto first = env_number("TALLOWFEN_RANDOM_SEED", std::random_device{}());
  const auto runs = env_number("TALLOWFEN_RANDOM_RUNS", 1);
  for (std::uint64_t i = 0; i < runs; ++i) {
    const std::uint64_t seed = first + i;
    std::printf("ConcurrentRandom: seed %llu\n", static_cast<unsigned long long>(seed));
    run_once(seed, modern_b);
    if (::testing::Test::HasFailure()) {
      std::printf("ConcurrentRandom: run failed; repeat it with TALLOWFEN_RANDOM_SEED=%llu\n",
                  static_cast<unsigned long long>(seed));
      break;
    }
  }
}

}  // namespace

TEST(ConcurrentRandom, SeededInterleavingsKeepEveryInvariant) { seeded_runs(false); }

TEST(ConcurrentRandom, SeededInterleavingsWithAModernSkill) { seeded_runs(true); }
