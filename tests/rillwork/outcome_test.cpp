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

namespace {

using rillwork::Tool;
using rillwork::ToolContext;
using rillwork::ToolResult;

// One tool of its own whose handler is the row's; the reply's "result".
struct ResultCase {
  const char* description;
  Result<ToolResult> (*handler)(const Json& arguments, ToolContext& context);
  const char* arguments;
  const char* result;
  bool output_schema;
  const char* log;
};

void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.description; }

const ResultCase k_result_cases[] = {
    {"a plain string keeps the bytes of a single handler's value",
     [](const Json&, ToolContext&) -> Result<ToolResult> { return ToolResult(Json("plain")); }, "{}",
     R"({"content":[{"text":"plain","type":"text"}]})", false, ""},
    {"a plain object is its indented rendering",
     [](const Json&, ToolContext&) -> Result<ToolResult> {
       return ToolResult(Json{{"a", 1}});
     },
     "{}", R"({"content":[{"text":"{\n  \"a\": 1\n}","type":"text"}]})", false, ""},
    {"an error value is an isError text",
     [](const Json&, ToolContext&) -> Result<ToolResult> { return tallowfen::make_error("nope"); }, "{}",
     R"({"content":[{"text":"nope","type":"text"}],"isError":true})", false, ""},
    {"text, image and resource link items in their order",
     [](const Json&, ToolContext&) -> Result<ToolResult> {
       ToolResult r;
       r.text("two items").image(rillwork::encode_base64("\x89PNG"), "image/png");
       r.resource_link("file:///tmp/a.txt", "a.txt", "the file", "text/plain").resource_link("mem://x", "x");
       return r;
     },
     "{}",
     R"({"content":[{"text":"two items","type":"text"},{"data":"iVBORw==","mimeType":"image/png","type":"image"},)"
     R"({"description":"the file","mimeType":"text/plain","name":"a.txt","type":"resource_link","uri":"file:///tmp/a.txt"},)"
     R"({"name":"x","type":"resource_link","uri":"mem://x"}]})",
     false, ""},
    {"structured content comes with its JSON text as the first item",
     [](const Json&, ToolContext&) -> Result<ToolResult> {
       ToolResult r;
       r.text("after").structured(Json{{"n", 2}});
       return r;
     },
     "{}",
     R"({"content":[{"text":"{\n  \"n\": 2\n}","type":"text"},{"text":"after","type":"text"}],"structuredContent":{"n":2}})",
     true, ""},
    {"a result marked failed",
     [](const Json&, ToolContext&) -> Result<ToolResult> {
       ToolResult r;
       r.text("half done").error();
       return r;
     },
     "{}", R"({"content":[{"text":"half done","type":"text"}],"isError":true})", true, ""},
    {"structured content that is no object is a malformed result",
     [](const Json&, ToolContext&) -> Result<ToolResult> {
       ToolResult r;
       r.structured(Json::array({1}));
       return r;
     },
     "{}",
     R"({"content":[{"text":"tool t returned a malformed result: structured content must be a JSON object","type":"text"}],"isError":true})",
     false, "error rillwork: tool t returned a malformed result: structured content must be a JSON object\n"},
    {"an image whose data is not base64",
     [](const Json&, ToolContext&) -> Result<ToolResult> {
       ToolResult r;
       r.image("not base64!", "image/png");
       return r;
     },
     "{}",
     R"({"content":[{"text":"tool t returned a malformed result: an image needs base64 data and a MIME type","type":"text"}],"isError":true})",
     false, "error rillwork: tool t returned a malformed result: an image needs base64 data and a MIME type\n"},
    {"an image without MIME type",
     [](const Json&, ToolContext&) -> Result<ToolResult> {
       ToolResult r;
       r.image("AAAA", "");
       return r;
     },
     "{}",
     R"({"content":[{"text":"tool t returned a malformed result: an image needs base64 data and a MIME type","type":"text"}],"isError":true})",
     false, "error rillwork: tool t returned a malformed result: an image needs base64 data and a MIME type\n"},
    {"a resource link without uri",
     [](const Json&, ToolContext&) -> Result<ToolResult> {
       ToolResult r;
       r.resource_link("", "name");
       return r;
     },
     "{}",
     R"({"content":[{"text":"tool t returned a malformed result: a resource link needs a uri and a name","type":"text"}],"isError":true})",
     false, "error rillwork: tool t returned a malformed result: a resource link needs a uri and a name\n"},
    {"a tool with an output schema that returns no structured content",
     [](const Json&, ToolContext&) -> Result<ToolResult> { return ToolResult(Json("just text")); }, "{}",
     R"({"content":[{"text":"tool t returned a malformed result: the tool has an output schema but its result has no structured content","type":"text"}],"isError":true})",
     true,
     "error rillwork: tool t returned a malformed result: the tool has an output schema but its result has no "
     "structured content\n"},
    {"a typed argument of the wrong type names the argument",
     [](const Json& a, ToolContext&) -> Result<ToolResult> {
       TALLOWFEN_TRY_ASSIGN(const auto n, rillwork::required_argument<std::int64_t>(a, "n"));
       return ToolResult(Json(n));
     },
     R"({"n":"3"})", R"({"content":[{"text":"argument n must be an integer","type":"text"}],"isError":true})", false,
     ""},
    {"a missing typed argument",
     [](const Json& a, ToolContext&) -> Result<ToolResult> {
       TALLOWFEN_TRY_ASSIGN(const auto n, rillwork::required_argument<std::string>(a, "path"));
       return ToolResult(Json(n));
     },
     "{}", R"({"content":[{"text":"missing required argument: path","type":"text"}],"isError":true})", false, ""},
    {"typed arguments that fit",
     [](const Json& a, ToolContext&) -> Result<ToolResult> {
       TALLOWFEN_TRY_ASSIGN(const auto n, rillwork::required_argument<std::int64_t>(a, "n"));
       TALLOWFEN_TRY_ASSIGN(const auto f, rillwork::optional_argument<bool>(a, "f", true));
       return ToolResult(Json{{"f", f}, {"n", n}});
     },
     R"({"n":-3,"f":null})", R"({"content":[{"text":"{\n  \"f\": true,\n  \"n\": -3\n}","type":"text"}]})", false, ""},
    {"an exception from a tool's own handler",
     [](const Json& a, ToolContext&) -> Result<ToolResult> { return ToolResult(Json(a.at("a").get<int>())); },
     R"({"a":[]})",
     R"({"content":[{"text":"[json.exception.type_error.302] type must be number, but is array","type":"text"}],"isError":true})",
     false, "error rillwork: tool t threw: [json.exception.type_error.302] type must be number, but is array\n"},
};

