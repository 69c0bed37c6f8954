#pragma once
// The SDK's 2.x server (tests/interop/sdk_server.mjs) as a skill of the
// concurrent host, in each era the skill's manifest can ask for: its tools
// are listed, a call is answered, and a change the server makes to its tool
// list (`reshape` adds `echo` and removes `picture`, so the SDK sends
// notifications/tools/list_changed) reaches the front-end as
// capabilitiesChanged, after which the new tool answers. Served by the SDK's
// `serveStdio`, the server speaks whichever era the host opens with; wired
// to a stdio transport by hand it speaks only the legacy era and answers
// `server/discover` with -32601, so a `modern` manifest falls back to
// `initialize`. Shared by the tests with this machine's Node and with
// Windows Node under Wine.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tallowfen/json_text.h"
#include "test_support.h"

namespace sdk_server_eras {

// How the server is started where the test runs.
struct Launch {
  // Writes, into `folder`, a program that starts the server with the
  // script's arguments `serving`, and returns its path.
  std::function<std::filesystem::path(const std::filesystem::path& folder, const std::string& serving)> write_launcher;
  // The host's environment beside the mode and the log filter.
  std::vector<std::string> env;
  // How long the host may take to report its skills.
  std::chrono::milliseconds ready_timeout{std::chrono::seconds(120)};
};

// The names of the tool descriptors in `tools`, in order.
inline std::vector<std::string> tool_names(const tallowfen::Json& tools) {
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool.value("name", std::string()));
  return names;
}

inline void check_each_era(const Launch& launch) {
  using namespace std::chrono_literals;
  using tallowfen::Json;
  using test_support::Driver;
  struct Row {
    const char* description;
    const char* protocol;  // metadata.tallowfen.protocol
    const char* serving;   // the script's arguments
    const char* version;   // in "started (protocol V)"
    bool falls_back;       // probed, answered -32601, started again for initialize
  };
  const Row rows[] = {
      {"legacy manifest, serveStdio", "legacy", "both-eras reshape", "2025-11-25", false},
      {"modern manifest, serveStdio", "modern", "both-eras reshape", "2026-07-28", false},
      {"auto manifest, serveStdio", "auto", "both-eras reshape", "2026-07-28", false},
      {"legacy manifest, transport wired by hand", "legacy", "reshape", "2025-11-25", false},
      {"modern manifest, transport wired by hand", "modern", "reshape", "2025-11-25", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.description);
    test_support::TempDir temp;
    const auto launcher = launch.write_launcher(temp.path(), row.serving);
    const auto skills = temp.path() / "skills";
    test_support::write_file(skills / "sdk" / "SKILL.md",
                             std::string("---\nname: sdk\nmetadata:\n  tallowfen:\n    protocol: ") + row.protocol +
                                 "\n  openclaw:\n    install:\n      - id: sdk\n        kind: node-program\n"
                                 "        package: " +
                                 tallowfen::to_compact(Json(launcher.string())) + "\n---\n");
    std::vector<std::string> env = launch.env;
    env.insert(env.end(),
               {"NO_COLOR=1", "HOME=" + temp.path().string(), "TALLOWFEN_CONCURRENT=1", "TALLOWFEN_LOG=info"});
    Driver host({test_support::host_binary(), "--skills-dir", skills.string()}, temp.path(), env);

    const auto ready_line = host.read_line(launch.ready_timeout);
    ASSERT_TRUE(ready_line.has_value()) << host.stderr_text(0ms);
    const Json ready = Json::parse(*ready_line);
    ASSERT_EQ(ready["type"], "capabilitiesReady") << *ready_line;
    EXPECT_EQ(tool_names(ready["tools"]), (std::vector<std::string>{"measure", "picture", "refuse", "reshape"}))
        << *ready_line;

    host.send(R"({"type":"toolCall","id":1,"tool":"measure","args":{"text":"grüße"}})");
    const auto measured = host.read_line(60s);
    ASSERT_TRUE(measured.has_value()) << host.stderr_text(0ms);
    const Json structured{{"length", 5}, {"upper", "GRÜSSE"}};
    EXPECT_EQ(Json::parse(*measured),
              (Json{{"content", Json::array({Json{{"text", structured.dump()}, {"type", "text"}}})},
                    {"id", 1},
                    {"result", structured.dump()},
                    {"structuredContent", structured},
                    {"type", "toolResult"}}))
        << *measured;

    // The call's reply and the capabilitiesChanged come in either order; the
    // SDK sends one notification per change, so the host may re-list twice,
    // but only a list that differs is written.
    host.send(R"({"type":"toolCall","id":2,"tool":"reshape","args":{}})");
    std::optional<Json> reshaped;
    std::optional<Json> changed;
    while (!reshaped || !changed) {
      const auto line = host.read_line(60s);
      ASSERT_TRUE(line.has_value()) << "reshaped: " << reshaped.has_value() << ", changed: " << changed.has_value()
                                    << "\n"
                                    << host.stderr_text(0ms);
      const Json message = Json::parse(*line);
      if (message["type"] == "capabilitiesChanged") {
        ASSERT_FALSE(changed.has_value()) << "a second capabilitiesChanged: " << *line;
        changed = message;
      } else {
        ASSERT_FALSE(reshaped.has_value()) << *line;
        reshaped = message;
      }
    }
    EXPECT_EQ(*reshaped, (Json{{"content", Json::array({Json{{"text", "reshaped"}, {"type", "text"}}})},
                               {"id", 2},
                               {"result", "reshaped"},
                               {"type", "toolResult"}}));
    EXPECT_EQ(tool_names((*changed)["added"]), std::vector<std::string>{"echo"}) << changed->dump();
    EXPECT_EQ(tool_names((*changed)["removed"]), std::vector<std::string>{"picture"}) << changed->dump();
    EXPECT_EQ((*changed)["added"][0]["description"], "Says the text back") << changed->dump();
    EXPECT_EQ((*changed)["owners"],
              (Json{{"echo", {"sdk"}}, {"measure", {"sdk"}}, {"refuse", {"sdk"}}, {"reshape", {"sdk"}}}))
        << changed->dump();

    // The added tool answers; the removed one is gone from the host's list.
    host.send(R"({"type":"toolCall","id":3,"tool":"echo","args":{"text":"back again"}})");
    const auto echoed = host.read_line(60s);
    ASSERT_TRUE(echoed.has_value()) << host.stderr_text(0ms);
    EXPECT_EQ(Json::parse(*echoed), (Json{{"content", Json::array({Json{{"text", "back again"}, {"type", "text"}}})},
                                          {"id", 3},
                                          {"result", "back again"},
                                          {"type", "toolResult"}}));
    host.send(R"({"type":"listTools","id":4})");
    const auto listed = host.read_line(60s);
    ASSERT_TRUE(listed.has_value()) << host.stderr_text(0ms);
    EXPECT_EQ(tool_names(Json::parse(*listed)["tools"]),
              (std::vector<std::string>{"measure", "refuse", "reshape", "echo"}))
        << *listed;

    host.close_stdin();
    EXPECT_EQ(host.wait(60s), 0);
    const auto log = host.stderr_text();
    EXPECT_NE(log.find(std::string("McpClient: skill 'sdk' started (protocol ") + row.version + ")"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("McpClient: skill 'sdk' is taken for a legacy server") != std::string::npos, row.falls_back)
        << log;
  }
}

}  // namespace sdk_server_eras
