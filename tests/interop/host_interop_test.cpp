// The host with the official MCP reference server from npm as a skill. The
// server's program is named by a skill of its own kind: it rejects the
// "--stdio" argument that the npm kind would add.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "sdk_server_eras.h"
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

// A skill written with the official SDK's 2.x server package, served by the
// concurrent host: its tools' whole results reach the front-end: structured
// content under an output schema, an image, an error result, and the
// server's own argument check as an error result.
TEST(HostInterop, SdkServerWholeResultsReachTheFrontEnd) {
  const char* node = std::getenv("TALLOWFEN_NODE");
  const char* script = std::getenv("TALLOWFEN_SDK_SERVER_SCRIPT");
  ASSERT_TRUE(node != nullptr && script != nullptr) << "TALLOWFEN_NODE and TALLOWFEN_SDK_SERVER_SCRIPT name the peer";
  ASSERT_TRUE(std::filesystem::exists(script)) << script;

  TempDir temp;
  // The host starts a program without arguments: a script in front of node.
  const auto launcher = temp.path() / "sdk-server";
  test_support::write_file(launcher, std::string("#!/bin/sh\nexec '") + node + "' '" + script + "'\n", true);
  test_support::write_file(temp.path() / "skills" / "sdk" / "SKILL.md",
                           "---\nname: sdk\nmetadata:\n  openclaw:\n    install:\n      - id: sdk\n"
                           "        kind: node-program\n        package: " +
                               launcher.string() + "\n---\n");
  Driver host({(test_support::bin_dir() / "tallowfen-skill-host").string()}, temp.path(),
              {"NO_COLOR=1", "HOME=" + temp.path().string(), "TALLOWFEN_CONCURRENT=1"});

  const auto ready_line = host.read_line(120s);
  ASSERT_TRUE(ready_line.has_value()) << host.stderr_text(0ms);
  const Json ready = Json::parse(*ready_line);
  ASSERT_EQ(ready["type"], "capabilitiesReady") << *ready_line;
  EXPECT_EQ(ready["owners"], (Json{{"measure", {"sdk"}}, {"picture", {"sdk"}}, {"refuse", {"sdk"}}})) << *ready_line;
  // The descriptor passes on its title, annotations and output schema.
  const auto measure = std::find_if(ready["tools"].begin(), ready["tools"].end(),
                                    [](const Json& tool) { return tool["name"] == "measure"; });
  ASSERT_NE(measure, ready["tools"].end()) << *ready_line;
  EXPECT_EQ((*measure)["title"], "Measure a text");
  EXPECT_EQ((*measure)["annotations"], (Json{{"readOnlyHint", true}}));
  EXPECT_EQ((*measure)["outputSchema"]["properties"]["upper"], (Json{{"type", "string"}})) << measure->dump();

  const std::string pixel =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  struct Call {
    const char* description;
    Json request;
    Json expected;  // beside "id" and "type"; null: checked below
  };
  const Json structured{{"length", 5}, {"upper", "HELLO"}};
  const std::vector<Call> calls{
      {"structured content", Json{{"args", {{"text", "hello"}}}, {"tool", "measure"}},
       Json{{"content", Json::array({Json{{"text", structured.dump()}, {"type", "text"}}})},
            {"result", structured.dump()},
            {"structuredContent", structured}}},
      {"an image", Json{{"args", Json::object()}, {"tool", "picture"}},
       Json{{"content", Json::array({Json{{"text", "a picture"}, {"type", "text"}},
                                     Json{{"data", pixel}, {"mimeType", "image/png"}, {"type", "image"}}})},
            {"result", "a picture"}}},
      {"an error result", Json{{"args", {{"reason", "not today"}}}, {"tool", "refuse"}},
       Json{{"content", Json::array({Json{{"text", "refused: not today"}, {"type", "text"}}})},
            {"isError", true},
            {"result", "refused: not today"}}},
      {"the server's own argument check", Json{{"args", {{"text", 5}}}, {"tool", "measure"}}, Json()},
  };
  int id = 0;
  for (const auto& call : calls) {
    SCOPED_TRACE(call.description);
    Json request = call.request;
    request["id"] = ++id;
    request["type"] = "toolCall";
    host.send(tallowfen::to_compact(request));
    const auto line = host.read_line(60s);
    ASSERT_TRUE(line.has_value()) << host.stderr_text(0ms);
    const Json reply = Json::parse(*line);
    if (!call.expected.is_null()) {
      Json expected = call.expected;
      expected["id"] = id;
      expected["type"] = "toolResult";
      EXPECT_EQ(reply, expected) << *line;
    } else {
      EXPECT_EQ(reply["type"], "toolResult") << *line;
      EXPECT_EQ(reply["isError"], true) << *line;
      EXPECT_NE(reply["result"].get<std::string>().find("text"), std::string::npos) << *line;
    }
  }
  host.close_stdin();
  EXPECT_EQ(host.wait(30s), 0);
}

// The SDK's 2.x server as a skill in each era, started by this machine's
// Node (see sdk_server_eras.h).
TEST(HostInterop, SdkServerIsASkillInEachEra) {
  const char* node = std::getenv("TALLOWFEN_NODE");
  const char* script = std::getenv("TALLOWFEN_SDK_SERVER_SCRIPT");
  ASSERT_TRUE(node != nullptr && script != nullptr) << "TALLOWFEN_NODE and TALLOWFEN_SDK_SERVER_SCRIPT name the peer";
  ASSERT_TRUE(std::filesystem::exists(script)) << script;
  sdk_server_eras::Launch launch;
  // The host starts a program without arguments: a script in front of node.
  launch.write_launcher = [&](const std::filesystem::path& folder, const std::string& serving) {
    const auto launcher = folder / "sdk-server";
    test_support::write_file(launcher, std::string("#!/bin/sh\nexec '") + node + "' '" + script + "' " + serving + "\n",
                             true);
    return launcher;
  };
  sdk_server_eras::check_each_era(launch);
}
