// The MCP revision the concurrent host speaks with each skill server: the
// legacy era's version negotiation, the modern era's probe, its fall-back
// and its per-request "_meta", as tables of what a server answers and what
// comes of it; end to end through the real host over real pipes with the
// scripted server, and the rules themselves in-process.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "fake_skill.h"
#include "platform/file.h"
#include "platform/os.h"
#include "protocol_era.h"
#include "skill_registry.h"
#include "tallowfen/json_text.h"
#include "test_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace era = tallowfen::protocol_era;
using tallowfen::Json;
using test_support::Driver;
using test_support::make_program_skill;
using test_support::split_lines;
using test_support::TempDir;
using test_support::write_file;

namespace {

std::string path_text(const fs::path& path) { return platform::path_to_utf8(path); }

// A program skill whose manifest asks for the era `protocol` (none when
// empty) under metadata.tallowfen.protocol.
void make_era_skill(const fs::path& dir, const std::string& name, const std::vector<std::string>& args,
                    const std::string& protocol) {
  make_program_skill(dir, name, name, args);
  if (protocol.empty()) return;
  write_file(dir / name / "SKILL.md", "---\nname: " + name + "\nmetadata:\n  tallowfen:\n    protocol: " + protocol +
                                          "\n  openclaw:\n    install:\n      - id: main\n        kind: binary\n"
                                          "        package: srv\n---\n# " +
                                          name + "\n");
}

// The host on `dir`, in concurrent mode or not, logging at INFO.
struct Host {
  std::unique_ptr<Driver> driver;

  Host(const TempDir& temp, const fs::path& dir, bool concurrent, const std::vector<std::string>& more_env = {}) {
    std::vector<std::string> argv{test_support::host_binary(), "--skills-dir", path_text(dir)};
    std::vector<std::string> env{"HOME=" + (temp.path() / "home").string(), "NO_COLOR=1", "TALLOWFEN_LOG=info",
                                 concurrent ? "TALLOWFEN_CONCURRENT=1" : "-TALLOWFEN_CONCURRENT"};
    env.insert(env.end(), more_env.begin(), more_env.end());
    driver = std::make_unique<Driver>(std::move(argv), temp.path(), std::move(env));
  }
  Json next() {
    auto line = driver->read_line(60s);
    EXPECT_TRUE(line.has_value()) << "no line from the host; stderr:\n" << driver->stderr_text(0ms);
    return Json::parse(line.value_or("null"));
  }
  void send(const Json& message) { driver->send(tallowfen::to_compact(message)); }
  // The capability report: every line up to the answer to a listTools.
  std::vector<Json> report() {
    send(Json{{"id", "end of report"}, {"type", "listTools"}});
    std::vector<Json> lines;
    for (Json line = next(); !line.is_null() && line.value("id", Json()) != "end of report"; line = next()) {
      lines.push_back(line);
    }
    return lines;
  }
  // The line answering `id`, skipping others.
  Json answer_to(const Json& id) {
    for (Json line = next(); !line.is_null(); line = next()) {
      if (line.value("id", Json()) == id) return line;
    }
    return Json();
  }
  std::string finish() {
    driver->close_stdin();
    EXPECT_EQ(driver->wait(60s), 0);
    return driver->stderr_text();
  }
};

// A tool call's reply in concurrent mode: the text, and the item it came in.
Json text_result(Json id, const std::string& text) {
  return Json{{"content", Json::array({Json{{"text", text}, {"type", "text"}}})},
              {"id", std::move(id)},
              {"result", text},
              {"type", "toolResult"}};
}

Json call(Json id, const std::string& tool, Json args) {
  return Json{{"args", std::move(args)}, {"id", std::move(id)}, {"tool", tool}, {"type", "toolCall"}};
}

// The messages of a --record file, in order.
std::vector<Json> recorded(const fs::path& record) {
  std::vector<Json> messages;
  for (const auto& line : split_lines(test_support::read_file(record))) messages.push_back(Json::parse(line));
  return messages;
}

std::size_t count_method(const std::vector<Json>& messages, const std::string& method) {
  return static_cast<std::size_t>(std::count_if(
      messages.begin(), messages.end(), [&](const Json& message) { return message.value("method", "") == method; }));
}

// Waits until `record` holds `count` lines of `method`.
std::vector<Json> recorded_eventually(const fs::path& record, const std::string& method, std::size_t count) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  auto found = recorded(record);
  while (count_method(found, method) < count && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    found = recorded(record);
  }
  return found;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

std::string started_line(const std::string& skill, const std::string& version) {
  return "INFO tallowfen_skill_host::mcp_client: McpClient: skill '" + skill + "' started (protocol " + version + ")";
}

const std::string k_unsupported_legacy_only =
    R"({"code":-32022,"data":{"requested":"2026-07-28","supported":["2025-06-18"]},"message":"Unsupported"})";
const std::string k_unsupported_unknown_only =
    R"({"code":-32022,"data":{"requested":"2026-07-28","supported":["2099-01-01"]},"message":"Unsupported"})";

}  // namespace

