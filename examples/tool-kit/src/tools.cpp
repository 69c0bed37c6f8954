#include "tools.h"

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>

namespace tool_kit {

using rillwork::Json;
using rillwork::Result;
using rillwork::ToolContext;
using rillwork::ToolResult;

namespace {

// A PNG of one transparent pixel.
constexpr std::string_view k_pixel_png =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

Json object_schema(Json properties, Json required) {
  return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// Counts the words and characters of "text". A wrong or missing "text" is
// an error result that names it, from the typed reader.
Result<ToolResult> word_stats(const Json& arguments, ToolContext&) {
  TALLOWFEN_TRY_ASSIGN(const std::string text, rillwork::required_argument<std::string>(arguments, "text"));
  std::istringstream words(text);
  std::int64_t count = 0;
  for (std::string word; words >> word;) ++count;
  ToolResult result;
  result.structured(Json{{"characters", text.size()}, {"words", count}});
  return result;
}

// Counts down from "from" (at most 10), a step every 100 ms, reporting each
// step with the total; stops when the call is cancelled.
Result<ToolResult> count_down(const Json& arguments, ToolContext& context) {
  TALLOWFEN_TRY_ASSIGN(const std::int64_t from, rillwork::optional_argument<std::int64_t>(arguments, "from", 3));
  if (from < 0 || from > 10) return tallowfen::make_error("from must be 0 to 10");
  for (std::int64_t step = 1; step <= from; ++step) {
    if (context.cancelled()) return tallowfen::make_error("cancelled");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    context.send_progress(step, from, std::to_string(from - step) + " left");
  }
  return ToolResult(Json("lift-off"));
}

// A text, an image and a link to where it came from.
Result<ToolResult> badge(const Json&, ToolContext&) {
  ToolResult result;
  result.text("a badge of one pixel")
      .image(std::string(k_pixel_png), "image/png")
      .resource_link("https://example.com/badge.png", "badge.png", "", "image/png");
  return result;
}

// Half of "n", read without a check: a wrong "n" throws, and rillwork
// answers with the exception's text as an error result.
Result<ToolResult> half(const Json& arguments, ToolContext&) {
  return ToolResult(Json(arguments.at("n").get<std::int64_t>() / 2));
}

}  // namespace

std::vector<rillwork::Tool> tools() {
  std::vector<rillwork::Tool> list;
  rillwork::ToolAnnotations read_only;
  read_only.read_only_hint = true;
  list.push_back(rillwork::Tool{
      "word_stats", "Count the words and characters of a text.",
      object_schema(Json{{"text", Json{{"type", "string"}, {"description", "The text to count."}}}},
                    Json::array({"text"})),
      word_stats, "Word statistics", read_only,
      object_schema(Json{{"characters", Json{{"type", "integer"}}}, {"words", Json{{"type", "integer"}}}},
                    Json::array({"characters", "words"}))});
  list.push_back(rillwork::Tool{
      "count_down", "Count down to zero, reporting each step.",
      object_schema(Json{{"from", Json{{"type", "integer"}, {"minimum", 0}, {"maximum", 10}}}}, Json::array()),
      count_down});
  list.push_back(rillwork::Tool{"badge", "Return a small image.", Json{{"type", "object"}}, badge});
  list.push_back(rillwork::Tool{"half", "Half of an integer.",
                                object_schema(Json{{"n", Json{{"type", "integer"}}}}, Json::array({"n"})), half});
  return list;
}

}  // namespace tool_kit
