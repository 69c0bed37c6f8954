#pragma once
// One running vexil-cmd driven over real pipes as the host drives it, and
// the parts of its replies that the tests look at.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/code_page.h"
#include "platform/file.h"
#include "tallowfen/json_text.h"
#include "tallowfen/utf8.h"
#include "test_support.h"

namespace vexil_test {

using tallowfen::Json;

inline constexpr std::size_t k_limit = 524288;
inline const std::string k_marker = "\n... [output truncated]";
inline const std::string k_replacement = "\xEF\xBF\xBD";

// One running vexil-cmd with its three standard streams piped to the test,
// through the shared driver.
class Session {
 public:
  // Started in `cwd` when given, else in the test's own working folder;
  // `env` as the driver takes it (NAME=VALUE, or -NAME to unset).
  explicit Session(std::optional<std::filesystem::path> cwd = std::nullopt, std::vector<std::string> env = {})
      : m_driver({platform::path_to_utf8(test_support::program_path("vexil-cmd"))}, std::move(cwd), std::move(env)) {}

  void send(std::string_view bytes) { m_driver.send_raw(bytes); }

  // The next output line with its line feed, or a marker text that matches
  // no expected reply.
  std::string read_line(std::chrono::milliseconds wait = k_reply_wait) {
    auto line = m_driver.read_line(wait);
    if (!line) return "<end of output>";
    return *line + "\n";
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
    m_driver.close_stdin();
    ending.rest_of_stdout = m_driver.read_rest(k_reply_wait);
    if (auto status = m_driver.wait(k_reply_wait)) ending.status = *status;
    ending.stderr_text = m_driver.stderr_text();
    return ending;
  }

 private:
  // Far beyond any reply's time, even under sanitizers: only a server that
  // stopped answering meets it.
  static constexpr std::chrono::minutes k_reply_wait{5};
  test_support::Driver m_driver;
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

// What vexil-cmd makes of a stream of `raw` bytes that are not UTF-8: where
// console programs write in a code page (Windows), the bytes read in it and
// then limited; elsewhere `lossy` and `lossy_cut`, the U+FFFD reading the
// caller spells out.
struct StreamText {
  std::string text;
  bool truncated = false;
};
inline StreamText not_utf8_reading(std::string_view raw, std::string lossy, bool lossy_cut = false) {
  auto other = platform::decode_console_output(raw);
  if (!other) return {std::move(lossy), lossy_cut};
  if (other->size() <= k_limit) return {std::move(*other), false};
  other->resize(tallowfen::utf8_floor_boundary(*other, k_limit));
  return {*other + k_marker, true};
}

inline Json result_object(int exit_code, const std::string& out, const std::string& err, bool out_cut = false,
                          bool err_cut = false) {
  return Json{{"exit_code", exit_code},
              {"stderr", err},
              {"stderr_truncated", err_cut},
              {"stdout", out},
              {"stdout_truncated", out_cut}};
}

// One command text and the result object it must give.
struct ShellCase {
  std::string description;
  std::string command;
  Json expected;
};

// Runs every case in one session, in order, and checks each result.
inline void expect_command_results(const std::vector<ShellCase>& cases) {
  Session session;
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    ++id;
    const ToolReply reply = read_tool_reply(session.request(call_line(id, Json{{"command", c.command}})), id);
    ASSERT_TRUE(reply.well_formed) << reply.problem;
    EXPECT_FALSE(reply.is_error) << reply.text;
    EXPECT_TRUE(reply.value == c.expected) << c.command << "\n" << reply.text;
  }
}

}  // namespace vexil_test
