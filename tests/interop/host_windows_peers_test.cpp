// The Windows host with two skills of kind npm, the official memory and
// sequential-thinking servers, started through the real npx.cmd of Windows
// npm and run by Windows Node, driven as a front-end drives it; and with the
// SDK's 2.x server as a skill in each era. Run under Wine;
// TALLOWFEN_WINDOWS_PEERS_DIR names the folder that
// tests/interop/windows_peers.sh set up, TALLOWFEN_SDK_SERVER_SCRIPT the
// server's script.

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "sdk_server_eras.h"
#include "tallowfen/json_text.h"
#include "test_support.h"

using namespace std::chrono_literals;
using tallowfen::Json;
using test_support::Driver;
using test_support::TempDir;

namespace {

std::filesystem::path peers_dir() {
  const char* dir = std::getenv("TALLOWFEN_WINDOWS_PEERS_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::path();
}

std::string npm_skill(const std::string& name, const std::string& package) {
  return "---\nname: " + name +
         "\nmetadata:\n  openclaw:\n    install:\n      - id: main\n        kind: npm\n        package: \"" + package +
         "\"\n---\n# " + name + "\n";
}

// The next line of the host as JSON, with the host's log when there is none.
Json next_json(Driver& host, std::chrono::milliseconds timeout) {
  const auto line = host.read_line(timeout);
  if (!line) {
    ADD_FAILURE() << "no line from the host; its log:\n" << host.stderr_text(0ms);
    return Json();
  }
  return Json::parse(*line);
}

}  // namespace

TEST(HostWindowsPeers, NpmSkillsThroughNpxAreListedCalledReloadedAndEnded) {
  ASSERT_FALSE(peers_dir().empty()) << "TALLOWFEN_WINDOWS_PEERS_DIR names the folder windows_peers.sh set up";
  // A Linux path given to a Windows program has a root but no drive: made
  // absolute, it gets one, as PATH entries must have.
  const auto dir = std::filesystem::absolute(peers_dir());
  ASSERT_TRUE(std::filesystem::exists(dir / "nodejs" / "npx.cmd")) << dir;
  ASSERT_TRUE(std::filesystem::exists(dir / "packages" / "node_modules")) << dir;

  TempDir temp;
  const auto skills = temp.path() / "skills";
  test_support::write_file(skills / "memory" / "SKILL.md", npm_skill("memory", "@modelcontextprotocol/server-memory"));
  test_support::write_file(skills / "thinking" / "SKILL.md",
                           npm_skill("thinking", "@modelcontextprotocol/server-sequential-thinking"));

  // npx finds the packages installed in the host's working folder; it runs
  // offline, as nothing under Wine reaches the registry.
  const char* path = std::getenv("PATH");
  Driver host({test_support::host_binary(), "--skills-dir", skills.string()}, dir / "packages",
              {"PATH=" + (dir / "nodejs").string() + ";" + (path ? path : ""),
               "MEMORY_FILE_PATH=" + (temp.path() / "memory.jsonl").string(), "npm_config_offline=true",
               "npm_config_update_notifier=false", "npm_config_cache=" + (dir / "cache").string(), "NO_COLOR=1"});

  const Json ready = next_json(host, 180s);
  ASSERT_EQ(ready.value("type", ""), "capabilitiesReady") << ready.dump();
  std::set<std::string> names;
  for (const auto& tool : ready["tools"]) names.insert(tool["name"].get<std::string>());
  for (const char* name : {"create_entities", "search_nodes", "read_graph", "sequentialthinking"})
    EXPECT_TRUE(names.contains(name)) << name << " is missing from " << ready.dump();

  const std::string entity = "Café Grüße ☕ 東京";
  struct Call {
    const char* description;
    Json request;
    std::vector<std::string> result_holds;
  };
  const std::vector<Call> calls{
      {"non-ASCII text into the memory server and back",
       {{"type", "toolCall"},
        {"id", 1},
        {"tool", "create_entities"},
        {"args",
         {{"entities",
           Json::array({{{"name", entity}, {"entityType", "städte"}, {"observations", {"crème brûlée"}}}})}}}},
       {entity, "städte", "crème brûlée"}},
      {"non-ASCII text into the sequential-thinking server",
       {{"type", "toolCall"},
        {"id", 2},
        {"tool", "sequentialthinking"},
        {"args",
         {{"thought", "Überlegung: " + entity},
          {"thoughtNumber", 1},
          {"totalThoughts", 1},
          {"nextThoughtNeeded", false}}}},
       {"\"thoughtNumber\": 1", "\"nextThoughtNeeded\": false"}},
      {"the same server finds it again",
       {{"type", "toolCall"}, {"id", 3}, {"tool", "search_nodes"}, {"args", {{"query", "東京"}}}},
       {entity, "crème brûlée"}},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.description);
    host.send(call.request.dump());
    const Json reply = next_json(host, 60s);
    ASSERT_EQ(reply.value("type", ""), "toolResult") << reply.dump();
    EXPECT_EQ(reply["id"], call.request["id"]);
    const std::string result = reply.value("result", "");
    for (const auto& part : call.result_holds)
      EXPECT_NE(result.find(part), std::string::npos) << part << " in " << result;
  }

