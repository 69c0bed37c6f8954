// The fastest MCP server the host can talk to: canned replies written whole,
// requests looked at only for their id and a few fixed words. No JSON
// library. Tools: "echo" answers "hello"; "blob" answers a text of 1 MiB of
// 'x'; "nap" answers "hello" after 500 ms.
// For the concurrency figures (bench/concurrent_bench.cpp), two environment
// variables, which the host passes on to its servers:
//   FAST_SERVER_INIT_DELAY_MS  waits that long before answering "initialize";
//   FAST_SERVER_NAMED_TOOLS=1  names the tools PROGRAM_echo, PROGRAM_nap and
//                              PROGRAM_blob after the program's file name, so
//                              that each skill has tools of its own;
//   FAST_SERVER_MODERN=1       answers "server/discover" as a server of MCP
//                              2026-07-28 (without it, as a legacy server:
//                              "method not found").

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os.h"

namespace {

constexpr std::size_t k_blob_size = std::size_t{1} << 20;

// The id member's value as written, "null" when there is none.
std::string_view id_of(std::string_view line) {
  const auto at = line.find("\"id\":");
  if (at == std::string_view::npos) return "null";
  std::size_t begin = at + 5;
  std::size_t end = begin;
  while (end < line.size() && line[end] != ',' && line[end] != '}') ++end;
  return line.substr(begin, end - begin);
}

void reply(std::string& out, std::string_view id, std::string_view result) {
  out.append("{\"id\":").append(id).append(",\"jsonrpc\":\"2.0\",\"result\":").append(result).append("}\n");
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_broken_pipe_signal();
  const int init_delay_ms = std::atoi(platform::get_env("FAST_SERVER_INIT_DELAY_MS").value_or("0").c_str());
  std::string prefix;
  if (platform::get_env("FAST_SERVER_NAMED_TOOLS") == "1" && argc > 0) {
    prefix = std::filesystem::path(argv[0]).stem().string() + "_";
  }
  const std::string blob_result =
      "{\"content\":[{\"text\":\"" + std::string(k_blob_size, 'x') + "\",\"type\":\"text\"}]}";
  const std::string_view echo_result = R"({"content":[{"text":"hello","type":"text"}]})";
  const bool modern = platform::get_env("FAST_SERVER_MODERN") == "1";
  const std::string_view discover_result =
      R"({"capabilities":{"tools":{}},"resultType":"complete","supportedVersions":["2026-07-28"]})";
  const std::string_view init_result =
      R"({"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"fast","version":"0"}})";
  // "nap" is listed only with named tools, so the other figures see the
  // list they always saw.
  const std::string list_result =
      R"({"tools":[{"description":"Says hello","inputSchema":{"type":"object"},"name":")" + prefix + R"(echo"},)" +
      R"({"description":"A text of 1 MiB","inputSchema":{"type":"object"},"name":")" + prefix + R"(blob"})" +
      (prefix.empty() ? std::string()
                      : R"(,{"description":"Says hello after 500 ms","inputSchema":{"type":"object"},"name":")" +
                            prefix + R"(nap"})") +
      "]}";

  std::vector<char> buffer(64 * 1024);
  std::string pending;
  std::string out;
  for (;;) {
    auto n = platform::read_some(platform::stdin_handle(), buffer.data(), buffer.size());
    if (!n || *n == 0) return 0;
    pending.append(buffer.data(), *n);
    std::size_t start = 0;
    for (;;) {
      const auto newline = pending.find('\n', start);
      if (newline == std::string::npos) break;
      const std::string_view line(pending.data() + start, newline - start);
      start = newline + 1;
      out.clear();
      if (line.find("\"tools/call\"") != std::string_view::npos) {
        if (line.find("nap\"") != std::string_view::npos) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        reply(out, id_of(line),
              line.find("blob\"") != std::string_view::npos ? std::string_view(blob_result) : echo_result);
      } else if (line.find("\"tools/list\"") != std::string_view::npos) {
        reply(out, id_of(line), list_result);
      } else if (line.find("\"initialize\"") != std::string_view::npos) {
        if (init_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(init_delay_ms));
        reply(out, id_of(line), init_result);
      } else if (line.find("\"server/discover\"") != std::string_view::npos) {
        if (modern) {
          reply(out, id_of(line), discover_result);
        } else {
          out.append("{\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":")
              .append(id_of(line))
              .append(",\"jsonrpc\":\"2.0\"}\n");
        }
      } else if (line.find("\"ping\"") != std::string_view::npos) {
        reply(out, id_of(line), "{}");
      }
      if (!out.empty() && !platform::write_all(platform::stdout_handle(), out)) return 1;
    }
    pending.erase(0, start);
  }
}
