// Both eras of MCP in one server (McpServer::serve_both_eras): the legacy
// initialize's version negotiation, the modern era's per-request "_meta",
// its errors, results and subscriptions, cancel and progress in both, and a
// server without the option answering exactly as it always did.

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
#include "tallowfen/json_text.h"

namespace {

using namespace rillwork_test;
using namespace std::chrono_literals;
using rillwork::Result;
using rillwork::ToolContext;
using rillwork::ToolDefinition;

// The "_meta" of a well-formed modern request, with `extra` members spliced
// in front ("\"progressToken\":7," for instance).
const std::string k_meta = R"("_meta":{"io.modelcontextprotocol/clientCapabilities":{},)"
                           R"("io.modelcontextprotocol/clientInfo":{"name":"t","version":"1"},)"
                           R"("io.modelcontextprotocol/protocolVersion":"2026-07-28"})";
std::string meta_with(const std::string& extra) {
  return R"("_meta":{)" + extra +
         R"("io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"t","version":"1"},)"
         R"("io.modelcontextprotocol/protocolVersion":"2026-07-28"})";
}
const std::string k_server_meta = R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"eras","version":"2.0.0"}})";

std::string request(const std::string& id, const std::string& method, const std::string& params = "") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + "\"" +
         (params.empty() ? "" : R"(,"params":{)" + params + "}") + "}\n";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Two tools: "echo" yields its arguments; "steps" reports progress 1 and 2
// of 2, then yields "done"; "wait" runs until it is cancelled (or 20 s),
// saying when it started.
struct Tools {
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;

  McpServer make(bool both_eras, std::size_t max_concurrent = rillwork::k_serial) {
    std::vector<ToolDefinition> tools;
    tools.push_back(ToolDefinition{"echo", "Echoes", Json{{"type", "object"}}});
    tools.push_back(ToolDefinition{"steps", "Two steps", Json{{"type", "object"}}});
    tools.push_back(ToolDefinition{"wait", "Waits for a cancel", Json{{"type", "object"}}});
    McpServer server("eras", "2.0.0", std::move(tools),
                     rillwork::ContextToolHandler([this](std::string name, Json arguments, ToolContext& context) {
                       if (name == "steps") {
                         context.send_progress(1, 2, "one");
                         context.send_progress(2, 2, "two");
                         return Result<Json>(Json("done"));
                       }
                       if (name == "wait") {
                         {
                           std::lock_guard lock(mutex);
                           ++waiting;
                         }
                         changed.notify_all();
                         const auto until = std::chrono::steady_clock::now() + 20s;
                         while (!context.cancelled() && std::chrono::steady_clock::now() < until) {
                           std::this_thread::sleep_for(1ms);
                         }
                         return Result<Json>(Json("not cancelled"));
                       }
                       return Result<Json>(std::move(arguments));
                     }),
                     max_concurrent);
    server.serve_both_eras(both_eras);
    return server;
  }
  // Waits until `n` calls of "wait" have started.
  bool started(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, k_wait, [&] { return waiting >= n; });
  }
};

std::optional<Json> answer(McpServer& server, const std::string& line) {
  auto message = tallowfen::parse_json(line);
  EXPECT_TRUE(message.ok()) << line;
  return server.handle(*message);
}

// ---- the legacy era: initialize negotiates ----

struct NegotiationCase {
  const char* description;
  std::string params;  // of "initialize"; empty for none
  const char* both_eras;
  const char* default_mode;
};

TEST(RillworkEras, InitializeAnswersTheClientsVersionWhenItSpeaksIt) {
  const NegotiationCase cases[] = {
      {"the newest legacy version", R"("protocolVersion":"2025-11-25")", "2025-11-25", "2024-11-05"},
      {"2025-06-18", R"("protocolVersion":"2025-06-18","capabilities":{})", "2025-06-18", "2024-11-05"},
      {"2025-03-26", R"("protocolVersion":"2025-03-26")", "2025-03-26", "2024-11-05"},
      {"the oldest", R"("protocolVersion":"2024-11-05")", "2024-11-05", "2024-11-05"},
      {"the modern version, which has no initialize", R"("protocolVersion":"2026-07-28")", "2025-11-25", "2024-11-05"},
      {"a version never made", R"("protocolVersion":"1900-01-01")", "2025-11-25", "2024-11-05"},
      {"a later one we do not know", R"("protocolVersion":"2030-01-01")", "2025-11-25", "2024-11-05"},
      {"a number", R"("protocolVersion":20251125)", "2025-11-25", "2024-11-05"},
      {"no version", R"("capabilities":{})", "2025-11-25", "2024-11-05"},
      {"no params", "", "2025-11-25", "2024-11-05"},
      {"modern _meta on initialize: still the legacy era", R"("protocolVersion":"2025-03-26",)" + k_meta, "2025-03-26",
       "2024-11-05"},
  };
  Tools tools;
  McpServer both = tools.make(true);
  McpServer plain = tools.make(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const auto expected = [](const char* version) {
      return std::string(R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":")") +
             version + R"(","serverInfo":{"name":"eras","version":"2.0.0"}}})";
    };
    const std::string line = request("1", "initialize", c.params);
    EXPECT_EQ(tallowfen::to_compact(answer(both, line).value()), expected(c.both_eras));
    EXPECT_EQ(tallowfen::to_compact(answer(plain, line).value()), expected(c.default_mode));
  }
}

