// One parsed message in, one reply line (or none) out: the framework's
// dispatch, envelope and written form, checked byte for byte.

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rillwork/server.h"
#include "tallowfen/json_text.h"

namespace {

using rillwork::Json;
using rillwork::McpServer;
using rillwork::ToolDefinition;

// Counts handler calls and remembers what it was given; "echo" yields its
// arguments back, "break" fails with a message naming them.
struct Recorder {
  int calls = 0;
  std::string last_name;
};

McpServer make_server(Recorder& recorder) {
  // Declared out of alphabetical order, so "tools/list" shows declaration order.
  std::vector<ToolDefinition> tools;
  tools.push_back(ToolDefinition{"echo", "Echoes its arguments",
                                 Json{{"type", "object"}, {"properties", Json{{"x", Json{{"type", "string"}}}}}}});
  tools.push_back(ToolDefinition{"break", "Always fails", Json{{"type", "object"}}});
  return McpServer("test-server", "9.8.7", std::move(tools), [&recorder](std::string name, Json arguments) {
    ++recorder.calls;
    recorder.last_name = name;
    if (name == "break") {
      return rillwork::Result<Json>(tallowfen::make_error("it broke: " + tallowfen::to_compact(arguments)));
    }
    return rillwork::Result<Json>(std::move(arguments));
  });
}

struct HandleCase {
  const char* description;
  const char* input;     // one JSON message
  const char* expected;  // the reply line without its line feed; "" for no reply
  int handler_calls;
};

// Failures and test listings name the row by its description.
void PrintTo(const HandleCase& c, std::ostream* os) { *os << c.description; }

const HandleCase k_handle_cases[] = {
    {"initialize answers with capabilities, version and server info",
     R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{}}})",
     R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"test-server","version":"9.8.7"}}})",
     0},
    {"initialize without params and with a string id gives the same result",
     R"({"jsonrpc":"2.0","id":"init","method":"initialize"})",
     R"({"id":"init","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"test-server","version":"9.8.7"}}})",
     0},
    {"tools/list keeps declaration order and sorts members inside each descriptor",
     R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
     R"({"id":2,"jsonrpc":"2.0","result":{"tools":[{"description":"Echoes its arguments","inputSchema":{"properties":{"x":{"type":"string"}},"type":"object"},"name":"echo"},{"description":"Always fails","inputSchema":{"type":"object"},"name":"break"}]}})",
     0},
    {"a string value is the text itself, without quotes",
     R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":"abc"}})",
     R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"abc","type":"text"}]}})", 1},
    {"an object value is rendered indented with sorted keys",
     R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"b":[1,{},[]],"a":"x"}}})",
     R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    {},\n    []\n  ]\n}","type":"text"}]}})",
     1},
    {"arguments null reach the handler as null",
     R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":null}})",
     R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"null","type":"text"}]}})", 1},
    {"missing arguments reach the handler as an empty object",
     R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"echo"}})",
     R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"{}","type":"text"}]}})", 1},
    {"control characters, slash and non-ASCII text are written in the compact form",
     "{\"id\":7,\"method\":\"tools/call\",\"params\":{\"name\":\"echo\",\"arguments\":\"a/"
     "b\\u0001\\u001f\\b\\f\\n\\r\\t\\\"\\\\\xC3\xA9\"}}",
     "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"a/"
     "b\\u0001\\u001f\\b\\f\\n\\r\\t\\\"\\\\\xC3\xA9\","
     "\"type\":\"text\"}]}}",
     1},
    {"a failing handler gives isError true with its message as text",
     R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"break","arguments":{"k":1}}})",
     R"({"id":8,"jsonrpc":"2.0","result":{"content":[{"text":"it broke: {\"k\":1}","type":"text"}],"isError":true}})",
     1},
    {"an undeclared tool is an invalid-params error and the handler is not called",
     R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"nope","arguments":{}}})",
     R"({"error":{"code":-32602,"message":"unknown tool: nope"},"id":9,"jsonrpc":"2.0"})", 0},
    {"tool names are compared case-sensitively",
     R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"ECHO"}})",
     R"({"error":{"code":-32602,"message":"unknown tool: ECHO"},"id":10,"jsonrpc":"2.0"})", 0},
    {"tools/call without params names the empty tool", R"({"jsonrpc":"2.0","id":11,"method":"tools/call"})",
     R"({"error":{"code":-32602,"message":"unknown tool: "},"id":11,"jsonrpc":"2.0"})", 0},
    {"a tool name that is not a string counts as empty",
     R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":5}})",
     R"({"error":{"code":-32602,"message":"unknown tool: "},"id":12,"jsonrpc":"2.0"})", 0},
    {"params that are not an object name no tool",
     R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":["echo"]})",
     R"({"error":{"code":-32602,"message":"unknown tool: "},"id":13,"jsonrpc":"2.0"})", 0},
    {"an unknown method is method-not-found with its name", R"({"jsonrpc":"2.0","id":14,"method":"resources/list"})",
     R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":14,"jsonrpc":"2.0"})", 0},
    {"method names are compared case-sensitively", R"({"jsonrpc":"2.0","id":15,"method":"Initialize"})",
     R"({"error":{"code":-32601,"message":"method not found: Initialize"},"id":15,"jsonrpc":"2.0"})", 0},
    {"a numeric method counts as empty", R"({"jsonrpc":"2.0","id":16,"method":3})",
     R"({"error":{"code":-32601,"message":"method not found: "},"id":16,"jsonrpc":"2.0"})", 0},
    {"an array is not a request", R"([1,2,3])",
     R"({"error":{"code":-32601,"message":"method not found: "},"id":null,"jsonrpc":"2.0"})", 0},
    {"a number is not a request", R"(42)",
     R"({"error":{"code":-32601,"message":"method not found: "},"id":null,"jsonrpc":"2.0"})", 0},
    {"a string is not a request, even one naming a method", R"("initialize")",
     R"({"error":{"code":-32601,"message":"method not found: "},"id":null,"jsonrpc":"2.0"})", 0},
    {"an unknown notification without id is answered with id null",
     R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed","params":{}})",
     R"({"error":{"code":-32601,"message":"method not found: notifications/roots/list_changed"},"id":null,"jsonrpc":"2.0"})",
     0},
    {"notifications/cancelled gets no reply, whatever it names",
     R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", "", 0},
    {"notifications/cancelled gets no reply even with an id or without params",
     R"({"jsonrpc":"2.0","id":5,"method":"notifications/cancelled"})", "", 0},
    {"notifications/initialized gets no reply", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "", 0},
    {"notifications/initialized gets no reply even with an id",
     R"({"jsonrpc":"2.0","id":17,"method":"notifications/initialized"})", "", 0},
    {"an explicit null id is echoed as null",
     R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"x"}})",
     R"({"error":{"code":-32602,"message":"unknown tool: x"},"id":null,"jsonrpc":"2.0"})", 0},
    {"a large negative number id is echoed unchanged", R"({"id":-9007199254740993,"method":"ping"})",
     R"({"error":{"code":-32601,"message":"method not found: ping"},"id":-9007199254740993,"jsonrpc":"2.0"})", 0},
    {"a string id with non-ASCII text is echoed unchanged", "{\"id\":\"r\xC3\xA9q-1\",\"method\":\"ping\"}",
     "{\"error\":{\"code\":-32601,\"message\":\"method not found: ping\"},\"id\":\"r\xC3\xA9q-1\",\"jsonrpc\":\"2.0\"}",
     0},
    {"an object id is echoed unchanged", R"({"id":{"b":1,"a":2},"method":"ping"})",
     R"({"error":{"code":-32601,"message":"method not found: ping"},"id":{"a":2,"b":1},"jsonrpc":"2.0"})", 0},
};