class ResultTest : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ResultTest, WholeResultsOnTheWire) {
  const ResultCase& c = GetParam();
  test_support::LogCapture log({"rillwork"}, "rillwork=info");
  std::vector<Tool> tools;
  Tool tool{"t", "", Json{{"type", "object"}}, c.handler};
  if (c.output_schema) tool.output_schema = Json{{"type", "object"}};
  tools.push_back(std::move(tool));
  auto server = McpServer::create("results", "1", std::move(tools));
  ASSERT_TRUE(server.ok()) << server.error();
  const auto message = tallowfen::parse_json(
      std::string(R"({"id":1,"method":"tools/call","params":{"name":"t","arguments":)") + c.arguments + "}}");
  ASSERT_TRUE(message.ok());
  const auto reply = server->handle(*message);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(tallowfen::to_compact(*reply), std::string(R"({"id":1,"jsonrpc":"2.0","result":)") + c.result + "}");
  EXPECT_EQ(log.take(), c.log);
}

INSTANTIATE_TEST_SUITE_P(OwnHandlers, ResultTest, ::testing::ValuesIn(k_result_cases));

TEST(OwnHandlers, DescriptorsCarryTitleAnnotationsAndOutputSchema) {
  const auto none = [](const Json&, ToolContext&) -> Result<ToolResult> { return ToolResult(Json()); };
  std::vector<Tool> tools;
  tools.push_back(Tool{"plain", "no extras", Json{{"type", "object"}}, none});
  rillwork::ToolAnnotations hints;
  hints.title = "Delete a file";
  hints.destructive_hint = true;
  hints.read_only_hint = false;
  hints.idempotent_hint = true;
  hints.open_world_hint = false;
  tools.push_back(Tool{"delete", "deletes", Json{{"type", "object"}}, none, "Delete", hints,
                       Json{{"type", "object"}, {"properties", Json{{"gone", Json{{"type", "boolean"}}}}}}});
  auto server = McpServer::create("descriptors", "1", std::move(tools));
  ASSERT_TRUE(server.ok()) << server.error();
  const auto reply = server->handle(Json{{"id", 1}, {"method", "tools/list"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(
      tallowfen::to_compact(reply->at("result")),
      R"({"tools":[{"description":"no extras","inputSchema":{"type":"object"},"name":"plain"},)"
      R"({"annotations":{"destructiveHint":true,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":false,"title":"Delete a file"},)"
      R"("description":"deletes","inputSchema":{"type":"object"},"name":"delete",)"
      R"("outputSchema":{"properties":{"gone":{"type":"boolean"}},"type":"object"},"title":"Delete"}]})");
}

TEST(OwnHandlers, ToolsAreCheckedLikeDefinitions) {
  const auto none = [](const Json&, ToolContext&) -> Result<ToolResult> { return ToolResult(Json()); };
  const struct {
    const char* description;
    Tool tool;
    const char* error;
  } cases[] = {
      {"a bad name", Tool{"a b", "", Json{{"type", "object"}}, none},
       R"(tool definition 2 ("a b"): a tool name may hold only A-Z, a-z, 0-9, '_', '.' and '-')"},
      {"a name taken", Tool{"first", "", Json{{"type", "object"}}, none},
       R"(tool definition 2 ("first"): the name is taken by tool definition 1)"},
      {"an output schema that is no object schema",
       Tool{"b", "", Json{{"type", "object"}}, none, std::nullopt, std::nullopt, Json{{"type", "string"}}},
       R"(tool definition 2 ("b"): output_schema must be a JSON object whose "type" is "object")"},
      {"no handler", Tool{"c", "", Json{{"type", "object"}}, nullptr},
       R"(tool definition 2 ("c"): a tool needs a handler)"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    std::vector<Tool> tools{Tool{"first", "", Json{{"type", "object"}}, none}, row.tool};
    auto server = McpServer::create("checked", "1", std::move(tools));
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(server.error(), row.error);
  }
}

TEST(ToolContextProgress, TotalAndMessageAreSentWhenGiven) {
  std::vector<std::string> sent;
  rillwork::CancellationToken token;
  ToolContext context(&token, Json("p"), [&](const Json& line) { sent.push_back(tallowfen::to_compact(line)); });
  context.send_progress(1, 4, "one of four");
  context.send_progress(2, 4);
  context.send_progress(3, "three");
  token.cancel();
  context.send_progress(4, 4, "after the cancel");
  EXPECT_EQ(
      sent,
      (std::vector<std::string>{
          R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"one of four","progress":1,"progressToken":"p","total":4}})",
          R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":2,"progressToken":"p","total":4}})",
          R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"three","progress":3,"progressToken":"p"}})",
      }));
}

