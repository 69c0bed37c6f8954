// Requests served side by side (McpServer's max_concurrent above one), over
// real pipes: calls meet while they run, cancels and progress reach the
// right call, every line comes out whole, and the read-ahead queue stops
// at its bound.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client.h"
#include "tallowfen/byte_source.h"
#include "tallowfen/json_text.h"

namespace {

using namespace rillwork_test;
using namespace std::chrono_literals;
using rillwork::Result;
using rillwork::ToolContext;
using rillwork::ToolDefinition;

std::vector<ToolDefinition> tools_named(std::initializer_list<const char*> names) {
  std::vector<ToolDefinition> tools;
  for (const char* name : names) tools.push_back(ToolDefinition{name, "", Json{{"type", "object"}}});
  return tools;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Handlers that count how many run at once.
struct Gauge {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void enter() {
    const int n = ++now;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
  }
  void leave() { --now; }
};

// Calls that wait for each other: each "meet" runs until `parties` of them
// have started (or k_wait passed) and yields "met" or "alone". Served one at
// a time, the first would wait alone.
TEST(RillworkConcurrent, CallsMeetWhileTheyRunAndNoMoreThanTheLimitRunAtOnce) {
  platform::prepare_process();
  const struct {
    const char* description;
    std::size_t limit;
    int calls;
    int parties;
  } cases[] = {
      {"three calls, three at once", 3, 3, 3},
      {"eight calls, eight at once", 8, 8, 8},
      {"six calls, two at once: they meet in pairs", 2, 6, 2},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    Gauge gauge;
    McpServer server(
        "meet-server", "1", tools_named({"meet"}),
        [&](std::string, Json) -> Result<Json> {
          gauge.enter();
          std::unique_lock lock(mutex);
          const int group = started++ / row.parties;
          changed.notify_all();
          const bool met = changed.wait_for(lock, k_wait, [&] { return started >= (group + 1) * row.parties; });
          gauge.leave();
          return Json(met ? "met" : "alone");
        },
        row.limit);
    Client client(server);
    std::string requests;
    for (int id = 1; id <= row.calls; ++id) requests += call(std::to_string(id), "meet", "{}");
    client.send(requests);
    std::multiset<std::string> replies;
    for (const auto& line : lines_of(client.finish())) replies.insert(line + "\n");
    std::multiset<std::string> expected;
    for (int id = 1; id <= row.calls; ++id) expected.insert(text_reply(std::to_string(id), "met"));
    EXPECT_EQ(replies, expected);
    EXPECT_EQ(gauge.most.load(), row.parties);
  }
}

// A seeded random mix of calls side by side: some report progress, some are
// cancelled while queued or running or after they ended, some run long.
// Whatever the interleaving:
//   - every output line is one whole JSON message;
//   - a call that was not cancelled gets exactly one reply, with its text;
//   - a cancelled one gets at most one, and then its whole text;
//   - progress lines carry their call's token, in order, before its reply;
//   - no more calls run at once than the limit.
// TALLOWFEN_TEST_SEED=N repeats a run.
TEST(RillworkConcurrent, RandomCallsCancelsAndProgressKeepTheirInvariants) {
  platform::prepare_process();
  std::uint64_t seed = std::random_device{}();
  if (const char* given = std::getenv("TALLOWFEN_TEST_SEED")) seed = std::strtoull(given, nullptr, 10);
  const int rounds = TEST_SANITIZED ? 4 : 12;
  for (int round = 0; round < rounds; ++round) {
    const std::uint64_t round_seed = seed + static_cast<std::uint64_t>(round);
    SCOPED_TRACE("seed " + std::to_string(round_seed) + " (TALLOWFEN_TEST_SEED=" + std::to_string(round_seed) +
                 " and --gtest_repeat=1 repeat it as the first round)");
    std::mt19937_64 random(round_seed);
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const auto limit = static_cast<std::size_t>(pick(2, 8));
    Gauge gauge;
    McpServer server(
        "random-server", "1", tools_named({"work"}),
        [&](std::string, Json arguments, ToolContext& context) -> Result<Json> {
          gauge.enter();
          const int steps = arguments.at("steps").get<int>();
          const auto pause = std::chrono::microseconds(arguments.at("pause_us").get<int>());
          for (int step = 1; step <= steps && !context.cancelled(); ++step) {
            std::this_thread::sleep_for(pause);
            context.send_progress(step, "step");
          }
          gauge.leave();
          return Json("done " + arguments.at("name").get<std::string>());
        },
        limit);
    Client client(server);

    const int calls = pick(5, 40);
    std::set<int> cancelled;
    std::set<int> with_token;
    for (int id = 1; id <= calls; ++id) {
      const Json arguments{{"name", std::to_string(id)}, {"steps", pick(0, 5)}, {"pause_us", pick(0, 3000)}};
      const bool token = pick(0, 1) == 1;
      if (token) with_token.insert(id);
      client.send(call(std::to_string(id), "work", arguments.dump(),
                       token ? R"("_meta":{"progressToken":"t)" + std::to_string(id) + R"("},)" : ""));
      if (pick(0, 3) == 0) {
        // A cancel of this call or of an earlier one, now or a little later.
        const int target = pick(1, id);
        if (pick(0, 1) == 1) std::this_thread::sleep_for(std::chrono::microseconds(pick(0, 2000)));
        client.send(cancel(std::to_string(target)));
        cancelled.insert(target);
      }
    }
    const auto output = client.finish();

    std::map<int, int> replies;
    std::map<int, int> last_progress;
    for (const auto& line : lines_of(output)) {
      auto message = tallowfen::parse_json(line);
      ASSERT_TRUE(message.ok()) << "not a whole line: " << line;
      if (message->contains("method")) {
        ASSERT_EQ(message->at("method"), "notifications/progress") << line;
        const std::string token = message->at("params").at("progressToken").get<std::string>();
        const int id = std::stoi(token.substr(1));
        EXPECT_TRUE(with_token.count(id) == 1) << line;
        EXPECT_EQ(replies.count(id), 0u) << "progress after the reply: " << line;
        const int progress = message->at("params").at("progress").get<int>();
        EXPECT_EQ(progress, last_progress[id] + 1) << line;
        last_progress[id] = progress;
        continue;
      }
      const int id = message->at("id").get<int>();
      ++replies[id];
      EXPECT_EQ(line + "\n", text_reply(std::to_string(id), "done " + std::to_string(id)));
    }
    for (int id = 1; id <= calls; ++id) {
      if (cancelled.count(id) == 0) {
        EXPECT_EQ(replies[id], 1) << "call " << id;
      } else {
        EXPECT_LE(replies[id], 1) << "call " << id;
      }
    }
    EXPECT_LE(gauge.most.load(), static_cast<int>(limit));
    if (HasFailure()) return;
  }
}

// Input handed out one line per read, counting the lines read so far.
class CountingSource final : public tallowfen::ByteSource {
 public:
  explicit CountingSource(std::vector<std::string> lines) : m_lines(std::move(lines)) {}
  Result<std::size_t> read_some(char* buffer, std::size_t size) override {
    const std::size_t index = m_next.load();
    if (index == m_lines.size()) return std::size_t{0};
    const std::string& line = m_lines[index];
    if (size < line.size()) return tallowfen::make_error("buffer too small for the test's line");
    std::copy(line.begin(), line.end(), buffer);
    m_next.store(index + 1);
    return line.size();
  }
  std::size_t lines_read() const { return m_next.load(); }

 private:
  std::vector<std::string> m_lines;
  std::atomic<std::size_t> m_next{0};
};

// While every slot is busy, requests wait read ahead up to the bound of
// 1024; then reading stops, until the slots take requests again.
TEST(RillworkConcurrent, ReadingAheadStopsAtTheBound) {
  platform::prepare_process();
  constexpr std::size_t k_bound = 1024;
  constexpr int k_extra = 1200;
  std::atomic<bool> release{false};
  std::atomic<int> held{0};
  std::atomic<std::size_t> most_read_while_held{0};
  CountingSource* source_seen = nullptr;
  McpServer server(
      "bound-server", "1", tools_named({"hold", "echo"}),
      [&](std::string name, Json arguments) -> Result<Json> {
        if (name == "echo") return arguments;
        if (++held == 2) {
          // Both slots are held: reading fills the queue, then stops. Watch
          // a while longer how far it gets.
          const auto give_up = std::chrono::steady_clock::now() + k_wait;
          while (source_seen->lines_read() < 2 + k_bound && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(1ms);
          const auto until = std::chrono::steady_clock::now() + 200ms;
          while (std::chrono::steady_clock::now() < until) {
            most_read_while_held = std::max(most_read_while_held.load(), source_seen->lines_read());
            std::this_thread::sleep_for(1ms);
          }
          release = true;
        }
        while (!release) std::this_thread::sleep_for(1ms);
        return Json("held");
      },
      2);
  std::vector<std::string> lines{call("1", "hold", "{}"), call("2", "hold", "{}")};
  for (int i = 0; i < k_extra; ++i) lines.push_back(call(std::to_string(100 + i), "echo", "0"));
  CountingSource source(lines);
  source_seen = &source;
  Pipe out = make_pipe();
  std::string output;
  std::thread reader([&] { output = test_support::read_all(out.read.get()); });
  const auto status = server.run(source, out.write.get());
  out.write.close();
  reader.join();
  ASSERT_TRUE(status.ok()) << status.error();
  // The two held, the bound's worth waiting, one waiting for room, and the
  // read that found it.
  EXPECT_LE(most_read_while_held.load(), 2 + k_bound + 2);
  EXPECT_GE(most_read_while_held.load(), 2 + k_bound);
  EXPECT_EQ(lines_of(output).size(), static_cast<std::size_t>(2 + k_extra));
}

}  // namespace
