// What a handler's outcome becomes, whatever it is: a value, an error, or an
// exception of any kind escaping it; and the check of tool definitions that
// a server is built with.

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "platform/os.h"
#include "rillwork/server.h"
#include "tallowfen/byte_source.h"
#include "tallowfen/json_text.h"

namespace {

using rillwork::Json;
using rillwork::McpServer;
using rillwork::Result;
using rillwork::ToolDefinition;

// Something thrown that is no std::exception.
struct NotAnException {
  int code = 7;
};

struct OutcomeCase {
  const char* description;
  Result<Json> (*handler)(const Json& arguments);
  const char* arguments;  // JSON
  const char* result;     // the reply's "result", compact
  const char* log;        // what target rillwork logged, "" for nothing
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.description; }

const OutcomeCase k_outcome_cases[] = {
    {"a string value is the text as it is", [](const Json&) -> Result<Json> { return Json("plain"); }, "{}",
     R"({"content":[{"text":"plain","type":"text"}]})", ""},
    {"an object value is its indented rendering",
     [](const Json&) -> Result<Json> {
       return Json{{"b", 1}, {"a", true}};
     },
     "{}", R"({"content":[{"text":"{\n  \"a\": true,\n  \"b\": 1\n}","type":"text"}]})", ""},
    {"an error value is an isError result with its message",
     [](const Json&) -> Result<Json> { return tallowfen::make_error("no such thing"); }, "{}",
     R"({"content":[{"text":"no such thing","type":"text"}],"isError":true})", ""},
    {"the JSON library's type error from reading a string as int",
     [](const Json& a) -> Result<Json> { return Json(a.at("a").get<int>()); }, R"({"a":"x"})",
     R"({"content":[{"text":"[json.exception.type_error.302] type must be number, but is string","type":"text"}],"isError":true})",
     "error rillwork: tool t threw: [json.exception.type_error.302] type must be number, but is string\n"},
    {"the JSON library's out-of-range error from a missing member",
     [](const Json& a) -> Result<Json> { return Json(a.at("a").get<int>()); }, "{}",
     R"({"content":[{"text":"[json.exception.out_of_range.403] key 'a' not found","type":"text"}],"isError":true})",
     "error rillwork: tool t threw: [json.exception.out_of_range.403] key 'a' not found\n"},
    {"a std::runtime_error", [](const Json&) -> Result<Json> { throw std::runtime_error("disk on fire"); }, "{}",
     R"({"content":[{"text":"disk on fire","type":"text"}],"isError":true})",
     "error rillwork: tool t threw: disk on fire\n"},
    {"a std::logic_error with an empty text", [](const Json&) -> Result<Json> { throw std::logic_error(""); }, "{}",
     R"({"content":[{"text":"","type":"text"}],"isError":true})", "error rillwork: tool t threw: \n"},
    {"std::bad_alloc", [](const Json&) -> Result<Json> { throw std::bad_alloc(); }, "{}",
     R"({"content":[{"text":"std::bad_alloc","type":"text"}],"isError":true})",
     "error rillwork: tool t threw: std::bad_alloc\n"},
    {"an int", [](const Json&) -> Result<Json> { throw 42; }, "{}",
     R"({"content":[{"text":"unknown exception","type":"text"}],"isError":true})",
     "error rillwork: tool t threw: unknown exception\n"},
    {"a C string", [](const Json&) -> Result<Json> { throw "a C string"; }, "{}",
     R"({"content":[{"text":"unknown exception","type":"text"}],"isError":true})",
     "error rillwork: tool t threw: unknown exception\n"},
    {"a struct that is no std::exception", [](const Json&) -> Result<Json> { throw NotAnException{}; }, "{}",
     R"({"content":[{"text":"unknown exception","type":"text"}],"isError":true})",
     "error rillwork: tool t threw: unknown exception\n"},
};

class OutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(OutcomeTest, BecomesAToolResultAndTheServerGoesOn) {
  const OutcomeCase& c = GetParam();
  test_support::LogCapture log({"rillwork"}, "rillwork=info");
  std::vector<ToolDefinition> tools;
  tools.push_back(ToolDefinition{"t", "", Json{{"type", "object"}}});
  McpServer server("outcomes", "1", std::move(tools),
                   [handler = c.handler](std::string, Json arguments) { return handler(arguments); });
  const auto message = tallowfen::parse_json(
      std::string(R"({"id":1,"method":"tools/call","params":{"name":"t","arguments":)") + c.arguments + "}}");
  ASSERT_TRUE(message.ok());
  const auto reply = server.handle(*message);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(tallowfen::to_compact(*reply), std::string(R"({"id":1,"jsonrpc":"2.0","result":)") + c.result + "}");
  EXPECT_EQ(log.take(), c.log);
  // The server still answers.
  const auto list = tallowfen::parse_json(R"({"id":2,"method":"tools/list"})");
  ASSERT_TRUE(list.ok());
  const auto second = server.handle(*list);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->at("result").at("tools").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Handlers, OutcomeTest, ::testing::ValuesIn(k_outcome_cases));