TEST(Base64, EncodesWithPadding) {
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {{"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\x00\xff\xfe", 3), "AP/+"}};
  for (const auto& row : cases) EXPECT_EQ(rillwork::encode_base64(row.bytes), row.text) << row.text;
}

TEST(TypedArguments, EachTypeAndItsError) {
  const Json a = Json::parse(R"({"s":"x","b":true,"i":-5,"u":5,"d":2.5,"big":18446744073709551615,"n":null})");
  EXPECT_EQ(*rillwork::required_argument<std::string>(a, "s"), "x");
  EXPECT_EQ(*rillwork::required_argument<bool>(a, "b"), true);
  EXPECT_EQ(*rillwork::required_argument<std::int64_t>(a, "i"), -5);
  EXPECT_EQ(*rillwork::required_argument<std::uint64_t>(a, "u"), 5u);
  EXPECT_EQ(*rillwork::required_argument<double>(a, "i"), -5.0);
  EXPECT_EQ(*rillwork::required_argument<Json>(a, "n"), Json());
  EXPECT_EQ(*rillwork::optional_argument<std::string>(a, "missing", "fallback"), "fallback");
  const struct {
    Result<Json> outcome;
    const char* error;
  } errors[] = {
      {rillwork::required_argument<std::string>(a, "i").ok()
           ? Json()
           : Json(rillwork::required_argument<std::string>(a, "i").error()),
       "argument i must be a string"},
      {Json(rillwork::required_argument<bool>(a, "s").error()), "argument s must be true or false"},
      {Json(rillwork::required_argument<std::int64_t>(a, "d").error()), "argument d must be an integer"},
      {Json(rillwork::required_argument<std::int64_t>(a, "big").error()),
       "argument big must be an integer of at most 9223372036854775807"},
      {Json(rillwork::required_argument<std::uint64_t>(a, "i").error()), "argument i must be an integer of 0 or more"},
      {Json(rillwork::required_argument<double>(a, "s").error()), "argument s must be a number"},
      {Json(rillwork::optional_argument<std::int64_t>(a, "s", 1).error()), "argument s must be an integer"},
      {Json(rillwork::required_argument<Json>(Json::array(), "x").error()), "arguments must be an object"},
      {Json(rillwork::required_argument<Json>(a, "x").error()), "missing required argument: x"},
  };
  for (const auto& row : errors) EXPECT_EQ(*row.outcome, row.error);
}

}  // namespace