// Each row is a skill of one concurrent host: what its manifest asks for and
// how its server answers, and either the revision it is started with or how
// it fails. A failing skill leaves the others as they are: every skill that
// starts answers a call.
TEST(ProtocolEra, NegotiationTable) {
  struct Row {
    const char* description;
    std::vector<std::string> args;
    std::string protocol;
    // The revision it starts with, or empty when it fails.
    std::string version;
    // When it fails: its reason, and a part of its message.
    std::string reason;
    std::string message;
  };
  const std::vector<Row> rows{
      {"legacy: the server takes the version asked for", {}, "", "2025-11-25", "", ""},
      {"legacy: the server answers 2025-06-18", {"--init-version", "2025-06-18"}, "", "2025-06-18", "", ""},
      {"legacy: the server answers 2025-03-26", {"--init-version", "2025-03-26"}, "", "2025-03-26", "", ""},
      {"legacy: the server answers 2024-11-05", {"--init-version", "2024-11-05"}, "legacy", "2024-11-05", "", ""},
      {"legacy: a later version the host does not speak",
       {"--init-version", "2099-01-01"},
       "",
       "",
       "start_failed",
       R"(answered initialize with protocol version "2099-01-01", which the host does not speak (it speaks )"
       R"(2025-11-25, 2025-06-18, 2025-03-26, 2024-11-05))"},
      {"legacy: an earlier version the host does not speak",
       {"--init-version", "1999-01-01"},
       "",
       "",
       "start_failed",
       R"(protocol version "1999-01-01", which the host does not speak)"},
      {"legacy: the modern revision is no answer to initialize",
       {"--init-version", "2026-07-28"},
       "",
       "",
       "start_failed",
       R"(protocol version "2026-07-28", which the host does not speak)"},
      {"legacy: no version in the answer",
       {"--init-version", "none"},
       "",
       "",
       "start_failed",
       "the skill server's answer to initialize names no protocol version"},
      {"no key: a modern-only server is not probed, and refuses initialize",
       {"--mode", "modern"},
       "",
       "",
       "start_failed",
       R"(MCP error: {"code":-32022,)"},
      {"legacy asked for: a modern-only server is not probed either",
       {"--mode", "modern"},
       "legacy",
       "",
       "start_failed",
       R"(MCP error: {"code":-32022,)"},
      {"an era the host does not know",
       {},
       "newest",
       "",
       "invalid_manifest",
       R"(metadata.tallowfen.protocol is "newest"; it must be legacy, modern or auto)"},
      {"an era that is not a word",
       {},
       "[modern]",
       "",
       "invalid_manifest",
       "metadata.tallowfen.protocol is a sequence"},
      {"modern: a modern server", {"--mode", "modern"}, "modern", "2026-07-28", "", ""},
      {"auto: a modern server", {"--mode", "modern"}, "auto", "2026-07-28", "", ""},
      {"modern: results without resultType are complete",
       {"--mode", "modern", "--result-type", "none"},
       "modern",
       "2026-07-28",
       "",
       ""},
      {"modern: a legacy server answers discover as an unknown method: initialize on a fresh process",
       {},
       "modern",
       "2025-11-25",
       "",
       ""},
      {"auto: the same", {"--init-version", "2025-03-26"}, "auto", "2025-03-26", "", ""},
      {"modern: refused for the version, naming a legacy one the host speaks: fall back",
       {"--discover-error", k_unsupported_legacy_only, "--init-version", "2025-06-18"},
       "modern",
       "2025-06-18",
       "",
       ""},
      {"modern: refused for the version, naming only versions the host does not speak",
       {"--discover-error", k_unsupported_unknown_only},
       "modern",
       "",
       "start_failed",
       "the skill server cannot be used: its refusal of server/discover names the protocol versions [2099-01-01], "
       "none of which the host speaks"},
      {"modern: discover answered with garbage",
       {"--discover-result", R"("garbage")"},
       "modern",
       "",
       "start_failed",
       R"(the skill server cannot be used: it answered server/discover with "garbage", which is not a discover result)"},
      {"modern: discover answered with versions that are not a list",
       {"--discover-result", R"({"supportedVersions":"2026-07-28"})"},
       "modern",
       "",
       "start_failed",
       "which is not a discover result"},
      {"modern: discover names only versions the host does not speak",
       {"--discover-result", R"({"supportedVersions":["2099-01-01"]})"},
       "auto",
       "",
       "start_failed",
       "its answer to server/discover names the protocol versions [2099-01-01], none of which the host speaks"},
      {"modern: claims the modern revision, then answers as a legacy server",
       {"--mode", "claims_modern"},
       "modern",
       "",
       "start_failed",
       R"(the skill server answered server/discover for 2026-07-28, then failed tools/list in it: MCP error: )"
       R"({"code":-32002,"message":"server not initialized"})"},
      {"modern: capabilities of odd shapes are not looked into",
       {"--discover-result", R"({"capabilities":{"tools":{"listChanged":"yes"}},"supportedVersions":["2026-07-28"]})"},
       "modern",
       "2026-07-28",
       "",
       ""},
      {"modern: capabilities that are not a map",
       {"--discover-result", R"({"capabilities":[1],"supportedVersions":["2026-07-28"]})"},
       "modern",
       "2026-07-28",
       "",
       ""},
      {"modern: a result the host cannot take",
       {"--mode", "modern", "--result-type", "input_required"},
       "modern",
       "",
       "start_failed",
       R"(then failed tools/list in it: the skill server answered with a result of type "input_required")"},
  };

  TempDir temp;
  const fs::path dir = temp.path() / "skills";
  std::map<std::string, const Row*> by_skill;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string skill = "s" + std::to_string(10 + i);
    std::vector<std::string> args{"--prefix", skill + "_"};
    args.insert(args.end(), rows[i].args.begin(), rows[i].args.end());
    make_era_skill(dir, skill, args, rows[i].protocol);
    by_skill[skill] = &rows[i];
  }
  Host host(temp, dir, true);
  std::map<std::string, Json> failures;
  std::set<std::string> tools;
  for (const Json& line : host.report()) {
    if (line.value("type", "") == "skillLoadFailed") failures[line.value("skill", "")] = line;
    if (line.value("type", "") == "capabilitiesReady") {
      for (const auto& tool : line["tools"]) tools.insert(tool.value("name", ""));
    }
  }
  for (const auto& [skill, row] : by_skill) {
    SCOPED_TRACE(std::string(row->description) + " (" + skill + ")");
    if (row->version.empty()) {
      ASSERT_TRUE(failures.contains(skill));
      EXPECT_EQ(failures[skill].value("reason", ""), row->reason);
      EXPECT_NE(failures[skill].value("message", "").find(row->message), std::string::npos) << failures[skill];
      EXPECT_FALSE(tools.contains(skill + "_echo"));
    } else {
      EXPECT_FALSE(failures.contains(skill)) << failures[skill];
      ASSERT_TRUE(tools.contains(skill + "_echo"));
      host.send(call(skill, skill + "_echo", Json{{"row", skill}}));
      EXPECT_EQ(host.answer_to(skill), text_result(skill, R"({"row":")" + skill + R"("})"));
    }
  }
  const std::string log = host.finish();
  for (const auto& [skill, row] : by_skill) {
    SCOPED_TRACE(std::string(row->description) + " (" + skill + ")");
    if (!row->version.empty()) {
      EXPECT_EQ(occurrences(log, started_line(skill, row->version)), 1u) << log;
    } else if (row->reason == "start_failed") {
      EXPECT_EQ(log.find("McpClient: skill '" + skill + "' started"), std::string::npos) << log;
    }
  }
  EXPECT_NE(log.find("WARN tallowfen_skill_host::mcp_client: McpClient: skill 's14' not started: the skill server "
                     "answered initialize with protocol version \"2099-01-01\""),
            std::string::npos)
      << log;
}

