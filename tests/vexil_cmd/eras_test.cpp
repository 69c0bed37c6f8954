// vexil-cmd and the eras of MCP: in its default mode it speaks 2024-11-05
// alone, byte for byte whatever a client asks; with TALLOWFEN_CONCURRENT=1
// it serves both eras, the legacy one after initialize and the modern one
// per request, with cancel and progress in each.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session.h"

namespace {

using namespace vexil_test;
using namespace std::chrono_literals;

const std::vector<std::string> k_concurrent{"TALLOWFEN_CONCURRENT=1"};
const std::vector<std::string> k_default{"-TALLOWFEN_CONCURRENT"};

const Json k_meta{{"io.modelcontextprotocol/clientCapabilities", Json::object()},
                  {"io.modelcontextprotocol/clientInfo", Json{{"name", "t"}, {"version", "1"}}},
                  {"io.modelcontextprotocol/protocolVersion", "2026-07-28"}};

const std::string k_server_meta =
    R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"vexil-cmd","version":"0.1.0"}})";
const std::string k_tools =
    R"("tools":[{"description":"Execute a shell command on the remote host. Returns stdout, stderr, and exit code.",)"
    R"("inputSchema":{"properties":{"command":{"description":"The shell command to execute","type":"string"},)"
    R"("timeout_secs":{"description":"Timeout in seconds. Default: 60","type":"integer"},)"
    R"("working_dir":{"description":"Working directory for the command. Default: system default","type":"string"}},)"
    R"("required":["command"],"type":"object"},"name":"run_command"}])";

std::string line_of(int id, const std::string& method, Json params) {
  Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  return tallowfen::to_compact(message);
}
Json modern(Json params = Json::object()) {
  params["_meta"] = k_meta;
  return params;
}
std::string call_params_text(const std::string& command) {
  return R"({"text":"{\n  \"exit_code\": 0,\n  \"stderr\": \"\",\n  \"stderr_truncated\": false,\n  \"stdout\": \")" +
         command + R"(\\n\",\n  \"stdout_truncated\": false\n}","type":"text"})";
}

struct Step {
  const char* description;
  std::string line;
  std::string reply;  // with its line feed
};

// The same requests, line for line, to vexil-cmd in its default mode and
// with both eras: what each answers.
TEST(VexilCmdEras, DefaultModeAnswersEveryEraAsItAlwaysDid) {
  const auto not_found = [](int id, const std::string& method) {
    return R"({"error":{"code":-32601,"message":"method not found: )" + method + R"("},"id":)" + std::to_string(id) +
           R"(,"jsonrpc":"2.0"})" + "\n";
  };
  const Step steps[] = {
      {"initialize asking for 2025-11-25 gets 2024-11-05",
       line_of(1, "initialize", Json{{"protocolVersion", "2025-11-25"}, {"capabilities", Json::object()}}),
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"vexil-cmd","version":"0.1.0"}}})"
       "\n"},
      {"server/discover is unknown", line_of(2, "server/discover", modern()), not_found(2, "server/discover")},
      {"tools/list with modern _meta is a legacy list", line_of(3, "tools/list", modern()),
       R"({"id":3,"jsonrpc":"2.0","result":{)" + k_tools + "}}\n"},
      {"an unknown version is not looked at",
       line_of(4, "tools/list", Json{{"_meta", Json{{"io.modelcontextprotocol/protocolVersion", "1900-01-01"}}}}),
       R"({"id":4,"jsonrpc":"2.0","result":{)" + k_tools + "}}\n"},
      {"ping is unknown", line_of(5, "ping", Json()), not_found(5, "ping")},
      {"subscriptions/listen is unknown", line_of(6, "subscriptions/listen", modern()),
       not_found(6, "subscriptions/listen")},
      {"a notification other than the known ones is answered",
       R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})",
       R"({"error":{"code":-32601,"message":"method not found: notifications/roots/list_changed"},"id":null,"jsonrpc":"2.0"})"
       "\n"},
  };
  Session session(std::nullopt, k_default);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.description);
    EXPECT_EQ(session.request(step.line), step.reply);
  }
  const auto ending = session.finish();
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.rest_of_stdout, "");
}