struct DefinitionCase {
  const char* description;
  std::vector<ToolDefinition> tools;
  std::string error;  // "" when the definitions pass
};

ToolDefinition tool(std::string name, Json schema = Json{{"type", "object"}}) {
  return ToolDefinition{std::move(name), "a tool", std::move(schema)};
}

const std::string k_longest(128, 'n');

std::vector<DefinitionCase> definition_cases() {
  return {
      {"no tools at all", {}, ""},
      {"every allowed character, and a name of 128 characters",
       {tool("AZaz09_.-"), tool(k_longest), tool("x", Json{{"type", "object"}, {"properties", Json::object()}})},
       ""},
      {"an empty name",
       {tool("fine"), tool("")},
       R"(tool definition 2 (""): a tool name must have 1 to 128 characters)"},
      {"a name of 129 characters",
       {tool(k_longest + "n")},
       "tool definition 1 (\"" + k_longest + "n\"): a tool name must have 1 to 128 characters"},
      {"a space in a name",
       {tool("run command")},
       R"(tool definition 1 ("run command"): a tool name may hold only A-Z, a-z, 0-9, '_', '.' and '-')"},
      {"a slash in a name",
       {tool("a/b")},
       R"(tool definition 1 ("a/b"): a tool name may hold only A-Z, a-z, 0-9, '_', '.' and '-')"},
      {"a letter that is not ASCII",
       {tool("caf\xC3\xA9")},
       "tool definition 1 (\"caf\xC3\xA9\"): a tool name may hold only A-Z, a-z, 0-9, '_', '.' and '-'"},
      {"a name given twice",
       {tool("a"), tool("b"), tool("a")},
       R"(tool definition 3 ("a"): the name is taken by tool definition 1)"},
      {"names that differ in case are two names", {tool("a"), tool("A")}, ""},
      {"an empty object as schema",
       {tool("a", Json::object())},
       R"(tool definition 1 ("a"): input_schema must be a JSON object whose "type" is "object")"},
      {"a schema of another type",
       {tool("a", Json{{"type", "array"}})},
       R"(tool definition 1 ("a"): input_schema must be a JSON object whose "type" is "object")"},
      {"a schema whose type is a list",
       {tool("a", Json{{"type", Json::array({"object"})}})},
       R"(tool definition 1 ("a"): input_schema must be a JSON object whose "type" is "object")"},
      {"a schema that is a string",
       {tool("a", Json("object"))},
       R"(tool definition 1 ("a"): input_schema must be a JSON object whose "type" is "object")"},
      {"a null schema",
       {tool("a", Json())},
       R"(tool definition 1 ("a"): input_schema must be a JSON object whose "type" is "object")"},
  };
}

TEST(ToolDefinitions, CheckedWhenTheServerIsBuilt) {
  for (const auto& c : definition_cases()) {
    SCOPED_TRACE(c.description);
    const std::string& expected = c.error;
    const auto checked = rillwork::check_tool_definitions(c.tools);
    EXPECT_EQ(checked.ok() ? std::string() : checked.error(), expected);

    auto created = McpServer::create("s", "1", c.tools, [](std::string, Json) { return Result<Json>(Json()); });
    EXPECT_EQ(created.ok() ? std::string() : created.error(), expected);

    // The plain constructor keeps the outcome, and run fails with it before
    // reading anything.
    McpServer server("s", "1", c.tools, [](std::string, Json) { return Result<Json>(Json()); });
    EXPECT_EQ(server.check().ok() ? std::string() : server.check().error(), expected);
    if (!expected.empty()) {
      tallowfen::StringSource never_read("{\"id\":1,\"method\":\"initialize\"}\n", 1);
      const auto ran = server.run(never_read, platform::k_invalid_handle);
      ASSERT_FALSE(ran.ok());
      EXPECT_EQ(ran.error(), expected);
    }
  }
}

}  // namespace
