// (g) JSON reading and writing throughput against memcpy of the same bytes:
// a 1 MiB string and a 1 MiB array of small objects, each also through the
// library's own reader and writer for comparison; and terminal text whose
// colour escapes are \u001b against the same text with \u0009.
// Usage: json_bench [repeats=50]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tallowfen/json_text.h"
#include "timing.h"

using tallowfen::Json;

namespace {

volatile std::size_t g_sink = 0;

// Median seconds of one call of `body` over `repeats` calls.
template <typename F>
double per_call(int repeats, F&& body) {
  return bench::median_seconds(repeats, body);
}

void row(const char* what, std::size_t bytes, double seconds, double memcpy_seconds) {
  std::printf("  %-36s %8.0f MB/s  %6.1f x memcpy time\n", what, static_cast<double>(bytes) / seconds / 1e6,
              seconds / memcpy_seconds);
}

void measure(const char* name, const std::string& text, int repeats) {
  std::vector<char> copy(text.size());
  const double copy_s = per_call(repeats, [&] {
    std::memcpy(copy.data(), text.data(), text.size());
    g_sink = g_sink + static_cast<std::size_t>(copy[text.size() / 2]);
  });
  const auto value = tallowfen::parse_json(text);
  if (!value) throw std::runtime_error(value.error());
  if (tallowfen::to_compact(*value) != text) throw std::runtime_error("written text differs from the input");

  std::printf("%s (%zu bytes): memcpy %.0f MB/s\n", name, text.size(), static_cast<double>(text.size()) / copy_s / 1e6);
  row("parse_json", text.size(), per_call(repeats, [&] { g_sink = g_sink + tallowfen::parse_json(text)->size(); }),
      copy_s);
  row("to_compact", text.size(), per_call(repeats, [&] { g_sink = g_sink + tallowfen::to_compact(*value).size(); }),
      copy_s);
  row("library reader (Json::parse)", text.size(),
      per_call(repeats, [&] { g_sink = g_sink + Json::parse(text).size(); }), copy_s);
  row("library writer (dump)", text.size(), per_call(repeats, [&] { g_sink = g_sink + value->dump().size(); }), copy_s);
}

// A 512 KiB string of terminal text: lines whose colour escapes are written
// as \u001b, against the same text with \u0009 in their place. Both must
// stay with the fast reader; the ratio shows whether they do.
void measure_escapes(int repeats) {
  const auto terminal_text = [](const char* escape) {
    std::string text = "\"";
    while (text.size() < (512u << 10)) {
      text += escape;
      text += "[32mok";
      text += escape;
      text += "[0m build step finished in 0.2 s\\n";
    }
    return text + "\"";
  };
  const std::string colours = terminal_text("\\u001b");
  const std::string tabs = terminal_text("\\u0009");
  for (const auto* text : {&colours, &tabs}) {
    if (!tallowfen::parse_json(*text)) throw std::runtime_error("terminal text does not parse");
  }
  const double colours_s = per_call(repeats, [&] { g_sink = g_sink + tallowfen::parse_json(colours)->size(); });
  const double tabs_s = per_call(repeats, [&] { g_sink = g_sink + tallowfen::parse_json(tabs)->size(); });
  std::printf("512 KiB of terminal text (%zu bytes): parse_json with \\u001b %.3f ms, with \\u0009 %.3f ms: %.2f x\n",
              colours.size(), colours_s * 1e3, tabs_s * 1e3, colours_s / tabs_s);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 50;
  try {
    const std::string string_text = "\"" + std::string((1u << 20) - 2, 'x') + "\"";
    std::string array_text = "[";
    for (int i = 0; array_text.size() < (1u << 20) - 64; ++i) {
      if (i > 0) array_text += ',';
      array_text += "{\"id\":" + std::to_string(i) + ",\"name\":\"item " + std::to_string(i) + "\",\"ok\":true}";
    }
    array_text += "]";
    std::printf("(g) JSON throughput, medians of %d\n", repeats);
    measure("1 MiB string", string_text, repeats);
    measure("1 MiB array of small objects", array_text, repeats);
    measure_escapes(repeats);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "json_bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
