#include "tools.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace skill_template {

using tallowfen::Json;
using tallowfen::make_error;
using tallowfen::Result;

namespace {

constexpr std::int64_t k_default_precision = 2;
constexpr std::int64_t k_max_precision = 6;

// The value rounded to `precision` decimals.
double rounded(double value, std::int64_t precision) {
  const double scale = std::pow(10.0, static_cast<double>(precision));
  return std::round(value * scale) / scale;
}

Result<Json> echo(const Json& arguments) {
  // Arguments come as the caller sent them: check every one before use.
  if (!arguments.is_object() || !arguments.contains("text") || !arguments["text"].is_string()) {
    return make_error("text must be a string");
  }
  return arguments["text"];
}

Result<Json> summarize_numbers(const Json& arguments) {
  if (!arguments.is_object()) return make_error("arguments must be an object");
  const auto numbers = arguments.find("numbers");
  if (numbers == arguments.end() || !numbers->is_array() || numbers->empty() ||
      !std::all_of(numbers->begin(), numbers->end(), [](const Json& n) { return n.is_number(); })) {
    return make_error("numbers must be a non-empty array of numbers");
  }
  std::int64_t precision = k_default_precision;
  if (const auto it = arguments.find("precision"); it != arguments.end()) {
    // Only a whole number written as one: 3, not 3.5, 3.0 or "3".
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > k_max_precision) {
      return make_error("precision must be an integer from 0 to 6");
    }
    precision = it->get<std::int64_t>();
  }
  bool include_mean = true;
  if (const auto it = arguments.find("include_mean"); it != arguments.end()) {
    if (!it->is_boolean()) return make_error("include_mean must be true or false");
    include_mean = it->get<bool>();
  }

  double sum = 0;
  double low = numbers->front().get<double>();
  double high = low;
  for (const Json& n : *numbers) {
    const auto value = n.get<double>();
    sum += value;
    low = std::min(low, value);
    high = std::max(high, value);
  }
  // Members come out in key order whatever the order here.
  Json summary = {{"count", numbers->size()},
                  {"max", rounded(high, precision)},
                  {"min", rounded(low, precision)},
                  {"sum", rounded(sum, precision)}};
  if (include_mean) summary["mean"] = rounded(sum / static_cast<double>(numbers->size()), precision);
  if (const auto it = arguments.find("label"); it != arguments.end()) {
    if (!it->is_string()) return make_error("label must be a string");
    summary["label"] = *it;
  }
  return summary;
}

}  // namespace

std::vector<rillwork::ToolDefinition> tool_definitions() {
  std::vector<rillwork::ToolDefinition> tools;
  tools.push_back({"echo", "Return the given text unchanged.", Json::parse(R"({
                     "type": "object",
                     "properties": {"text": {"type": "string", "description": "The text to return."}},
                     "required": ["text"]
                   })")});
  tools.push_back({"summarize_numbers", "Count, sum, minimum, maximum and mean of a list of numbers.", Json::parse(R"({
                     "type": "object",
                     "properties": {
                       "numbers": {"type": "array", "items": {"type": "number"}, "minItems": 1,
                                   "description": "The numbers to summarize."},
                       "precision": {"type": "integer", "minimum": 0, "maximum": 6, "default": 2,
                                     "description": "Decimals to round the results to."},
                       "label": {"type": "string", "description": "A name carried into the result."},
                       "include_mean": {"type": "boolean", "default": true,
                                        "description": "Whether the result holds the mean."}
                     },
                     "required": ["numbers"]
                   })")});
  return tools;
}

Result<Json> handle_tool_call(const std::string& name, const Json& arguments) {
  // rillwork calls this only for declared names.
  if (name == "echo") return echo(arguments);
  return summarize_numbers(arguments);
}

}  // namespace skill_template
