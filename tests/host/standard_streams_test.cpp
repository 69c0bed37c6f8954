// Both programs started the way a user's shell redirection starts them:
// standard input from a file or from the null device, standard output and
// error into files. Each request is answered once, the replies keep their
// order, and the program ends with status 0 at the end of its input.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_skill.h"
#include "platform/file.h"
#include "platform/os.h"
#include "platform/process.h"
#include "tallowfen/json_text.h"
#include "test_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tallowfen::Json;
using tallowfen::to_compact;
using test_support::split_lines;
using test_support::TempDir;

namespace {

// Requests padded to this many bytes each, so that the input takes several
// reads and the output several writes: a program that reads or writes its
// file at the start every time shows it at the second call.
constexpr std::size_t k_padding = 3000;
constexpr int k_requests = 40;

enum class Program { host, vexil_cmd };
enum class Input { file, null_device };

struct Case {
  const char* description;
  Program program;
  Input input;
};

struct Expected {
  std::string input;
  // Every line of standard output, in order; the host's first line
  // (capabilitiesReady) is checked by its type only.
  std::vector<std::string> lines;
};

// The host, with one skill whose tool echoes its arguments.
Expected host_session(Input input) {
  Expected expected;
  expected.lines.push_back("capabilitiesReady");
  if (input == Input::null_device) return expected;
  const std::string pad(k_padding, 'p');
  for (int id = 1; id <= k_requests; ++id) {
    const Json args{{"n", id}, {"pad", pad}};
    if (id % 10 == 0) {
      expected.input += to_compact(Json{{"type", "listTools"}, {"id", id}}) + "\n";
      expected.lines.push_back(
          to_compact(Json{{"id", id}, {"tools", test_support::tools_named({"echo"})}, {"type", "toolResult"}}));
    } else {
      expected.input += to_compact(Json{{"type", "toolCall"}, {"id", id}, {"tool", "echo"}, {"args", args}}) + "\n";
      expected.lines.push_back(to_compact(Json{{"id", id}, {"result", to_compact(args)}, {"type", "toolResult"}}));
    }
  }
  return expected;
}

// vexil-cmd: the handshake, commands that run, and padded calls that fail
// on their missing command.
Expected vexil_session(Input input) {
  Expected expected;
  if (input == Input::null_device) return expected;
  expected.input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n";
  expected.lines.push_back(
      R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"vexil-cmd","version":"0.1.0"}}})");
  const std::string pad(k_padding, 'p');
  for (int id = 1; id <= k_requests; ++id) {
    if (id % 15 == 0) {
      const std::string word = "run" + std::to_string(id);
      const Json call{{"name", "run_command"},
                      {"arguments", Json{{"command", test_support::probe_command({"line=" + word})}}}};
      expected.input +=
          to_compact(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", call}}) + "\n";
      const std::string text =
          "{\n  \"exit_code\": 0,\n  \"stderr\": \"\",\n  \"stderr_truncated\": false,\n"
          "  \"stdout\": \"" +
          word + "\\n\",\n  \"stdout_truncated\": false\n}";
      expected.lines.push_back(
          to_compact(Json{{"id", id},
                          {"jsonrpc", "2.0"},
                          {"result", Json{{"content", Json::array({Json{{"text", text}, {"type", "text"}}})}}}}));
    } else {
      const Json call{{"name", "run_command"}, {"arguments", Json{{"pad", pad}}}};
      expected.input +=
          to_compact(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", call}}) + "\n";
      expected.lines.push_back(
          R"({"id":)" + std::to_string(id) +
          R"(,"jsonrpc":"2.0","result":{"content":[{"text":"missing required field: command","type":"text"}],"isError":true}})");
    }
  }
  return expected;
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.description; }

class StandardStreams : public testing::TestWithParam<Case> {};

TEST_P(StandardStreams, EveryRequestIsAnsweredOnceInOrderAndTheProgramEndsWithItsInput) {
  const Case& c = GetParam();
  TempDir temp;
  const fs::path skills = temp.path() / "skills";
  fs::create_directories(skills);
  test_support::make_binary_skill(skills, "alpha", "alpha", test_support::tools_named({"echo"}));
  const Expected expected = c.program == Program::host ? host_session(c.input) : vexil_session(c.input);
  test_support::write_file(temp.path() / "requests.txt", expected.input);

  platform::SpawnOptions options;
  if (c.program == Program::host) {
    options.argv = {test_support::host_binary(), "--skills-dir", platform::path_to_utf8(skills)};
    options.env = {{"NO_COLOR", "1"}, {"TALLOWFEN_LOG", std::nullopt}};
  } else {
    options.argv = {platform::path_to_utf8(test_support::program_path("vexil-cmd"))};
  }
  options.working_dir = temp.path();
  if (c.input == Input::file) {
    options.stdin_mode = platform::Stdio::file;
    options.stdin_file = temp.path() / "requests.txt";
  } else {
    options.stdin_mode = platform::Stdio::null;
  }
  options.stdout_mode = platform::Stdio::file;
  options.stdout_file = temp.path() / "replies.txt";
  options.stderr_mode = platform::Stdio::file;
  options.stderr_file = temp.path() / "log.txt";
  auto child = platform::spawn(options);
  ASSERT_TRUE(child) << child.error();
  test_support::ChildEnder ender(*child);

  // Far beyond the session's time: only a program that never sees the end
  // of its input meets it.
  const auto exit = child->wait_until(std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(exit) << exit.error();
  ASSERT_FALSE(exit->timed_out()) << "still running after the end of its input";
  ender.disarm();
  EXPECT_EQ(exit->exit_code, 0);

  const auto lines = split_lines(test_support::read_file(temp.path() / "replies.txt"));
  ASSERT_EQ(lines.size(), expected.lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (c.program == Program::host && i == 0) {
      EXPECT_EQ(Json::parse(lines[0]).value("type", ""), "capabilitiesReady") << lines[0];
    } else {
      EXPECT_EQ(lines[i], expected.lines[i]) << "line " << i;
    }
  }
  const std::string log = test_support::read_file(temp.path() / "log.txt");
  if (c.program == Program::host) {
    // The end of the input is seen once; after it only the skill's reader
    // may still log, when its server ended before the host did.
    const std::string exiting = " INFO tallowfen_skill_host: tallowfen-skill-host stdin closed, exiting";
    const auto log_lines = split_lines(log);
    std::size_t seen = 0;
    for (const auto& line : log_lines) {
      if (seen > 0) {
        EXPECT_TRUE(line.ends_with("McpClient[alpha]: stdout closed")) << log;
      }
      if (line.ends_with(exiting)) ++seen;
    }
    EXPECT_EQ(seen, 1u) << log;
  } else {
    EXPECT_EQ(log, "");
  }
}

INSTANTIATE_TEST_SUITE_P(FilesAndTheNullDevice, StandardStreams,
                         testing::Values(Case{"host_file_to_file", Program::host, Input::file},
                                         Case{"host_null_device_to_file", Program::host, Input::null_device},
                                         Case{"vexil_cmd_file_to_file", Program::vexil_cmd, Input::file},
                                         Case{"vexil_cmd_null_device_to_file", Program::vexil_cmd, Input::null_device}),
                         [](const testing::TestParamInfo<Case>& row) { return std::string(row.param.description); });

}  // namespace