TEST(VexilCmdEras, ConcurrentModeServesTheLegacyEraAtTheClientsVersion) {
  Session session(std::nullopt, k_concurrent);
  EXPECT_EQ(
      session.request(
          line_of(1, "initialize", Json{{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}})),
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"vexil-cmd","version":"0.1.0"}}})"
      "\n");
  EXPECT_EQ(
      session.request(line_of(2, "initialize", Json{{"protocolVersion", "2024-11-05"}})),
      R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"vexil-cmd","version":"0.1.0"}}})"
      "\n");
  session.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
               "\n");
  EXPECT_EQ(session.request(line_of(3, "tools/list", Json())),
            R"({"id":3,"jsonrpc":"2.0","result":{)" + k_tools + "}}\n");
  EXPECT_EQ(session.request(line_of(4, "ping", Json())), R"({"id":4,"jsonrpc":"2.0","result":{}})"
                                                         "\n");
  EXPECT_EQ(
      session.request(line_of(
          5, "tools/call",
          Json{{"name", "run_command"}, {"arguments", Json{{"command", test_support::probe_command({"line=café"})}}}})),
      R"({"id":5,"jsonrpc":"2.0","result":{"content":[)" + call_params_text("café") + "]}}\n");
  const auto ending = session.finish();
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.rest_of_stdout, "");
}

TEST(VexilCmdEras, ConcurrentModeServesTheModernEraPerRequest) {
  Session session(std::nullopt, k_concurrent);
  const Step steps[] = {
      {"discover", line_of(1, "server/discover", modern()),
       R"({"id":1,"jsonrpc":"2.0","result":{)" + k_server_meta +
           R"(,"cacheScope":"public","capabilities":{"tools":{}},"resultType":"complete",)"
           R"("supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],"ttlMs":3600000}})"
           "\n"},
      {"tools/list", line_of(2, "tools/list", modern()),
       R"({"id":2,"jsonrpc":"2.0","result":{)" + k_server_meta + R"(,"cacheScope":"public","resultType":"complete",)" +
           k_tools + R"(,"ttlMs":3600000}})" + "\n"},
      {"a call with non-ASCII output",
       line_of(3, "tools/call",
               modern(Json{{"name", "run_command"},
                           {"arguments", Json{{"command", test_support::probe_command({"line=Grüße✓"})}}}})),
       R"({"id":3,"jsonrpc":"2.0","result":{)" + k_server_meta + R"(,"content":[)" + call_params_text("Grüße✓") +
           R"(],"resultType":"complete"}})" + "\n"},
      {"an unknown version",
       line_of(4, "tools/list", Json{{"_meta", Json{{"io.modelcontextprotocol/protocolVersion", "2027-01-01"}}}}),
       R"({"error":{"code":-32022,"data":{"requested":"2027-01-01","supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"]},)"
       R"("message":"Unsupported protocol version"},"id":4,"jsonrpc":"2.0"})"
       "\n"},
      {"no clientCapabilities",
       line_of(
           5, "tools/call",
           Json{{"_meta", Json{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}}}, {"name", "run_command"}}),
       R"({"error":{"code":-32602,"message":"missing _meta key: io.modelcontextprotocol/clientCapabilities"},"id":5,"jsonrpc":"2.0"})"
       "\n"},
      {"discover without _meta", line_of(6, "server/discover", Json()),
       R"({"error":{"code":-32602,"message":"missing _meta key: io.modelcontextprotocol/protocolVersion"},"id":6,"jsonrpc":"2.0"})"
       "\n"},
      {"ping is gone", line_of(7, "ping", modern()),
       R"({"error":{"code":-32601,"message":"method not found: ping"},"id":7,"jsonrpc":"2.0"})"
       "\n"},
      {"subscriptions/listen is acknowledged, honouring nothing",
       line_of(8, "subscriptions/listen", modern(Json{{"notifications", Json{{"toolsListChanged", true}}}})),
       R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":8},"notifications":{}}})"
       "\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.description);
    EXPECT_EQ(session.request(step.line), step.reply);
  }

  // Progress and cancel: a long call reports progress with its token, is
  // cancelled after its first report and sends nothing more; a call after
  // it is answered at once.
  session.send(line_of(9, "tools/call",
                       Json{{"name", "run_command"},
                            {"arguments", Json{{"command", test_support::probe_command({"sleep=30000"})}}},
                            {"_meta",
                             [] {
                               Json meta = k_meta;
                               meta["progressToken"] = "long";
                               return meta;
                             }()}}) +
               "\n");
  EXPECT_EQ(
      session.read_line(),
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"running for 2 s","progress":2,"progressToken":"long"}})"
      "\n");
  session.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})"
               "\n");
  // Also the subscription ends without a word.
  session.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":8}})"
               "\n");
  const ToolReply next =
      read_tool_reply(session.request(line_of(
                          10, "tools/call",
                          modern(Json{{"name", "run_command"},
                                      {"arguments", Json{{"command", test_support::probe_command({"line=next"})}}}}))),
                      10);
  ASSERT_TRUE(next.well_formed) << next.problem;
  EXPECT_EQ(next.value, result_object(0, "next\n", ""));
  const auto ending = session.finish();
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.rest_of_stdout, "");
}

}  // namespace