// A modern skill whose server crashes comes back in the modern era: the
// restart probes again (no handshake), and the new server's list changes
// are still followed.
TEST(ProtocolEra, ARestartedModernSkillStaysModern) {
  TempDir temp;
  const fs::path dir = temp.path() / "skills";
  const fs::path record = temp.path() / "m.record";
  make_era_skill(
      dir, "m",
      {"--mode", "modern", "--prefix", "m_", "--extra-tools", "1", "--crash-tools", "1", "--record", path_text(record)},
      "modern");
  Host host(temp, dir, true, {"TALLOWFEN_RESTART_BACKOFF_MS=20"});
  ASSERT_EQ(host.report().size(), 1u);

  host.send(call(1, "m_crash", Json{{"status", 7}}));
  EXPECT_EQ(host.next(), (Json{{"error", "skill server exited (status 7)"}, {"id", 1}, {"type", "toolError"}}));
  for (const char* state : {"exited", "restarting", "ready"}) {
    const Json status = host.next();
    EXPECT_EQ(status.value("type", ""), "skillStatus") << status.dump();
    EXPECT_EQ(status.value("state", ""), state) << status.dump();
  }
  host.send(call(2, "m_echo", Json{{"k", 2}}));
  EXPECT_EQ(host.next(), text_result(2, R"({"k":2})"));
  const Json new_tool{{"description", "new"}, {"inputSchema", Json{{"type", "object"}}}, {"name", "m_new"}};
  host.send(call(3, "m_change_tools", Json{{"tools", Json::array({new_tool})}}));
  EXPECT_EQ(host.next(), text_result(3, "changed"));
  const Json changed = host.next();
  EXPECT_EQ(changed.value("type", ""), "capabilitiesChanged") << changed.dump();
  EXPECT_EQ(changed.value("added", Json()), Json::array({new_tool}));
  const std::string log = host.finish();
  EXPECT_EQ(occurrences(log, started_line("m", "2026-07-28")), 2u) << log;

  // Both servers' messages, one after the other in the record.
  const auto messages = recorded(record);
  EXPECT_EQ(count_method(messages, "server/discover"), 2u);
  EXPECT_EQ(count_method(messages, "subscriptions/listen"), 2u);
  for (const char* absent : {"initialize", "notifications/initialized", "ping"}) {
    EXPECT_EQ(count_method(messages, absent), 0u) << absent;
  }
}

