#pragma once
// One running vexil-cmd driven over real pipes as the host drives it, and
// the parts of its replies that the tests look at.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/os.h"
#include "platform/process.h"
#include "tallowfen/json_text.h"
#include "tallowfen/line_reader.h"
#include "test_support.h"

namespace vexil_test {

using tallowfen::Json;

inline constexpr std::size_t k_limit = 524288;
inline const std::string k_marker = "\n... [output truncated]";
inline const std::string k_replacement = "\xEF\xBF\xBD";

// One running vexil-cmd with its three standard streams piped to the test.
class Session {
 public:
  Session() {
    platform::SpawnOptions options;
    options.argv = {platform::path_to_utf8(test_support::program_path("vexil-cmd"))};
    options.stdin_mode = platform::Stdio::pipe;
    options.stdout_mode = platform::Stdio::pipe;
    options.stderr_mode = platform::Stdio::pipe;
    auto child = platform::spawn(options);
    if (!child) throw std::runtime_error("cannot start vexil-cmd: " + child.error());
    m_child = std::move(*child);
    m_reader.emplace(m_child.stdout_pipe().get());
  }
  ~Session() {
    if (!m_finished) {
      m_child.stdin_pipe().close();
      (void)m_child.wait();
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void send(std::string_view bytes) {
    const auto written = platform::write_all(m_child.stdin_pipe().get(), bytes);
    if (!written) throw std::runtime_error("cannot write to vexil-cmd: " + written.error());
  }

  // The next output line with its line feed, or a marker text that matches
  // no expected reply.
  std::string read_line() {
    auto line = m_reader->next_line();
    if (!line) return "<read error: " + line.error() + ">";
    if (!*line) return "<end of output>";
    return **line + "\n";
  }

  std::string request(std::string_view line) {
    send(std::string(line) + "\n");
    return read_line();
  }

  struct Ending {
    int status = -1;
    std::string rest_of_stdout;
    std::string stderr_text;
  };

  // Closes the input, reads what is left and waits for the exit.
  Ending finish() {
    Ending ending;
    m_child.stdin_pipe().close();
    for (std::string line = read_line(); line != "<end of output>"; line = read_line()) {
      ending.rest_of_stdout += line;
      if (line.starts_with("<read error")) break;
    }
    auto status = m_child.drain_and_wait(
        std::nullopt, [&](std::string_view chunk) { ending.rest_of_stdout.append(chunk); },
        [&](std::string_view chunk) { ending.stderr_text.append(chunk); });
    m_finished = true;
    if (status && !status->timed_out()) ending.status = status->exit_code;
    return ending;
  }

 private:
  platform::Child m_child;
  std::optional<tallowfen::LineReader> m_reader;
  bool m_finished = false;
};

inline std::string call_line(int id, const Json& arguments) {
  return tallowfen::to_compact(Json{{"jsonrpc", "2.0"},
                                    {"id", id},
                                    {"method", "tools/call"},
                                    {"params", Json{{"name", "run_command"}, {"arguments", arguments}}}});
}

// The parts of a tool result reply that the tests look at.
struct ToolReply {
  bool well_formed = false;
  std::string problem;
  bool is_error = false;
  std::string text;
  Json value;  // the parsed text of a successful call
};

inline ToolReply read_tool_reply(const std::string& line, int id) {
  ToolReply out;
  auto reply = tallowfen::parse_json(line);
  if (!reply) {
    out.problem = "reply is not JSON: " + line.substr(0, 200);
    return out;
  }
  const Json& r = *reply;
  if (!r.is_object() || r.value("id", Json()) != Json(id) || r.value("jsonrpc", "") != "2.0" || !r.contains("result")) {
    out.problem = "not a result reply: " + line.substr(0, 200);
    return out;
  }
  const Json& result = r["result"];
  const Json& content = result.value("content", Json::array());
  if (content.size() != 1 || content[0].value("type", "") != "text" || !content[0]["text"].is_string()) {
    out.problem = "content is not one text item: " + line.substr(0, 200);
    return out;
  }
  if (result.contains("isError") && result["isError"] != true) {
    out.problem = "isError present but not true";
    return out;
  }
  out.is_error = result.contains("isError");
  out.text = content[0]["text"].get<std::string>();
  if (!out.is_error) {
    auto value = tallowfen::parse_json(out.text);
    if (!value) {
      out.problem = "text is not JSON: " + out.text.substr(0, 200);
      return out;
    }
    out.value = std::move(*value);
  }
  out.well_formed = true;
  return out;
}

inline Json result_object(int exit_code, const std::string& out, const std::string& err, bool out_cut = false,
                          bool err_cut = false) {
  return Json{{"exit_code", exit_code},
              {"stderr", err},
              {"stderr_truncated", err_cut},
              {"stdout", out},
              {"stdout_truncated", out_cut}};
}

}  // namespace vexil_test
