// The real host binary under load and abuse, driven the way the front-end
// drives it over real pipes: a skill server line far over the limit, a
// hundred thousand pipelined requests, and the host killed outright.

#include <gtest/gtest.h>

#include <thread>

#include "fake_skill.h"
#include "platform/process_resources.h"
#include "tallowfen/json_text.h"
#include "test_support.h"

using namespace std::chrono_literals;
using tallowfen::Json;
using test_support::Driver;
using test_support::make_program_skill;
using test_support::TempDir;

namespace {

constexpr std::uint64_t k_mib = std::uint64_t{1} << 20;

using test_support::host_binary;

// A host on a skills folder of scripted servers: "good" offers good_echo,
// "bad" the plain tool names.
struct Host {
  TempDir temp;
  std::unique_ptr<Driver> driver;

  explicit Host(std::vector<std::string> skills) {
    for (const auto& skill : skills) {
      make_program_skill(temp.path() / "skills", skill, skill, {"--prefix", skill == "bad" ? "" : skill + "_"});
    }
    driver = std::make_unique<Driver>(
        std::vector<std::string>{host_binary(), "--skills-dir", (temp.path() / "skills").string()}, temp.path(),
        std::vector<std::string>{"HOME=" + (temp.path() / "home").string(), "NO_COLOR=1", "-TALLOWFEN_LOG"});
    const auto ready = driver->read_line(60s);
    EXPECT_TRUE(ready && ready->find("\"capabilitiesReady\"") != std::string::npos) << ready.value_or("<none>");
  }
  Json call(const Json& id, const std::string& tool, const Json& args) {
    driver->send(tallowfen::to_compact(Json{{"args", args}, {"id", id}, {"tool", tool}, {"type", "toolCall"}}));
    const auto line = driver->read_line(60s);
    EXPECT_TRUE(line.has_value()) << driver->stderr_text(0ms);
    return line ? Json::parse(*line) : Json();
  }
};

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(HostReliability, AServerLineOverTheLimitIsDroppedAsItArrives) {
  // Plain builds send a line six times the limit and bound the host's peak
  // memory well below it; under sanitizers (whose allocators keep freed
  // memory) a line just over the limit shows the dropping alone.
  const std::uint64_t bytes = TEST_SANITIZED ? 65 * k_mib : 400 * k_mib;
  Host host({"good", "bad"});
  const Json reply = host.call("long", "long_line", Json{{"bytes", bytes}});
  EXPECT_EQ(reply, (Json{{"id", "long"}, {"result", "after the long line"}, {"type", "toolResult"}}));
  EXPECT_EQ(host.call(2, "good_echo", Json{{"x", 1}}),
            (Json{{"id", 2}, {"result", R"({"x":1})"}, {"type", "toolResult"}}));
  EXPECT_EQ(host.call(3, "echo", Json{{"y", 2}}), (Json{{"id", 3}, {"result", R"({"y":2})"}, {"type", "toolResult"}}));
  if (!TEST_SANITIZED) {
    const auto peak = platform::peak_memory_bytes(host.driver->pid());
    ASSERT_TRUE(peak.ok()) << peak.error();
    EXPECT_LT(*peak, 192 * k_mib) << "the host held " << *peak << " bytes at its peak";
    ::testing::Test::RecordProperty("host_peak_bytes", std::to_string(*peak));
  }
  host.driver->close_stdin();
  EXPECT_EQ(host.driver->wait(), 0);
  const auto log = host.driver->stderr_text();
  const std::string warning = " WARN tallowfen_skill_host::mcp_client: McpClient[bad]: dropped a line of " +
                              std::to_string(bytes) +
                              " bytes from the server, longer than the limit of 67108864 bytes\n";
  EXPECT_EQ(count_of(log, warning), 1u) << log.substr(0, 4000);
}

TEST(HostReliability, PipelinedRequestsAreAnsweredInOrderWithBoundedMemory) {
  const int count = TEST_SANITIZED ? 5000 : TEST_EMULATED ? 20000 : 100000;
  Host host({"good"});
  // Every hundredth request is a tool call; the others are answered by the
  // host itself.
  std::string input;
  for (int i = 0; i < count; ++i) {
    if (i % 100 == 0) {
      input +=
          tallowfen::to_line(Json{{"args", Json{{"i", i}}}, {"id", i}, {"tool", "good_echo"}, {"type", "toolCall"}});
    } else if (i % 2 == 0) {
      input += tallowfen::to_line(Json{{"id", i}, {"type", "listTools"}});
    } else {
      input += tallowfen::to_line(Json{{"id", i}, {"type", "ping"}});
    }
  }
  std::thread writer([&] { host.driver->send_raw(input); });
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    const auto line = host.driver->read_line(60s);
    if (!line) break;
    const Json reply = Json::parse(*line);
    if (reply["id"] != i) {
      ADD_FAILURE() << "reply " << i << " out of order: " << *line;
      break;
    }
    const char* type = i % 100 == 0 ? "toolResult" : i % 2 == 0 ? "toolResult" : "error";
    if (reply["type"] != type || (i % 100 == 0 && reply["result"] != R"({"i":)" + std::to_string(i) + "}")) {
      ADD_FAILURE() << "reply " << i << " wrong: " << *line;
      break;
    }
    ++answered;
  }
  writer.join();
  EXPECT_EQ(answered, count);
  if (!TEST_SANITIZED) {
    const auto peak = platform::peak_memory_bytes(host.driver->pid());
    ASSERT_TRUE(peak.ok()) << peak.error();
    EXPECT_LT(*peak, 64 * k_mib) << "the host held " << *peak << " bytes at its peak";
    ::testing::Test::RecordProperty("host_peak_bytes", std::to_string(*peak));
  }
  host.driver->close_stdin();
  EXPECT_EQ(host.driver->wait(), 0);
}