// A modern server end to end: no handshake, the three _meta keys on every
// request, a call with non-ASCII text, progress, and a list change that
// comes on the subscription stream and reaches the front-end.
TEST(ProtocolEra, ModernTranscript) {
  TempDir temp;
  const fs::path dir = temp.path() / "skills";
  const fs::path record = temp.path() / "m.record";
  make_era_skill(dir, "m", {"--mode", "modern", "--prefix", "m_", "--extra-tools", "1", "--record", path_text(record)},
                 "modern");
  Host host(temp, dir, true);
  const auto report = host.report();
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].value("type", ""), "capabilitiesReady");

  host.send(call(1, "m_echo", Json{{"text", "gr\u00fc\u00df dich \u2713"}}));
  EXPECT_EQ(host.next(), text_result(1, R"({"text":"grüß dich ✓"})"));

  Json progress = call(2, "m_progress", Json{{"steps", 2}});
  progress["progress"] = true;
  host.send(progress);
  EXPECT_EQ(host.next(),
            (Json{{"id", 2}, {"message", "step 1"}, {"progress", 1}, {"total", 2}, {"type", "toolProgress"}}));
  EXPECT_EQ(host.next(),
            (Json{{"id", 2}, {"message", "step 2"}, {"progress", 2}, {"total", 2}, {"type", "toolProgress"}}));
  EXPECT_EQ(host.next(), text_result(2, "progress done"));

  const Json new_tool{{"description", "new"}, {"inputSchema", Json{{"type", "object"}}}, {"name", "m_new"}};
  host.send(call(3, "m_change_tools", Json{{"tools", Json::array({new_tool})}}));
  EXPECT_EQ(host.next(), text_result(3, "changed"));
  const Json changed = host.next();
  EXPECT_EQ(changed.value("type", ""), "capabilitiesChanged");
  EXPECT_EQ(changed.value("added", Json()), Json::array({new_tool}));
  EXPECT_EQ(changed.value("removed", Json()).size(), 28u);
  host.send(call(4, "m_echo", Json::object()));
  EXPECT_EQ(host.next(), (Json{{"error", "unknown tool: m_echo"}, {"id", 4}, {"type", "toolError"}}));
  const std::string log = host.finish();
  EXPECT_EQ(occurrences(log, started_line("m", "2026-07-28")), 1u) << log;

  const auto messages = recorded(record);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front().value("method", ""), "server/discover");
  for (const char* absent : {"initialize", "notifications/initialized", "ping", "logging/setLevel"}) {
    EXPECT_EQ(count_method(messages, absent), 0u) << absent;
  }
  EXPECT_EQ(count_method(messages, "subscriptions/listen"), 1u);
  EXPECT_EQ(count_method(messages, "tools/list"), 2u);
  EXPECT_EQ(count_method(messages, "tools/call"), 3u);
  const Json client_info{{"name", "tallowfen-skill-host"}, {"version", tallowfen::k_version}};
  for (const auto& message : messages) {
    if (!message.contains("id")) continue;
    SCOPED_TRACE(tallowfen::to_compact(message));
    const Json meta = message["params"].value("_meta", Json());
    ASSERT_TRUE(meta.is_object());
    EXPECT_EQ(meta.value("io.modelcontextprotocol/protocolVersion", Json()), "2026-07-28");
    EXPECT_EQ(meta.value("io.modelcontextprotocol/clientCapabilities", Json()), Json::object());
    EXPECT_EQ(meta.value("io.modelcontextprotocol/clientInfo", Json()), client_info);
    if (message["method"] == "subscriptions/listen") {
      EXPECT_EQ(message["params"].value("notifications", Json()), (Json{{"toolsListChanged", true}}));
    }
    if (message["method"] == "tools/call" && message["params"]["name"] == "m_progress") {
      EXPECT_TRUE(meta.contains("progressToken"));
    }
  }
}