// ---- the modern era: what each request gets, line for line ----

struct ModernCase {
  const char* description;
  std::string line;
  std::string both_eras;     // the reply with both eras ("" for none)
  std::string default_mode;  // the reply of a server without the option
};

TEST(RillworkEras, ModernRequestsAreAnsweredInTheModernEraOnly) {
  const std::string discover_result =
      R"({"id":1,"jsonrpc":"2.0","result":{)" + k_server_meta +
      R"(,"cacheScope":"public","capabilities":{"tools":{}},"resultType":"complete",)"
      R"("supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],"ttlMs":3600000}})";
  const std::string tools = R"("tools":[{"description":"Echoes","inputSchema":{"type":"object"},"name":"echo"},)"
                            R"({"description":"Two steps","inputSchema":{"type":"object"},"name":"steps"},)"
                            R"({"description":"Waits for a cancel","inputSchema":{"type":"object"},"name":"wait"}])";
  const auto invalid = [](const std::string& id, const std::string& message) {
    return R"({"error":{"code":-32602,"message":")" + message + R"("},"id":)" + id + R"(,"jsonrpc":"2.0"})";
  };
  const auto not_found = [](const std::string& id, const std::string& method) {
    return R"({"error":{"code":-32601,"message":"method not found: )" + method + R"("},"id":)" + id +
           R"(,"jsonrpc":"2.0"})";
  };
  const auto unsupported = [](const std::string& id, const std::string& requested) {
    return R"({"error":{"code":-32022,"data":{"requested":)" + requested +
           R"(,"supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"]},)"
           R"("message":"Unsupported protocol version"},"id":)" +
           id + R"(,"jsonrpc":"2.0"})";
  };
  const std::string version_only = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})";
  const ModernCase cases[] = {
      {"discover", request("1", "server/discover", k_meta), discover_result, not_found("1", "server/discover")},
      {"discover with a string id", request("\"d\"", "server/discover", k_meta),
       R"({"id":"d")" + discover_result.substr(discover_result.find(',')), not_found("\"d\"", "server/discover")},
      {"tools/list, in declaration order", request("2", "tools/list", k_meta),
       R"({"id":2,"jsonrpc":"2.0","result":{)" + k_server_meta + R"(,"cacheScope":"public","resultType":"complete",)" +
           tools + R"(,"ttlMs":3600000}})",
       R"({"id":2,"jsonrpc":"2.0","result":{)" + tools + "}}"},
      {"tools/call", request("3", "tools/call", k_meta + R"(,"name":"echo","arguments":{"é":"✓"})"),
       R"({"id":3,"jsonrpc":"2.0","result":{)" + k_server_meta +
           R"(,"content":[{"text":"{\n  \"é\": \"✓\"\n}","type":"text"}],"resultType":"complete"}})",
       R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"é\": \"✓\"\n}","type":"text"}]}})"},
      {"tools/call of an unknown tool", request("4", "tools/call", k_meta + R"(,"name":"nope")"),
       invalid("4", "unknown tool: nope"), invalid("4", "unknown tool: nope")},
      {"no clientInfo: optional in the modern era",
       request(
           "5", "tools/call",
           R"("_meta":{"io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/protocolVersion":"2026-07-28"},"name":"echo")"),
       R"({"id":5,"jsonrpc":"2.0","result":{)" + k_server_meta +
           R"(,"content":[{"text":"{}","type":"text"}],"resultType":"complete"}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"{}","type":"text"}]}})"},
      {"no clientCapabilities", request("6", "tools/list", version_only),
       invalid("6", "missing _meta key: io.modelcontextprotocol/clientCapabilities"),
       R"({"id":6,"jsonrpc":"2.0","result":{)" + tools + "}}"},
      {"clientCapabilities not an object",
       request(
           "7", "tools/list",
           R"("_meta":{"io.modelcontextprotocol/clientCapabilities":[],"io.modelcontextprotocol/protocolVersion":"2026-07-28"})"),
       invalid("7", "_meta key io.modelcontextprotocol/clientCapabilities must be an object"),
       R"({"id":7,"jsonrpc":"2.0","result":{)" + tools + "}}"},
      {"clientInfo not an object",
       request(
           "8", "tools/list",
           R"("_meta":{"io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":"t","io.modelcontextprotocol/protocolVersion":"2026-07-28"})"),
       invalid("8", "_meta key io.modelcontextprotocol/clientInfo must be an object"),
       R"({"id":8,"jsonrpc":"2.0","result":{)" + tools + "}}"},
      {"discover without _meta", request("9", "server/discover"),
       invalid("9", "missing _meta key: io.modelcontextprotocol/protocolVersion"), not_found("9", "server/discover")},
      {"discover with an empty _meta", request("10", "server/discover", R"("_meta":{})"),
       invalid("10", "missing _meta key: io.modelcontextprotocol/protocolVersion"), not_found("10", "server/discover")},
      {"a version that is no string",
       request(
           "11", "tools/list",
           R"("_meta":{"io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/protocolVersion":2026})"),
       invalid("11", "_meta key io.modelcontextprotocol/protocolVersion must be a string"),
       R"({"id":11,"jsonrpc":"2.0","result":{)" + tools + "}}"},
      {"an unknown version, checked before the capabilities",
       request("12", "tools/call", R"("_meta":{"io.modelcontextprotocol/protocolVersion":"1900-01-01"},"name":"echo")"),
       unsupported("12", R"("1900-01-01")"),
       R"({"id":12,"jsonrpc":"2.0","result":{"content":[{"text":"{}","type":"text"}]}})"},
      {"a legacy version in _meta: those are spoken after initialize only",
       request(
           "13", "server/discover",
           R"("_meta":{"io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/protocolVersion":"2025-11-25"})"),
       unsupported("13", R"("2025-11-25")"), not_found("13", "server/discover")},
      {"ping is gone from the modern era", request("14", "ping", k_meta), not_found("14", "ping"),
       not_found("14", "ping")},
      {"so is logging/setLevel", request("15", "logging/setLevel", k_meta + R"(,"level":"info")"),
       not_found("15", "logging/setLevel"), not_found("15", "logging/setLevel")},
      {"an unknown method", request("16", "resources/list", k_meta), not_found("16", "resources/list"),
       not_found("16", "resources/list")},
      {"ping in the legacy era", request("17", "ping"), R"({"id":17,"jsonrpc":"2.0","result":{}})",
       not_found("17", "ping")},
      {"tools/list in the legacy era: no modern members", request("18", "tools/list"),
       R"({"id":18,"jsonrpc":"2.0","result":{)" + tools + "}}",
       R"({"id":18,"jsonrpc":"2.0","result":{)" + tools + "}}"},
      {"a notification gets no reply", R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})", "",
       R"({"error":{"code":-32601,"message":"method not found: notifications/roots/list_changed"},"id":null,"jsonrpc":"2.0"})"},
      {"a value that is no object", "[1]",
       R"({"error":{"code":-32601,"message":"method not found: "},"id":null,"jsonrpc":"2.0"})",
       R"({"error":{"code":-32601,"message":"method not found: "},"id":null,"jsonrpc":"2.0"})"},
  };
  Tools tool_set;
  McpServer both = tool_set.make(true);
  McpServer plain = tool_set.make(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const auto reply = answer(both, c.line);
    EXPECT_EQ(reply ? tallowfen::to_compact(*reply) : "", c.both_eras);
    const auto old = answer(plain, c.line);
    EXPECT_EQ(old ? tallowfen::to_compact(*old) : "", c.default_mode);
  }
}

