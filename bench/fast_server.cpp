// The fastest MCP server the host can talk to: canned replies written whole,
// requests looked at only for their id and a few fixed words. No JSON
// library. Tools: "echo" answers "hello"; "blob" answers a text of 1 MiB of
// 'x'.

#include <cstring>
#include <string>
#include <string_view>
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

int main() {
  platform::ignore_broken_pipe_signal();
  const std::string blob_result =
      "{\"content\":[{\"text\":\"" + std::string(k_blob_size, 'x') + "\",\"type\":\"text\"}]}";
  const std::string_view echo_result = R"({"content":[{"text":"hello","type":"text"}]})";
  const std::string_view init_result =
      R"({"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"fast","version":"0"}})";
  const std::string_view list_result =
      R"({"tools":[{"description":"Says hello","inputSchema":{"type":"object"},"name":"echo"},)"
      R"({"description":"A text of 1 MiB","inputSchema":{"type":"object"},"name":"blob"}]})";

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
        reply(out, id_of(line),
              line.find("\"blob\"") != std::string_view::npos ? std::string_view(blob_result) : echo_result);
      } else if (line.find("\"tools/list\"") != std::string_view::npos) {
        reply(out, id_of(line), list_result);
      } else if (line.find("\"initialize\"") != std::string_view::npos) {
        reply(out, id_of(line), init_result);
      } else if (line.find("\"ping\"") != std::string_view::npos) {
        reply(out, id_of(line), "{}");
      }
      if (!out.empty() && !platform::write_all(platform::stdout_handle(), out)) return 1;
    }
    pending.erase(0, start);
  }
}