// A list result is kept for its ttlMs: a list the front-end asks for after
// that makes the host list again; one still fresh does not.
TEST(ProtocolEra, ToolListKeptForItsTimeToLive) {
  TempDir temp;
  const fs::path dir = temp.path() / "skills";
  const fs::path short_record = temp.path() / "short.record";
  const fs::path long_record = temp.path() / "long.record";
  make_era_skill(dir, "short",
                 {"--mode", "modern", "--prefix", "s_", "--ttl-ms", "0", "--record", path_text(short_record)},
                 "modern");
  make_era_skill(dir, "long",
                 {"--mode", "modern", "--prefix", "l_", "--ttl-ms", "3600000", "--record", path_text(long_record)},
                 "modern");
  Host host(temp, dir, true);
  (void)host.report();
  for (int i = 0; i < 3; ++i) {
    host.send(Json{{"id", i}, {"type", "listTools"}});
    EXPECT_TRUE(host.answer_to(i).contains("tools"));
  }
  EXPECT_GE(count_method(recorded_eventually(short_record, "tools/list", 2), "tools/list"), 2u);
  (void)host.finish();
  EXPECT_EQ(count_method(recorded(long_record), "tools/list"), 1u);
}

// What the host remembers of a skill's probe decides later starts: a skill
// that fell back is not probed again when its manifest says auto, and one
// that answered discover is probed again though its manifest no longer asks.
TEST(ProtocolEra, ReloadsFollowTheRememberedVerdict) {
  TempDir temp;
  const fs::path dir = temp.path() / "skills";
  const fs::path legacy_record = temp.path() / "legacy.record";
  const fs::path modern_record = temp.path() / "modern.record";
  make_era_skill(dir, "old", {"--prefix", "o_", "--record", path_text(legacy_record)}, "auto");
  const std::vector<std::string> modern_args{"--mode", "modern",   "--prefix",
                                             "n_",     "--record", path_text(modern_record)};
  make_era_skill(dir, "new", modern_args, "modern");
  Host host(temp, dir, true);
  (void)host.report();
  auto old_messages = recorded(legacy_record);
  EXPECT_EQ(count_method(old_messages, "server/discover"), 1u);
  EXPECT_EQ(count_method(old_messages, "initialize"), 1u);

  host.send(Json{{"id", "r1"}, {"skill", "old"}, {"type", "reloadSkill"}});
  EXPECT_EQ(host.answer_to("r1"), (Json{{"id", "r1"}, {"result", "ok"}, {"type", "toolResult"}}));
  // The manifest no longer asks for the modern era.
  make_era_skill(dir, "new", modern_args, "");
  host.send(Json{{"id", "r2"}, {"skill", "new"}, {"type", "reloadSkill"}});
  EXPECT_EQ(host.answer_to("r2"), (Json{{"id", "r2"}, {"result", "ok"}, {"type", "toolResult"}}));
  host.send(call("c", "n_echo", Json::object()));
  EXPECT_EQ(host.answer_to("c"), text_result("c", "{}"));
  const std::string log = host.finish();

  old_messages = recorded(legacy_record);
  EXPECT_EQ(count_method(old_messages, "server/discover"), 1u);
  EXPECT_EQ(count_method(old_messages, "initialize"), 2u);
  EXPECT_EQ(occurrences(log, started_line("old", "2025-11-25")), 2u) << log;
  const auto new_messages = recorded(modern_record);
  EXPECT_EQ(count_method(new_messages, "server/discover"), 2u);
  EXPECT_EQ(count_method(new_messages, "initialize"), 0u);
  EXPECT_EQ(occurrences(log, started_line("new", "2026-07-28")), 2u) << log;
}