// ---- over real pipes: progress, cancel and subscriptions ----

TEST(RillworkEras, ProgressAndCancelWorkInTheModernEra) {
  Tools tools;
  McpServer server = tools.make(true);
  Client client(server);
  client.send(request("1", "tools/call", meta_with(R"("progressToken":"p",)") + R"(,"name":"steps")"));
  EXPECT_EQ(
      client.output().wait_lines(3),
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"one","progress":1,"progressToken":"p","total":2}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"two","progress":2,"progressToken":"p","total":2}})"
      "\n"
      R"({"id":1,"jsonrpc":"2.0","result":{)" +
          k_server_meta + R"(,"content":[{"text":"done","type":"text"}],"resultType":"complete"}})" + "\n");
  // The running call is cancelled: it gets no reply, and the next request
  // is served at once.
  client.send(request("2", "tools/call", k_meta + R"(,"name":"wait")"));
  ASSERT_TRUE(tools.started(1));
  client.send(cancel("2"));
  client.send(request("3", "tools/call", k_meta + R"(,"name":"echo")"));
  const std::string expected_third = R"({"id":3,"jsonrpc":"2.0","result":{)" + k_server_meta +
                                     R"(,"content":[{"text":"{}","type":"text"}],"resultType":"complete"}})" + "\n";
  const std::string output = client.finish();
  EXPECT_EQ(lines_of(output).size(), 4U) << output;
  EXPECT_TRUE(output.ends_with(expected_third)) << output;
  EXPECT_EQ(output.find(R"("id":2)"), std::string::npos) << output;
}

