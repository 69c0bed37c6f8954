// The host with the official MCP reference server from npm as a skill. The
// server's program is named by a skill of its own kind: it rejects the
// "--stdio" argument that the npm kind would add.

#include <gtest/gtest.h>

#include <cstdlib>

#include "tallowfen/json_text.h"
#include "test_support.h"

using namespace std::chrono_literals;
using tallowfen::Json;
using test_support::Driver;
using test_support::TempDir;

namespace {

std::string everything_server() {
  const char* path = std::getenv("TALLOWFEN_EVERYTHING_SERVER");
  return path ? path : "";
}

}  // namespace

TEST(HostInterop, ReferenceServerIsListedAndCalledThroughTheHost) {
  const std::string server = everything_server();
  ASSERT_FALSE(server.empty()) << "TALLOWFEN_EVERYTHING_SERVER names the reference server's program";
  ASSERT_TRUE(std::filesystem::exists(server)) << server;

  TempDir temp;
  test_support::write_file(temp.path() / "skills" / "everything" / "SKILL.md",
                           "---\nname: everything\nmetadata:\n  openclaw:\n    install:\n      - id: everything\n"
                           "        kind: node-program\n        package: " +
                               server + "\n---\n");
  Driver host({(test_support::bin_dir() / "tallowfen-skill-host").string()}, temp.path(),
              {"NO_COLOR=1", "HOME=" + temp.path().string()});

  const auto ready_line = host.read_line(120s);
  ASSERT_TRUE(ready_line.has_value()) << host.stderr_text(0ms);
  const Json ready = Json::parse(*ready_line);
  ASSERT_EQ(ready["type"], "capabilitiesReady") << *ready_line;
  std::set<std::string> names;
  for (const auto& tool : ready["tools"]) names.insert(tool["name"].get<std::string>());
  EXPECT_TRUE(names.contains("echo")) << *ready_line;
  EXPECT_TRUE(names.contains("get-sum")) << *ready_line;
  // Passed on as written, re-ordered by key: a descriptor carries its schema.
  for (const auto& tool : ready["tools"]) EXPECT_TRUE(tool.contains("inputSchema")) << tool.dump();

  struct Call {
    const char* description;
    std::string request;
    std::string reply;
  };
  const Call calls[] = {
      {"echo", R"({"type":"toolCall","id":1,"tool":"echo","args":{"message":"hi from the host"}})",
       R"({"id":1,"result":"Echo: hi from the host","type":"toolResult"})"},
      {"numbers in arguments pass unchanged", R"({"type":"toolCall","id":2,"tool":"get-sum","args":{"a":2,"b":40}})",
       R"({"id":2,"result":"The sum of 2 and 40 is 42.","type":"toolResult"})"},
      {"the server's own argument check comes back as text",
       R"({"type":"toolCall","id":3,"tool":"get-sum","args":{"a":"two"}})", ""},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.description);
    host.send(call.request);
    const auto reply = host.read_line(60s);
    ASSERT_TRUE(reply.has_value()) << host.stderr_text(0ms);
    if (!call.reply.empty()) {
      EXPECT_EQ(*reply, call.reply);
    } else {
      const Json parsed = Json::parse(*reply);
      EXPECT_EQ(parsed["id"], 3);
      EXPECT_TRUE(parsed["type"] == "toolResult" || parsed["type"] == "toolError") << *reply;
    }
  }
  host.send(R"({"type":"listTools","id":4})");
  const auto listed = host.read_line(60s);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(Json::parse(*listed)["tools"], ready["tools"]);

  host.close_stdin();
  EXPECT_EQ(host.wait(30s), 0);
  const auto log = host.stderr_text();
  EXPECT_NE(log.find("unknown install kind 'node-program', trying as command"), std::string::npos) << log;
  EXPECT_NE(log.find("McpClient: skill 'everything' started"), std::string::npos) << log;
}
