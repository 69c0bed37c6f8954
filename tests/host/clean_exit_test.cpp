// The host ends cleanly, and at once, whatever its servers do when their
// input ends: sixteen that end the moment it does, so that their readers end
// while the host exits, and some that end later, never, or leave a child
// holding their output. Run again and again, since a race at the exit shows
// only now and then.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_skill.h"
#include "platform/file.h"
#include "platform/os.h"
#include "platform/process.h"
#include "tallowfen/json_text.h"
#include "test_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tallowfen::Json;
using test_support::Driver;
using test_support::split_lines;
using test_support::TempDir;

namespace {

// Fifty runs in a row, in batches that each stay well within a test's time
// limit where every process start costs a lot (under Wine a run takes
// seconds, most of them starting the servers).
constexpr int k_batches = 5;
constexpr int k_runs_per_batch = 10;
constexpr int k_quick_servers = 16;
// The longest an exit may take, from the end of the host's input.
constexpr auto k_exit_limit = 2s;

struct Skill {
  std::string name;
  std::vector<std::string> args;
};

std::vector<Skill> skills(const fs::path& pids) {
  std::vector<Skill> list;
  for (int i = 0; i < k_quick_servers; ++i) {
    const std::string name = "quick" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    list.push_back({name, {"--prefix", name + "_"}});
  }
  const auto pid_file = [&](const std::string& name) { return platform::path_to_utf8(pids / (name + ".pid")); };
  list.push_back({"later", {"--prefix", "later_", "--mode", "exit_later", "--hold-ms", "1000"}});
  list.push_back({"never", {"--prefix", "never_", "--mode", "ignore_eof", "--pid-file", pid_file("never")}});
  list.push_back({"holder", {"--prefix", "holder_", "--mode", "child_at_end", "--hold-ms", "1500"}});
  return list;
}

// Ends the server that would otherwise outlive the run by far; one that has
// gone already needs nothing.
void end_lingering_server(const fs::path& pids) {
  const auto text = test_support::read_file(pids / "never.pid");
  if (!text.empty()) (void)platform::terminate_process(std::stol(text));
}

const std::regex k_log_line(
    R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [a-z_:]+: .*$)");
const std::regex k_reader_end(R"(^.* INFO tallowfen_skill_host::mcp_client: McpClient\[([a-z0-9]+)\]: stdout closed$)");
const std::string k_exiting = " INFO tallowfen_skill_host: tallowfen-skill-host stdin closed, exiting";

// The problems of one run's log: a line that is not a whole log line, the
// exit line missing or repeated, or after it any line but a reader's end
// (once per skill).
std::vector<std::string> log_problems(const std::string& log) {
  std::vector<std::string> problems;
  if (!log.empty() && log.back() != '\n') problems.push_back("the log ends inside a line");
  bool exiting = false;
  std::vector<std::string> ended;
  for (const auto& line : split_lines(log)) {
    if (!std::regex_match(line, k_log_line)) problems.push_back("not a log line: " + line);
    if (line.ends_with(k_exiting)) {
      if (exiting) problems.push_back("exit line twice");
      exiting = true;
      continue;
    }
    if (!exiting) continue;
    std::smatch match;
    if (!std::regex_match(line, match, k_reader_end)) {
      problems.push_back("after the exit line: " + line);
    } else if (std::find(ended.begin(), ended.end(), match[1].str()) != ended.end()) {
      problems.push_back("reader ended twice: " + line);
    } else {
      ended.push_back(match[1].str());
    }
  }
  if (!exiting) problems.push_back("no exit line");
  return problems;
}

class CleanExit : public testing::TestWithParam<int> {};

TEST_P(CleanExit, TheHostEndsAtOnceWithStatusZeroWhateverItsServersDo) {
  TempDir temp;
  const fs::path dir = temp.path() / "skills";
  const fs::path pids = temp.path() / "pids";
  fs::create_directories(pids);
  const auto list = skills(pids);
  for (const auto& skill : list) test_support::make_program_skill(dir, skill.name, skill.name, skill.args);

  std::chrono::milliseconds slowest{0};
  int clean_runs = 0;
  for (int run = 0; run < k_runs_per_batch; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // The log goes to a file: the servers and their children inherit the
    // host's error stream, and may hold it open long after the host ended.
    const fs::path log_file = temp.path() / ("log" + std::to_string(run) + ".txt");
    Driver host({test_support::host_binary(), "--skills-dir", platform::path_to_utf8(dir)}, temp.path(),
                {"NO_COLOR=1", "-TALLOWFEN_LOG"}, platform::Stdio::file, log_file);
    const auto ready = host.read_line(60s);
    ASSERT_TRUE(ready.has_value()) << test_support::read_file(log_file);
    // Every skill loaded: each server's tools are there, as many for each.
    const Json tools = Json::parse(*ready)["tools"];
    std::map<std::string, std::size_t> per_skill;
    for (const auto& tool : tools) {
      const std::string name = tool["name"].get<std::string>();
      ++per_skill[name.substr(0, name.find('_'))];
    }
    ASSERT_EQ(per_skill.size(), list.size()) << *ready << "\n" << test_support::read_file(log_file);
    for (const auto& skill : list) {
      EXPECT_EQ(per_skill[skill.name], tools.size() / list.size()) << skill.name;
    }
    // A reply from every kind of server, the input closed right after the
    // last one.
    int id = 0;
    for (const char* tool : {"quick00_echo", "quick15_echo", "later_echo", "never_echo", "holder_echo"}) {
      ++id;
      host.send(
          tallowfen::to_compact(Json{{"type", "toolCall"}, {"id", id}, {"tool", tool}, {"args", Json{{"run", run}}}}));
      const auto reply = host.read_line(30s);
      ASSERT_TRUE(reply.has_value()) << tool;
      EXPECT_EQ(*reply,
                tallowfen::to_compact(
                    Json{{"id", id}, {"result", tallowfen::to_compact(Json{{"run", run}})}, {"type", "toolResult"}}));
    }
    const auto closed = std::chrono::steady_clock::now();
    host.close_stdin();
    const auto status = host.wait(20s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed);
    slowest = std::max(slowest, took);
    end_lingering_server(pids);
    ASSERT_TRUE(status.has_value()) << "the host did not end within 20 s";
    EXPECT_EQ(*status, 0);
    EXPECT_LT(took, k_exit_limit);
    // The host has ended: whatever it logged is in the file. Its servers
    // write nothing there.
    const std::string log = test_support::read_file(log_file);
    const auto problems = log_problems(log);
    EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems) << "\n" << log;
    if (*status == 0 && took < k_exit_limit && problems.empty()) ++clean_runs;
  }
  // The figures a reader of the test output can compare between systems.
  std::printf("batch %d: clean exits: %d of %d runs, slowest exit %lld ms\n", GetParam(), clean_runs, k_runs_per_batch,
              static_cast<long long>(slowest.count()));
  EXPECT_EQ(clean_runs, k_runs_per_batch);
  // The last run's left-behind child ends before the folder is removed.
  std::this_thread::sleep_for(2s);
}

INSTANTIATE_TEST_SUITE_P(FiftyRuns, CleanExit, testing::Range(0, k_batches));

}  // namespace