TEST(RillworkEras, ProgressAndCancelWorkInTheLegacyEraOfTheSameServer) {
  Tools tools;
  McpServer server = tools.make(true);
  Client client(server);
  client.send(request("1", "tools/call", R"("_meta":{"progressToken":5},"name":"steps")"));
  EXPECT_EQ(
      client.output().wait_lines(3),
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"one","progress":1,"progressToken":5,"total":2}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"two","progress":2,"progressToken":5,"total":2}})"
      "\n"
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"done","type":"text"}]}})"
      "\n");
  client.send(request("2", "tools/call", R"("name":"wait")"));
  ASSERT_TRUE(tools.started(1));
  client.send(cancel("2"));
  client.send(request("3", "ping"));
  const std::string output = client.finish();
  EXPECT_TRUE(output.ends_with(R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"done","type":"text"}]}})"
                               "\n"
                               R"({"id":3,"jsonrpc":"2.0","result":{}})"
                               "\n"))
      << output;
}

TEST(RillworkEras, SubscriptionsAreAcknowledgedHeldAndCancelled) {
  Tools tools;
  McpServer server = tools.make(true);
  Client client(server);
  const std::string ack_7 =
      R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":7},"notifications":{}}})"
      "\n";
  // Acknowledged with nothing honoured: the tool list never changes.
  client.send(request("7", "subscriptions/listen",
                      k_meta + R"(,"notifications":{"toolsListChanged":true,"promptsListChanged":true})"));
  EXPECT_EQ(client.output().wait_lines(1), ack_7);
  // It holds no request slot: a serial server goes on answering.
  client.send(request("8", "tools/list", k_meta));
  std::string output = client.output().wait_lines(2);
  EXPECT_TRUE(output.starts_with(ack_7 + R"({"id":8,"jsonrpc":"2.0","result":{)")) << output;
  // A listen without _meta, or with an id that cannot be cancelled.
  client.send(request("9", "subscriptions/listen", R"("notifications":{})"));
  output = client.output().wait_lines(3);
  EXPECT_TRUE(output.ends_with(
      R"({"error":{"code":-32602,"message":"missing _meta key: io.modelcontextprotocol/protocolVersion"},"id":9,"jsonrpc":"2.0"})"
      "\n"))
      << output;
  client.send(request("null", "subscriptions/listen", k_meta));
  output = client.output().wait_lines(4);
  EXPECT_TRUE(output.ends_with(
      R"({"error":{"code":-32600,"message":"subscriptions/listen needs a string or number id"},"id":null,"jsonrpc":"2.0"})"
      "\n"))
      << output;
  // Cancelled: it ends without a reply (nothing more is written for it).
  client.send(cancel("7"));
  client.send(request("10", "ping"));
  output = client.finish();
  const auto lines = lines_of(output);
  ASSERT_EQ(lines.size(), 5U) << output;
  EXPECT_EQ(lines[4], R"({"id":10,"jsonrpc":"2.0","result":{}})");
}

