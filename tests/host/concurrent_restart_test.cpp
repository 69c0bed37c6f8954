// The concurrent host restarts a skill server that ended by itself: the real
// binary over real pipes with the scripted server, whose "crash" tool makes
// it exit with a given status after writing to its standard error, whose
// --fail-from-start makes its later starts fail, and whose --hold-while
// keeps a start waiting while a file exists, so that a test decides when a
// restart attempt ends. The back-off is shortened through
// TALLOWFEN_RESTART_BACKOFF_MS, or made long where a test ends or replaces
// a restart during it.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "concurrent_loop.h"
#include "fake_skill.h"
#include "platform/file.h"
#include "platform/os.h"
#include "skill_registry.h"
#include "tallowfen/byte_source.h"
#include "tallowfen/json_lines.h"
#include "tallowfen/json_text.h"
#include "tallowfen/line_reader.h"
#include "test_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tallowfen::Json;
using test_support::Driver;
using test_support::make_program_skill;
using test_support::read_file;
using test_support::split_lines;
using test_support::TempDir;
using test_support::write_file;

namespace {

std::string path_text(const fs::path& path) { return platform::path_to_utf8(path); }

// The concurrent host on `dir` with a back-off of `backoff_ms`.
struct Host {
  std::unique_ptr<Driver> driver;

