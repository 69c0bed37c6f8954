// Every message the host sends to the front-end, as exact bytes.

#include <gtest/gtest.h>

#include <string>

#include "capability_reporter.h"

namespace {

using namespace tallowfen;

TEST(FrontEndMessages, ExactWrittenForm) {
  const Json tool = Json::parse(R"({"name":"t","description":"d","inputSchema":{"type":"object"}})");
  const Json object_id = Json::parse(R"({"b":1,"a":[2]})");
  struct Case {
    const char* description;
    Json message;
    std::string written;
  };
  const Case cases[] = {
      {"ready with no tools", capabilities_ready({}), R"({"tools":[],"type":"capabilitiesReady"})"},
      {"ready with a tool", capabilities_ready({tool}),
       R"({"tools":[{"description":"d","inputSchema":{"type":"object"},"name":"t"}],"type":"capabilitiesReady"})"},
      {"changed keeps an empty removed list", capabilities_changed({tool}, {}),
       R"({"added":[{"description":"d","inputSchema":{"type":"object"},"name":"t"}],"removed":[],"type":"capabilitiesChanged"})"},
      {"missing programs in manifest order",
       skill_load_failed(SkillLoadFailure{"s", tallowfen::k_reason_missing_deps, {"zz", "aa"}}),
       R"({"missing":["zz","aa"],"reason":"missing_deps","skill":"s","type":"skillLoadFailed"})"},
      {"start failure has no missing member",
       skill_load_failed(SkillLoadFailure{"s", tallowfen::k_reason_start_failed, {}}),
       R"({"reason":"start_failed","skill":"s","type":"skillLoadFailed"})"},
      {"tool result text", tool_result(7, "out"), R"({"id":7,"result":"out","type":"toolResult"})"},
      {"tool result object with an object id", tool_result(object_id, Json{{"z", 1}, {"content", 2}}),
       R"({"id":{"a":[2],"b":1},"result":{"content":2,"z":1},"type":"toolResult"})"},
      {"tool list with a null id", tool_list(nullptr, {tool}),
       R"({"id":null,"tools":[{"description":"d","inputSchema":{"type":"object"},"name":"t"}],"type":"toolResult"})"},
      {"empty tool list", tool_list("x", {}), R"({"id":"x","tools":[],"type":"toolResult"})"},
      {"reload ok", reload_ok(1.5), R"({"id":1.5,"result":"ok","type":"toolResult"})"},
      {"tool error", tool_error(2, "unknown tool: x"), R"({"error":"unknown tool: x","id":2,"type":"toolError"})"},
      {"unknown type", unknown_type_error(nullptr, "ListTools"),
       R"({"error":"unknown message type: ListTools","id":null,"type":"error"})"},
      {"missing type", unknown_type_error(3, ""), R"({"error":"unknown message type: ","id":3,"type":"error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(to_compact(c.message), c.written);
  }
}

}  // namespace
