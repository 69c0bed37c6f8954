// The tool-kit example (examples/tool-kit) as the guide shows it: each line
// a client writes and the exact line the program answers, over real pipes.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "test_support.h"
#include "testing/driver.h"

namespace {

struct Exchange {
  const char* description;
  const char* request;
  std::vector<std::string> replies;  // in order: progress lines, then the reply
};

TEST(ToolKitExample, AnswersAsTheGuideShows) {
  const Exchange exchanges[] =
      {
          {"the descriptors with title, annotations and output schema",
           R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
           {R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"annotations":{"readOnlyHint":true},"description":"Count the words and characters of a text.","inputSchema":{"properties":{"text":{"description":"The text to count.","type":"string"}},"required":["text"],"type":"object"},"name":"word_stats","outputSchema":{"properties":{"characters":{"type":"integer"},"words":{"type":"integer"}},"required":["characters","words"],"type":"object"},"title":"Word statistics"},{"description":"Count down to zero, reporting each step.","inputSchema":{"properties":{"from":{"maximum":10,"minimum":0,"type":"integer"}},"required":[],"type":"object"},"name":"count_down"},{"description":"Return a small image.","inputSchema":{"type":"object"},"name":"badge"},{"description":"Half of an integer.","inputSchema":{"properties":{"n":{"type":"integer"}},"required":["n"],"type":"object"},"name":"half"}]}})"}},
          {"structured content with its JSON text",
           R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"word_stats","arguments":{"text":"one two three"}}})",
           {R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"characters\": 13,\n  \"words\": 3\n}","type":"text"}],"structuredContent":{"characters":13,"words":3}}})"}},
          {"a wrong argument type named by the typed reader",
           R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"word_stats","arguments":{"text":7}}})",
           {R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"argument text must be a string","type":"text"}],"isError":true}})"}},
          {"progress with its total, then the value",
           R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"count_down","arguments":{"from":2},"_meta":{"progressToken":"cd"}}})",
           {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"1 left","progress":1,"progressToken":"cd","total":2}})",
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"0 left","progress":2,"progressToken":"cd","total":2}})",
            R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"lift-off","type":"text"}]}})"}},
          {"a text, an image and a resource link", R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"badge"}})", {R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"a badge of one pixel","type":"text"},{"data":"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==","mimeType":"image/png","type":"image"},{"mimeType":"image/png","name":"badge.png","type":"resource_link","uri":"https://example.com/badge.png"}]}})"}},
          {"a handler that throws answers with the exception's text",
           R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"half","arguments":{"n":"ten"}}})",
           {R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"[json.exception.type_error.302] type must be number, but is string","type":"text"}],"isError":true}})"}},
          {"and the server goes on",
           R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"half","arguments":{"n":10}}})",
           {R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"5","type":"text"}]}})"}},
      };
  test_support::Driver program({platform::path_to_utf8(test_support::program_path("tool-kit"))}, std::nullopt,
                               {"NO_COLOR=1"});
  for (const auto& exchange : exchanges) {
    SCOPED_TRACE(exchange.description);
    program.send(exchange.request);
    for (const auto& expected : exchange.replies) EXPECT_EQ(program.read_line().value_or("<no line>"), expected);
  }
  program.close_stdin();
  EXPECT_EQ(program.read_rest(), "");
  EXPECT_EQ(program.wait(), 0);
  // One log line, for the exception, after the time stamp.
  const std::string log = program.stderr_text();
  const std::string line =
      "Z ERROR rillwork: tool half threw: [json.exception.type_error.302] type must be number, but is string\n";
  EXPECT_TRUE(log.size() > line.size() && log.substr(log.size() - line.size()) == line) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

}  // namespace