// The default mode is as it always was: "2024-11-05" asked for, nothing
// checked in the answer, no probe whatever the manifest says.
TEST(ProtocolEra, DefaultModeIgnoresEras) {
  TempDir temp;
  const fs::path dir = temp.path() / "skills";
  const fs::path record = temp.path() / "d.record";
  make_era_skill(dir, "d", {"--prefix", "d_", "--init-version", "1999-01-01", "--record", path_text(record)}, "modern");
  make_era_skill(dir, "e", {"--prefix", "e_", "--init-version", "none"}, "no such era");
  Host host(temp, dir, false);
  const auto report = host.report();
  ASSERT_EQ(report.size(), 1u);
  std::set<std::string> tools;
  for (const auto& tool : report[0]["tools"]) tools.insert(tool.value("name", ""));
  EXPECT_TRUE(tools.contains("d_echo"));
  EXPECT_TRUE(tools.contains("e_echo"));
  const std::string log = host.finish();
  EXPECT_NE(log.find("INFO tallowfen_skill_host::mcp_client: McpClient: skill 'd' started\n"), std::string::npos)
      << log;
  const auto messages = recorded(record);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(count_method(messages, "server/discover"), 0u);
  EXPECT_EQ(messages.front().value("method", ""), "initialize");
  EXPECT_EQ(messages.front()["params"].value("protocolVersion", ""), "2024-11-05");
}

namespace {

struct NoEvents : tallowfen::ServerEvents {
  void on_notification(const std::string&, std::uint64_t, const std::string&, const Json&) override {}
};

}  // namespace

// A server that never answers the probe is taken for a legacy one once the
// probe's wait is over, and started again for the handshake.
TEST(ProtocolEra, SilentProbeFallsBackAfterItsWait) {
  TempDir temp;
  const fs::path record = temp.path() / "silent.record";
  std::vector<tallowfen::SkillLoadFailure> failures;
  auto client = tallowfen::start_skill_server(
      "silent", {test_support::fake_server_path(), "--mode", "discover_silent", "--record", path_text(record)},
      failures, 1500ms, std::make_shared<NoEvents>(), true);
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_TRUE(failures.empty());
  EXPECT_FALSE((*client)->modern());
  EXPECT_EQ((*client)->protocol_version(), "2025-11-25");
  EXPECT_FALSE((*client)->tools().empty());
  const auto messages = recorded(record);
  EXPECT_EQ(count_method(messages, "server/discover"), 1u);
  EXPECT_EQ(count_method(messages, "initialize"), 1u);
}

TEST(ProtocolEra, ShouldProbe) {
  struct Row {
    era::Preference preference;
    std::optional<bool> remembered;
    bool probe;
  };
  const std::vector<Row> rows{
      {era::Preference::legacy, std::nullopt, false},
      {era::Preference::legacy, true, false},
      {era::Preference::legacy, false, false},
      {era::Preference::modern, std::nullopt, true},
      {era::Preference::modern, true, true},
      {era::Preference::modern, false, true},
      {era::Preference::automatic, std::nullopt, true},
      {era::Preference::automatic, true, true},
      {era::Preference::automatic, false, false},
      {era::Preference::unset, std::nullopt, false},
      {era::Preference::unset, true, true},
      {era::Preference::unset, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.preference));
    SCOPED_TRACE(row.remembered ? (*row.remembered ? "remembered modern" : "remembered legacy") : "not remembered");
    EXPECT_EQ(era::should_probe(row.preference, row.remembered), row.probe);
  }
}