  Host(const TempDir& temp, const fs::path& dir, int backoff_ms) {
    driver = std::make_unique<Driver>(
        std::vector<std::string>{test_support::host_binary(), "--skills-dir", path_text(dir)}, temp.path(),
        std::vector<std::string>{"HOME=" + (temp.path() / "home").string(), "NO_COLOR=1", "TALLOWFEN_LOG=info",
                                 "TALLOWFEN_CONCURRENT=1",
                                 "TALLOWFEN_RESTART_BACKOFF_MS=" + std::to_string(backoff_ms)});
  }
  std::string next_raw() {
    auto line = driver->read_line(60s);
    EXPECT_TRUE(line.has_value()) << "no line from the host; stderr:\n" << driver->stderr_text(0ms);
    return line.value_or("<none>");
  }
  Json next() { return Json::parse(next_raw()); }
  // The tools of the report.
  Json report() {
    const Json ready = next();
    EXPECT_EQ(ready.value("type", ""), "capabilitiesReady") << ready.dump();
    return ready.value("tools", Json::array());
  }
  void send(const Json& message) { driver->send(tallowfen::to_compact(message)); }
};

Json call(Json id, const std::string& tool, Json args) {
  return Json{{"args", std::move(args)}, {"id", std::move(id)}, {"tool", tool}, {"type", "toolCall"}};
}

// A reload's reply.
std::string result(const Json& id, const Json& value) {
  return tallowfen::to_compact(Json{{"id", id}, {"result", value}, {"type", "toolResult"}});
}

// A tool call's reply in concurrent mode: the text, and the item it came in.
std::string text_result(const Json& id, const std::string& text) {
  return tallowfen::to_compact(Json{{"content", Json::array({Json{{"text", text}, {"type", "text"}}})},
                                    {"id", id},
                                    {"result", text},
                                    {"type", "toolResult"}});
}

// A capabilitiesChanged without its "owners", which the tests check apart.
Json without_owners(Json message) {
  message.erase("owners");
  return message;
}

std::string error(const Json& id, const std::string& text) {
  return tallowfen::to_compact(Json{{"error", text}, {"id", id}, {"type", "toolError"}});
}

std::string status(const std::string& skill, const std::string& state) {
  return tallowfen::to_compact(Json{{"skill", skill}, {"state", state}, {"type", "skillStatus"}});
}

std::string exited(const std::string& skill, int code, const std::string& tail) {
  return tallowfen::to_compact(
      Json{{"exitCode", code}, {"skill", skill}, {"state", "exited"}, {"stderrTail", tail}, {"type", "skillStatus"}});
}

std::size_t starts_in(const fs::path& file) { return split_lines(read_file(file)).size(); }

// Waits until `file` holds `count` starts.
bool wait_for_starts(const fs::path& file, std::size_t count) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (starts_in(file) < count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

long pid_in(const fs::path& file) {
  const auto text = read_file(file);
  return text.empty() ? 0 : std::stol(text);
}

// Waits until the process `pid` has ended.
bool wait_gone(long pid) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (test_support::process_alive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

// A crash is reported with its status and the end of the server's standard
// error, and the skill is restarted. Calls sent while it restarts wait and
// are answered by the new server; other skills are answered meanwhile; the
// front-end hears of the tools that changed across the restart.
TEST(ConcurrentRestart, ACrashIsReportedAndTheSkillRestarted) {
  TempDir temp;
  const fs::path dir = temp.path() / "skills";
  const fs::path tools = temp.path() / "a.tools.json";
  const fs::path starts = temp.path() / "a.starts";
  const fs::path hold = temp.path() / "hold";
  write_file(tools, test_support::tools_named({"a_crash", "a_echo", "a_gone"}).dump());
  make_program_skill(dir, "a", "a",
                     {"--prefix", "a_", "--tools-file", path_text(tools), "--starts-file", path_text(starts),
                      "--hold-while", path_text(hold)});
  make_program_skill(dir, "b", "b", {"--prefix", "b_"});
  Host host(temp, dir, 50);
  const Json before = host.report();

  // The next start holds until the test lets it go, and lists other tools.
  write_file(hold, "");
  write_file(tools, test_support::tools_named({"a_crash", "a_echo", "a_new"}).dump());
  host.send(call(1, "a_crash", Json{{"status", 7}, {"stderr", "first line\nlast words\n"}}));
  EXPECT_EQ(host.next_raw(), error(1, "skill server exited (status 7)"));
  EXPECT_EQ(host.next_raw(), exited("a", 7, "first line\nlast words\n"));
  EXPECT_EQ(host.next_raw(), status("a", "restarting"));
  // The attempt is under way: the new server waits in its handshake.
  ASSERT_TRUE(wait_for_starts(starts, 2));
  host.send(call(2, "a_echo", Json{{"sent", "while restarting"}}));
  host.send(call(3, "b_echo", Json{{"other", "skill"}}));
  EXPECT_EQ(host.next_raw(), text_result(3, R"({"other":"skill"})"));
  // The skill keeps its tools while it restarts.
  host.send(Json{{"id", 4}, {"type", "listTools"}});
  EXPECT_EQ(host.next().value("tools", Json()), before);

  fs::remove(hold);
  EXPECT_EQ(host.next_raw(), status("a", "ready"));
  const Json changed = host.next();
  EXPECT_EQ(without_owners(changed), (Json{{"added", test_support::tools_named({"a_new"})},
                                           {"removed", test_support::tools_named({"a_gone"})},
                                           {"type", "capabilitiesChanged"}}));
  // The owners say who offers each tool after the restart.
  const Json owners = changed.value("owners", Json::object());
  EXPECT_EQ(owners.value("a_new", Json()), Json::array({"a"})) << changed.dump();
  EXPECT_FALSE(owners.contains("a_gone")) << changed.dump();
  EXPECT_EQ(owners.value("b_echo", Json()), Json::array({"b"})) << changed.dump();
  EXPECT_EQ(host.next_raw(), text_result(2, R"({"sent":"while restarting"})"));
  host.send(call(5, "a_echo", Json{{"after", "ready"}}));
  EXPECT_EQ(host.next_raw(), text_result(5, R"({"after":"ready"})"));
  host.driver->close_stdin();
  EXPECT_EQ(host.driver->read_rest(), "");
  EXPECT_EQ(host.driver->wait(), 0);
  EXPECT_EQ(starts_in(starts), 2u);
  const std::string log = host.driver->stderr_text();
  // The reason is logged on one line; the lines themselves were logged as
  // the server wrote them.
  EXPECT_NE(log.find("WARN tallowfen_skill_host: skill 'a': skill server exited (status 7); standard error: first "
                     "line\\nlast words\n"),
            std::string::npos)
      << log.substr(0, 4000);
}

// A server that crashes in a loop is restarted at most 5 times (within 5
// minutes), whether its restarts fail or it crashes again once restarted;
// then it is given up: its tools go, it gets a failure record, and the
// calls that waited fail. The other skill is answered throughout, and a
// reload brings the failed skill back.
TEST(ConcurrentRestart, ACrashLoopEndsInFailedAndLeavesOtherSkillsAlone) {
  struct Case {
    const char* description;
    // Its starts from the second on fail at once.
    bool restarts_fail;
    std::vector<std::string> lines;
    std::string record;
  };
  const std::string restarting = status("a", "restarting");
  const std::vector<Case> cases{
      {"the restarts fail",
       true,
       {error(1, "skill server exited (status 4)"), exited("a", 4, "bye\n"), restarting, restarting, restarting,
        restarting, restarting, status("a", "failed")},
       R"({"message":"gave up after 5 restarts within 5 minutes: skill server exited (status 9); standard error: )"
       R"(start 6 refused","reason":"start_failed","skill":"a","type":"skillLoadFailed"})"},
      {"each restart crashes again",
       false,
       {error(1, "skill server exited (status 4)"), exited("a", 4, "bye\n"), restarting,           status("a", "ready"),
        error(2, "skill server exited (status 4)"), exited("a", 4, "bye\n"), restarting,           status("a", "ready"),
        error(3, "skill server exited (status 4)"), exited("a", 4, "bye\n"), restarting,           status("a", "ready"),
        error(4, "skill server exited (status 4)"), exited("a", 4, "bye\n"), restarting,           status("a", "ready"),
        error(5, "skill server exited (status 4)"), exited("a", 4, "bye\n"), restarting,           status("a", "ready"),
        error(6, "skill server exited (status 4)"), exited("a", 4, "bye\n"), status("a", "failed")},
       R"({"message":"gave up after 5 restarts within 5 minutes: skill server exited (status 4); standard error: )"
       R"(bye","reason":"start_failed","skill":"a","type":"skillLoadFailed"})"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    TempDir temp;
    const fs::path dir = temp.path() / "skills";
    const fs::path starts = temp.path() / "a.starts";
    std::vector<std::string> args{"--prefix", "a_", "--crash-tools", "1", "--starts-file", path_text(starts)};
    if (row.restarts_fail) args.insert(args.end(), {"--fail-from-start", "2"});
    make_program_skill(dir, "a", "a", args);
    make_program_skill(dir, "b", "b", {"--prefix", "b_"});
    Host host(temp, dir, 20);
    const Json all_tools = host.report();
    host.send(Json{{"id", "before"}, {"type", "listTools"}});
    std::vector<Json> a_tools;
    std::vector<Json> b_tools;
    for (const auto& tool : all_tools) {
      (tool["name"].get<std::string>().starts_with("a_") ? a_tools : b_tools).push_back(tool);
    }
    EXPECT_EQ(host.next().value("tools", Json()), all_tools);