  // A reload starts a new server through npx; with the same tools it is
  // answered with "ok" alone, and the new server reads what the old one kept.
  host.send(R"({"type":"reloadSkill","id":4,"skill":"memory"})");
  const auto reloaded = host.read_line(180s);
  ASSERT_TRUE(reloaded.has_value()) << host.stderr_text(0ms);
  EXPECT_EQ(*reloaded, R"({"id":4,"result":"ok","type":"toolResult"})");
  host.send(R"({"type":"toolCall","id":5,"tool":"read_graph","args":{}})");
  const Json graph = next_json(host, 60s);
  ASSERT_EQ(graph.value("type", ""), "toolResult") << graph.dump();
  EXPECT_NE(graph.value("result", "").find(entity), std::string::npos) << graph.dump();
  host.send(R"({"type":"listTools","id":6})");
  const Json listed = next_json(host, 60s);
  EXPECT_EQ(listed["tools"], ready["tools"]);

  host.close_stdin();
  EXPECT_EQ(host.wait(60s), 0);
  const auto log = host.stderr_text();
  for (const char* line : {"McpClient: skill 'memory' started", "McpClient: skill 'thinking' started"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  EXPECT_EQ(log.find("Failed to load skill"), std::string::npos) << log;
}

// The SDK's 2.x server as a skill in each era, run by Windows Node through a
// batch file (see sdk_server_eras.h). The script imports the SDK from the
// packages folder, so a copy of it is put there.
TEST(HostWindowsPeers, SdkServerIsASkillInEachEra) {
  ASSERT_FALSE(peers_dir().empty()) << "TALLOWFEN_WINDOWS_PEERS_DIR names the folder windows_peers.sh set up";
  const char* script = std::getenv("TALLOWFEN_SDK_SERVER_SCRIPT");
  ASSERT_TRUE(script != nullptr && std::filesystem::exists(std::filesystem::absolute(script)))
      << "TALLOWFEN_SDK_SERVER_SCRIPT names the script";
  const auto dir = std::filesystem::absolute(peers_dir());
  const auto node = dir / "nodejs" / "node.exe";
  ASSERT_TRUE(std::filesystem::exists(node)) << node;
  ASSERT_TRUE(std::filesystem::exists(dir / "packages" / "node_modules" / "@modelcontextprotocol" / "server")) << dir;
  const auto copy = dir / "packages" / "sdk_server.mjs";
  std::filesystem::copy_file(std::filesystem::absolute(script), copy,
                             std::filesystem::copy_options::overwrite_existing);

  sdk_server_eras::Launch launch;
  launch.write_launcher = [&](const std::filesystem::path& folder, const std::string& serving) {
    const auto launcher = folder / "sdk-server.cmd";
    test_support::write_file(launcher, "@\"" + node.string() + "\" \"" + copy.string() + "\" " + serving + "\r\n");
    return launcher;
  };
  launch.ready_timeout = 180s;
  sdk_server_eras::check_each_era(launch);
}