// The host's own handles, threads and child processes, measured from the
// outside after a call that makes it collect ended servers.
struct HostCounts {
  std::size_t handles = 0;
  std::size_t threads = 0;
  std::size_t running = 0;
  std::size_t ended = 0;
};

HostCounts host_counts(Host& host) {
  // A call of a tool nobody offers is answered at once, after collecting.
  (void)host.call("collect", "nobody", Json::object());
  const auto resources = platform::process_resources(host.driver->pid());
  EXPECT_TRUE(resources.ok()) << resources.error();
  if (!resources) return {};
  HostCounts counts{resources->open_handles, resources->threads, 0, 0};
  for (const auto& child : resources->children) ++(child.ended ? counts.ended : counts.running);
  return counts;
}

TEST(HostReliability, AThousandReloadsLeaveTheHostsHandlesThreadsAndChildrenWhereTheyStarted) {
  const int rounds = TEST_SANITIZED || TEST_EMULATED ? 100 : 1000;
  Host host({"one"});
  const HostCounts before = host_counts(host);
  ASSERT_EQ(before.running, 1u);
  std::string input;
  for (int i = 0; i < rounds; ++i)
    input += tallowfen::to_line(Json{{"id", i}, {"skill", "one"}, {"type", "reloadSkill"}});
  std::thread writer([&] { host.driver->send_raw(input); });
  for (int i = 0; i < rounds; ++i) {
    const auto line = host.driver->read_line(60s);
    ASSERT_TRUE(line.has_value()) << "no reply to reload " << i;
    ASSERT_EQ(Json::parse(*line), (Json{{"id", i}, {"result", "ok"}, {"type", "toolResult"}})) << *line;
  }
  writer.join();
  // Released servers exit when their input ends; give the last ones a moment.
  HostCounts after;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    after = host_counts(host);
    if (after.handles <= before.handles && after.threads <= before.threads && after.running <= before.running &&
        after.ended == 0) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_LE(after.handles, before.handles);
  EXPECT_LE(after.threads, before.threads);
  EXPECT_EQ(after.running, before.running);
  EXPECT_EQ(after.ended, 0u) << "ended servers left uncollected";
  EXPECT_EQ(host.call("last", "one_echo", Json{{"z", 1}}),
            (Json{{"id", "last"}, {"result", R"({"z":1})"}, {"type", "toolResult"}}));
  host.driver->close_stdin();
  EXPECT_EQ(host.driver->wait(), 0);
}

TEST(HostReliability, AHostKilledOutrightLeavesNoWellBehavedServerRunning) {
  Host host({"one", "two", "three"});
  auto resources = platform::process_resources(host.driver->pid());
  ASSERT_TRUE(resources.ok()) << resources.error();
  std::vector<long> servers;
  for (const auto& child : resources->children) {
    if (!child.ended) servers.push_back(child.id);
  }
  ASSERT_EQ(servers.size(), 3u);
  for (const long id : servers) EXPECT_TRUE(platform::process_running(id));

  ASSERT_TRUE(platform::terminate_process(host.driver->pid()).ok());
  EXPECT_TRUE(host.driver->wait().has_value());
  // Each server sees the end of its input and exits by itself.
  for (const long id : servers) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (platform::process_running(id) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(platform::process_running(id)) << "server " << id << " still runs";
  }
}

}  // namespace