    // Each crash is asked for once the skill is ready again; calls to the
    // other skill go on all the while, each answered in turn.
    int b_calls = 0;
    int b_answers = 0;
    const auto next_other = [&]() -> std::string {
      for (;;) {
        const std::string line = host.next_raw();
        if (line.find(R"("id":"b)") == std::string::npos) return line;
        EXPECT_EQ(line, text_result("b" + std::to_string(b_answers), tallowfen::to_compact(Json{{"n", b_answers}})));
        ++b_answers;
      }
    };
    const Json crash{{"status", 4}, {"stderr", "bye\n"}};
    host.send(call(1, "a_crash", crash));
    std::vector<std::string> a_lines;
    int crashes = 1;
    while (a_lines.empty() || a_lines.back() != status("a", "failed")) {
      host.send(call("b" + std::to_string(b_calls), "b_echo", Json{{"n", b_calls}}));
      ++b_calls;
      const std::string line = next_other();
      if (line == "<none>" || a_lines.size() > row.lines.size()) break;
      a_lines.push_back(line);
      if (line == status("a", "ready")) {
        ++crashes;
        host.send(call(crashes, "a_crash", crash));
      }
    }
    EXPECT_EQ(a_lines, row.lines);
    const Json gone = Json::parse(next_other());
    EXPECT_EQ(without_owners(gone),
              (Json{{"added", Json::array()}, {"removed", a_tools}, {"type", "capabilitiesChanged"}}));
    EXPECT_FALSE(gone.value("owners", Json::object()).contains("a_echo")) << gone.dump();
    EXPECT_EQ(next_other(), row.record);
    EXPECT_EQ(starts_in(starts), 6u);
    // Its tools are gone; the other skill's remain and are answered.
    host.send(call("gone", "a_echo", Json::object()));
    EXPECT_EQ(next_other(), error("gone", "unknown tool: a_echo"));
    host.send(Json{{"id", "list"}, {"type", "listTools"}});
    EXPECT_EQ(Json::parse(next_other()).value("tools", Json()), Json(b_tools));
    while (b_answers < b_calls) {
      EXPECT_EQ(host.next_raw(),
                text_result("b" + std::to_string(b_answers), tallowfen::to_compact(Json{{"n", b_answers}})));
      ++b_answers;
    }

    // A reload brings it back, with its restarts afresh.
    fs::remove(starts);
    host.send(Json{{"id", "reload"}, {"skill", "a"}, {"type", "reloadSkill"}});
    EXPECT_EQ(host.next_raw(), result("reload", "ok"));
    EXPECT_EQ(without_owners(host.next()),
              (Json{{"added", a_tools}, {"removed", Json::array()}, {"type", "capabilitiesChanged"}}));
    host.send(call("back", "a_echo", Json{{"k", 1}}));
    EXPECT_EQ(host.next_raw(), text_result("back", R"({"k":1})"));
    host.driver->close_stdin();
    EXPECT_EQ(host.driver->read_rest(), "");
    EXPECT_EQ(host.driver->wait(), 0);
  }
}