class HandleTest : public ::testing::TestWithParam<HandleCase> {};

TEST_P(HandleTest, ReplyLineIsExact) {
  const HandleCase& c = GetParam();
  SCOPED_TRACE(c.description);
  Recorder recorder;
  McpServer server = make_server(recorder);
  auto message = tallowfen::parse_json(c.input);
  ASSERT_TRUE(message.ok()) << message.error();

  const auto reply = server.handle(*message);
  const std::string expected = c.expected;
  if (expected.empty()) {
    EXPECT_FALSE(reply.has_value()) << tallowfen::to_line(*reply);
  } else {
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(tallowfen::to_line(*reply), expected + "\n");
  }
  EXPECT_EQ(recorder.calls, c.handler_calls);
}

INSTANTIATE_TEST_SUITE_P(Messages, HandleTest, ::testing::ValuesIn(k_handle_cases));

TEST(HandleState, RepeatedInitializeAndCallsKeepNoState) {
  Recorder recorder;
  McpServer server = make_server(recorder);
  const auto init = tallowfen::parse_json(R"({"id":1,"method":"initialize"})");
  ASSERT_TRUE(init.ok());
  const auto first = server.handle(*init);
  const auto call = tallowfen::parse_json(R"({"id":2,"method":"tools/call","params":{"name":"echo","arguments":"z"}})");
  ASSERT_TRUE(call.ok());
  const auto call_reply = server.handle(*call);
  const auto second = server.handle(*init);
  ASSERT_TRUE(first && second && call_reply);
  EXPECT_EQ(tallowfen::to_line(*first), tallowfen::to_line(*second));
  EXPECT_EQ(recorder.last_name, "echo");
}

TEST(HandleState, DescriptorsAreBuiltOnceInDeclarationOrder) {
  Recorder recorder;
  const McpServer server = make_server(recorder);
  ASSERT_EQ(server.tool_descriptors().size(), 2u);
  EXPECT_EQ(server.tool_descriptors()[0].at("name"), "echo");
  EXPECT_EQ(server.tool_descriptors()[1].at("name"), "break");
  EXPECT_EQ(server.name(), "test-server");
}

}  // namespace