TEST(RillworkEras, TheOldestSubscriptionIsClosedAtTheBound) {
  Tools tools;
  McpServer server = tools.make(true);
  Client client(server);
  std::string input;
  for (std::size_t i = 0; i <= rillwork::k_subscription_limit; ++i) {
    input += request(std::to_string(100 + i), "subscriptions/listen", k_meta);
  }
  client.send(input);
  const std::string output = client.finish();
  const auto lines = lines_of(output);
  ASSERT_EQ(lines.size(), rillwork::k_subscription_limit + 2) << output;
  // The first is closed gracefully just before the one past the bound is
  // acknowledged.
  EXPECT_EQ(
      lines[rillwork::k_subscription_limit],
      R"({"id":100,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"eras","version":"2.0.0"},)"
      R"("io.modelcontextprotocol/subscriptionId":100},"resultType":"complete"}})");
  EXPECT_NE(lines.back().find(R"("io.modelcontextprotocol/subscriptionId":164)"), std::string::npos) << lines.back();
}

// ---- side by side: a seeded random mix of both eras ----

// Each request gets exactly one line in its own era (a modern result has
// "resultType", a legacy one never), a cancelled call none, a subscription
// one acknowledgement; nothing is written for an id twice. The seed of a
// failing round is printed; TALLOWFEN_TEST_SEED=N repeats it.
TEST(RillworkEras, RandomMixOfBothErasSideBySide) {
  std::uint64_t seed = std::random_device{}();
  if (const char* given = std::getenv("TALLOWFEN_TEST_SEED")) seed = std::strtoull(given, nullptr, 10);
  for (int round = 0; round < 4; ++round) {
    const std::uint64_t round_seed = seed + static_cast<std::uint64_t>(round);
    SCOPED_TRACE("seed " + std::to_string(round_seed) + " (TALLOWFEN_TEST_SEED=" + std::to_string(round_seed) + ")");
    std::mt19937_64 random(round_seed);
    Tools tools;
    McpServer server = tools.make(true, 4);
    enum class Expect { legacy_result, modern_result, error, acknowledgement };
    std::map<int, Expect> expected;
    std::string input;
    for (int id = 1; id <= 120; ++id) {
      const std::string key = std::to_string(id);
      switch (random() % 8) {
        case 0:
          input += request(key, "tools/call", R"("name":"echo","arguments":{"n":)" + key + "}");
          expected[id] = Expect::legacy_result;
          break;
        case 1:
          input += request(key, "tools/call", meta_with(R"("progressToken":)" + key + ",") + R"(,"name":"steps")");
          expected[id] = Expect::modern_result;
          break;
        case 2:
          input += request(key, "tools/list", k_meta);
          expected[id] = Expect::modern_result;
          break;
        case 3:
          input += request(key, "ping");
          expected[id] = Expect::legacy_result;
          break;
        case 4:
          input += request(key, "ping", k_meta);
          expected[id] = Expect::error;
          break;
        case 5:
          input += request(key, "tools/list", R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2027-01-01"})");
          expected[id] = Expect::error;
          break;
        case 6:
          input += request(key, "subscriptions/listen", k_meta + R"(,"notifications":{"toolsListChanged":true})");
          expected[id] = Expect::acknowledgement;
          if (random() % 2 == 0) input += cancel(key);
          break;
        default:
          input += request(key, "server/discover", k_meta);
          expected[id] = Expect::modern_result;
          break;
      }
    }
    Client client(server);
    client.send(input);
    const std::string output = client.finish();
    std::map<int, int> seen;
    std::set<std::string> progress_tokens_after_reply;
    std::set<std::string> replied;
    for (const auto& line : lines_of(output)) {
      auto message = tallowfen::parse_json(line);
      ASSERT_TRUE(message.ok()) << "not one whole JSON line: " << line;
      const Json& m = *message;
      if (m.value("method", "") == "notifications/progress") {
        const std::string token = tallowfen::to_compact(m["params"]["progressToken"]);
        EXPECT_FALSE(replied.contains(token)) << "progress after the reply: " << line;
        continue;
      }
      int id = 0;
      Expect kind = Expect::error;
      if (m.value("method", "") == "notifications/subscriptions/acknowledged") {
        id = m["params"]["_meta"][std::string(rillwork::k_subscription_id_key)].get<int>();
        kind = Expect::acknowledgement;
      } else {
        ASSERT_TRUE(m.contains("id") && m["id"].is_number_integer()) << line;
        id = m["id"].get<int>();
        replied.insert(std::to_string(id));
        if (m.contains("result"))
          kind = m["result"].contains("resultType") ? Expect::modern_result : Expect::legacy_result;
      }
      ++seen[id];
      ASSERT_TRUE(expected.contains(id)) << line;
      EXPECT_EQ(static_cast<int>(kind), static_cast<int>(expected[id])) << line;
    }
    for (const auto& [id, kind] : expected) EXPECT_EQ(seen[id], 1) << "id " << id;
  }
}

}  // namespace