// The end of input during a back-off does not wait for it: the call that
// waited fails at once, the host exits promptly and leaves no process.
TEST(ConcurrentRestart, EndOfInputDuringTheBackOffExitsPromptly) {
  TempDir temp;
  const fs::path dir = temp.path() / "skills";
  const fs::path a_pid = temp.path() / "a.pid";
  const fs::path b_pid = temp.path() / "b.pid";
  make_program_skill(dir, "a", "a", {"--prefix", "a_", "--crash-tools", "1", "--pid-file", path_text(a_pid)});
  make_program_skill(dir, "b", "b", {"--prefix", "b_", "--pid-file", path_text(b_pid)});
  // Far longer than the host may take to exit.
  Host host(temp, dir, 120'000);
  host.report();
  host.send(call(1, "a_crash", Json{{"status", 7}}));
  EXPECT_EQ(host.next_raw(), error(1, "skill server exited (status 7)"));
  EXPECT_EQ(host.next_raw(), exited("a", 7, ""));
  host.send(call(2, "a_echo", Json{{"k", 2}}));
  host.send(call(3, "b_echo", Json{{"k", 3}}));
  EXPECT_EQ(host.next_raw(), text_result(3, R"({"k":3})"));
  host.driver->close_stdin();
  EXPECT_EQ(host.next_raw(), error(2, "skill server exited (status 7)"));
  EXPECT_EQ(host.driver->read_rest(), "");
  EXPECT_EQ(host.driver->wait(30s), 0) << "the host waited for the back-off";
  EXPECT_TRUE(wait_gone(pid_in(a_pid)));
  EXPECT_TRUE(wait_gone(pid_in(b_pid)));
  EXPECT_EQ(host.driver->stderr_text().find("restarting (restart"), std::string::npos);
}

// A reload during the back-off takes the restart's place at once; the call
// that waited for the restart is answered by the reloaded server, and the
// front-end hears that the skill is ready.
TEST(ConcurrentRestart, AReloadDuringTheBackOffReplacesTheRestart) {
  TempDir temp;
  const fs::path dir = temp.path() / "skills";
  const fs::path starts = temp.path() / "a.starts";
  make_program_skill(dir, "al_a", "a", {"--prefix", "a_", "--crash-tools", "1", "--starts-file", path_text(starts)});
  Host host(temp, dir, 120'000);
  host.report();
  host.send(call(1, "a_crash", Json{{"status", 7}}));
  EXPECT_EQ(host.next_raw(), error(1, "skill server exited (status 7)"));
  EXPECT_EQ(host.next_raw(), exited("a", 7, ""));
  host.send(call(2, "a_echo", Json{{"k", 2}}));
  host.send(Json{{"id", 3}, {"skill", "al_a"}, {"type", "reloadSkill"}});
  EXPECT_EQ(host.next_raw(), result(3, "ok"));
  EXPECT_EQ(host.next_raw(), status("a", "ready"));
  EXPECT_EQ(host.next_raw(), text_result(2, R"({"k":2})"));
  host.driver->close_stdin();
  EXPECT_EQ(host.driver->read_rest(), "");
  EXPECT_EQ(host.driver->wait(30s), 0);
  EXPECT_EQ(starts_in(starts), 2u);
}

namespace {

// The lines a host writes into a pipe, read on a thread of their own.
struct OutputLines {
  std::mutex mutex;
  std::condition_variable added;
  std::vector<std::string> lines;
  std::thread reader;

  explicit OutputLines(platform::NativeHandle handle) {
    reader = std::thread([this, handle] {
      tallowfen::HandleSource source(handle);
      tallowfen::LineReader lines_in(source);
      for (;;) {
        auto line = lines_in.next_raw_line();
        if (!line || !*line) break;
        {
          std::lock_guard lock(mutex);
          lines.emplace_back(**line);
        }
        added.notify_all();
      }
    });
  }
  OutputLines(const OutputLines&) = delete;
  OutputLines& operator=(const OutputLines&) = delete;
  ~OutputLines() {
    if (reader.joinable()) reader.join();
  }
  bool wait_for(const std::string& line) {
    std::unique_lock lock(mutex);
    return added.wait_for(lock, 60s, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
};

}  // namespace

// In-process with a short time-out: a call that waits for a restart longer
// than its time-out fails as any call that is not answered in time.
TEST(ConcurrentRestart, ACallWaitsForTheRestartWithinItsTimeOut) {
  TempDir temp;
  const fs::path dir = temp.path() / "skills";
  const fs::path starts = temp.path() / "a.starts";
  const fs::path hold = temp.path() / "hold";
  make_program_skill(dir, "a", "a",
                     {"--crash-tools", "1", "--starts-file", path_text(starts), "--hold-while", path_text(hold)});
  auto input = test_support::make_pipe();
  auto output = test_support::make_pipe();
  OutputLines lines(output.read.get());
  {
    tallowfen::ConcurrentHost host(output.write.get(), 1500ms, 10ms);
    tallowfen::RegistryOptions options;
    options.events = host.events();
    options.host_dir = temp.path() / "no-host-dir";
    tallowfen::SkillRegistry registry({dir}, options);
    host.start(registry);
    std::thread serving([&] {
      tallowfen::HandleSource source(input.read.get());
      EXPECT_TRUE(host.serve(source));
    });
    const auto send = [&](const Json& message) {
      ASSERT_TRUE(platform::write_all(input.write.get(), tallowfen::to_line(message)));
    };
    write_file(hold, "");
    send(call(1, "crash", Json{{"status", 7}}));
    EXPECT_TRUE(lines.wait_for(status("a", "restarting")));
    ASSERT_TRUE(wait_for_starts(starts, 2));
    send(call(2, "echo", Json{{"k", 2}}));
    EXPECT_TRUE(lines.wait_for(error(2, "MCP request timed out: tools/call")));
    fs::remove(hold);
    EXPECT_TRUE(lines.wait_for(status("a", "ready")));
    send(call(3, "echo", Json{{"k", 3}}));
    EXPECT_TRUE(lines.wait_for(text_result(3, R"({"k":3})")));
    input.write.close();
    serving.join();
    output.write.close();
  }
  lines.reader.join();
  const std::vector<std::string> expected{
      error(1, "skill server exited (status 7)"),    exited("a", 7, ""),   status("a", "restarting"),
      error(2, "MCP request timed out: tools/call"), status("a", "ready"), text_result(3, R"({"k":3})")};
  ASSERT_GE(lines.lines.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(lines.lines.begin() + 1, lines.lines.end()), expected);
}