TEST(ProtocolEra, ModernMetaAndResults) {
  // Other _meta members stay; a params that is not an object becomes one.
  const Json params = era::with_modern_meta(Json{{"_meta", Json{{"progressToken", 7}}}, {"name", "t"}});
  EXPECT_EQ(params["name"], "t");
  EXPECT_EQ(params["_meta"]["progressToken"], 7);
  EXPECT_EQ(params["_meta"]["io.modelcontextprotocol/protocolVersion"], "2026-07-28");
  EXPECT_EQ(params["_meta"]["io.modelcontextprotocol/clientCapabilities"], Json::object());
  EXPECT_EQ(params["_meta"]["io.modelcontextprotocol/clientInfo"]["name"], "tallowfen-skill-host");
  EXPECT_TRUE(era::with_modern_meta(Json()).contains("_meta"));

  struct Row {
    const char* description;
    Json result;
    bool usable;
  };
  const std::vector<Row> rows{
      {"no resultType", Json{{"tools", Json::array()}}, true},
      {"complete", Json{{"resultType", "complete"}}, true},
      {"another kind", Json{{"resultType", "input_required"}}, false},
      {"not a string", Json{{"resultType", 1}}, false},
      {"not an object", Json("text"), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.description);
    EXPECT_EQ(era::complete_result(row.result).ok(), row.usable);
  }
  EXPECT_FALSE(era::complete_result(tallowfen::make_error("dropped")).ok());

  EXPECT_EQ(era::time_to_live(Json{{"ttlMs", 250}}), std::chrono::milliseconds(250));
  EXPECT_EQ(era::time_to_live(Json{{"ttlMs", 0}}), std::chrono::milliseconds(0));
  EXPECT_EQ(era::time_to_live(Json{{"ttlMs", -1}}), std::nullopt);
  EXPECT_EQ(era::time_to_live(Json{{"ttlMs", "5"}}), std::nullopt);
  EXPECT_EQ(era::time_to_live(Json::object()), std::nullopt);
}

// What the probe's outcome makes of a server, in-process.
TEST(ProtocolEra, DiscoveryTable) {
  using Verdict = era::Discovery::Verdict;
  struct Row {
    const char* description;
    tallowfen::Result<Json> outcome;
    Verdict verdict;
  };
  const std::vector<Row> rows{
      {"modern", Json{{"supportedVersions", Json::array({"2025-11-25", "2026-07-28"})}}, Verdict::modern},
      {"only legacy versions", Json{{"supportedVersions", Json::array({"2025-11-25"})}}, Verdict::fall_back},
      {"only unknown versions", Json{{"supportedVersions", Json::array({"2030-01-01"})}}, Verdict::refused},
      {"no versions", Json{{"capabilities", Json::object()}}, Verdict::refused},
      {"a version that is not a string", Json{{"supportedVersions", Json::array({20260728})}}, Verdict::refused},
      {"null", Json(), Verdict::refused},
      {"method not found", tallowfen::make_error(R"(MCP error: {"code":-32601,"message":"no"})"), Verdict::fall_back},
      {"not initialized", tallowfen::make_error(R"(MCP error: {"code":-32002,"message":"no"})"), Verdict::fall_back},
      {"time-out", tallowfen::make_error("MCP request timed out: server/discover"), Verdict::fall_back},
      {"exit", tallowfen::make_error("skill server exited (status 1)"), Verdict::fall_back},
      {"unsupported, naming a legacy version",
       tallowfen::make_error(R"(MCP error: {"code":-32022,"data":{"supported":["2024-11-05"]},"message":"no"})"),
       Verdict::fall_back},
      {"unsupported, naming none the host speaks",
       tallowfen::make_error(R"(MCP error: {"code":-32022,"data":{"supported":["2030-01-01"]},"message":"no"})"),
       Verdict::refused},
      {"an error code that is not a number",
       tallowfen::make_error(R"(MCP error: {"code":"-32022","data":{"supported":[]},"message":"no"})"),
       Verdict::fall_back},
      {"an error that is not an object", tallowfen::make_error(R"(MCP error: "no")"), Verdict::fall_back},
      {"unsupported, naming nothing", tallowfen::make_error(R"(MCP error: {"code":-32022,"message":"no"})"),
       Verdict::refused},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.description);
    const auto discovery = era::judge_discovery(row.outcome);
    EXPECT_EQ(discovery.verdict, row.verdict) << discovery.reason;
    if (row.verdict != Verdict::modern) {
      EXPECT_FALSE(discovery.reason.empty());
    }
  }
  const auto named =
      era::judge_discovery(Json{{"_meta", Json{{"io.modelcontextprotocol/serverInfo", Json{{"name", "srv"}}}}},
                                {"capabilities", Json{{"tools", Json{{"listChanged", true}}}}},
                                {"supportedVersions", Json::array({"2026-07-28"})}});
  EXPECT_EQ(named.server_name, "srv");
  EXPECT_EQ(named.capabilities, (Json{{"tools", Json{{"listChanged", true}}}}));
}

TEST(ProtocolEra, AcceptInitialize) {
  struct Row {
    Json result;
    const char* version;
  };
  const std::vector<Row> rows{
      {Json{{"protocolVersion", "2025-11-25"}}, "2025-11-25"},
      {Json{{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
      {Json{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
      {Json{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
      {Json{{"protocolVersion", "2026-07-28"}}, nullptr},
      {Json{{"protocolVersion", "2025-11-25 "}}, nullptr},
      {Json{{"protocolVersion", 20251125}}, nullptr},
      {Json{{"protocolVersion", nullptr}}, nullptr},
      {Json::object(), nullptr},
      {Json(), nullptr},
      {Json::array({Json{{"protocolVersion", "2025-11-25"}}}), nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(tallowfen::to_compact(row.result));
    const auto accepted = era::accept_initialize(row.result);
    if (row.version != nullptr) {
      ASSERT_TRUE(accepted.ok()) << accepted.error();
      EXPECT_EQ(*accepted, row.version);
    } else {
      EXPECT_FALSE(accepted.ok());
    }
  }
}

TEST(ProtocolEra, ParsePreference) {
  EXPECT_EQ(era::parse_preference(std::nullopt).value(), era::Preference::unset);
  EXPECT_EQ(era::parse_preference("legacy").value(), era::Preference::legacy);
  EXPECT_EQ(era::parse_preference("modern").value(), era::Preference::modern);
  EXPECT_EQ(era::parse_preference("auto").value(), era::Preference::automatic);
  for (const char* bad : {"", "Modern", "2026-07-28", "automatic"}) {
    EXPECT_FALSE(era::parse_preference(std::string(bad)).ok()) << bad;
  }
}

// metadata.tallowfen.protocol never makes a manifest fail to read (the
// default mode reads manifests as it always did); what is not a word is
// kept as an error for the concurrent mode.
TEST(ProtocolEra, ManifestKeyIsReadLeniently) {
  struct Row {
    const char* description;
    const char* tallowfen;
    std::optional<std::string> protocol;
    bool error;
  };
  const std::vector<Row> rows{
      {"absent", "", std::nullopt, false},
      {"a word", "  tallowfen:\n    protocol: modern\n", "modern", false},
      {"any text is kept for the concurrent mode to judge", "  tallowfen:\n    protocol: sideways\n", "sideways",
       false},
      {"a quoted word", "  tallowfen:\n    protocol: \"auto\"\n", "auto", false},
      {"no protocol key", "  tallowfen:\n    other: 1\n", std::nullopt, false},
      {"tallowfen left empty", "  tallowfen:\n", std::nullopt, false},
      {"tallowfen null", "  tallowfen: ~\n", std::nullopt, false},
      {"tallowfen a word", "  tallowfen: modern\n", std::nullopt, true},
      {"protocol a list", "  tallowfen:\n    protocol: [modern]\n", std::nullopt, true},
      {"protocol a number", "  tallowfen:\n    protocol: 2026\n", std::nullopt, true},
      {"protocol a map", "  tallowfen:\n    protocol:\n      era: modern\n", std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.description);
    const std::string text = std::string("---\nname: x\nmetadata:\n") + row.tallowfen +
                             "  openclaw:\n    install:\n      - id: main\n        kind: binary\n        package: srv\n"
                             "---\n";
    const auto meta = tallowfen::parse_manifest(text);
    ASSERT_TRUE(meta.ok()) << meta.error();
    EXPECT_EQ(meta->metadata.protocol, row.protocol);
    EXPECT_EQ(meta->metadata.protocol_error.has_value(), row.error);
    EXPECT_TRUE(meta->metadata.openclaw.has_value());
  }
}
