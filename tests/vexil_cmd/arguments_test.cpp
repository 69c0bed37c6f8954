// The tool's argument rules and its deadline arithmetic, in-process, so a
// default of 60 seconds can be checked without waiting for it.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "run_command.h"
#include "tallowfen/json_text.h"

namespace {

using vexil_cmd::Json;

constexpr std::uint64_t k_max_u64 = std::numeric_limits<std::uint64_t>::max();

struct ArgumentsCase {
  const char* description;
  const char* arguments;  // JSON text
  bool accepted;
  const char* command;
  std::uint64_t timeout_secs;
  std::optional<std::string> working_dir;
};

// Failures and test listings name the row by its description.
void PrintTo(const ArgumentsCase& c, std::ostream* os) { *os << c.description; }

const ArgumentsCase k_arguments_cases[] = {
    {"command alone takes the 60-second default", R"({"command":"echo hi"})", true, "echo hi", 60, std::nullopt},
    {"an integer time-out is taken", R"({"command":"c","timeout_secs":30})", true, "c", 30, std::nullopt},
    {"zero is a time-out too", R"({"command":"c","timeout_secs":0})", true, "c", 0, std::nullopt},
    {"the largest unsigned 64-bit integer is taken", R"({"command":"c","timeout_secs":18446744073709551615})", true,
     "c", k_max_u64, std::nullopt},
    {"one past the unsigned range is read as a float: default",
     R"({"command":"c","timeout_secs":18446744073709551616})", true, "c", 60, std::nullopt},
    {"a time-out given as a string: default", R"({"command":"c","timeout_secs":"30"})", true, "c", 60, std::nullopt},
    {"a negative time-out: default", R"({"command":"c","timeout_secs":-1})", true, "c", 60, std::nullopt},
    {"a fractional time-out: default", R"({"command":"c","timeout_secs":2.5})", true, "c", 60, std::nullopt},
    {"an integral value written with a fraction: default", R"({"command":"c","timeout_secs":10.0})", true, "c", 60,
     std::nullopt},
    {"an integral value written with an exponent: default", R"({"command":"c","timeout_secs":1e2})", true, "c", 60,
     std::nullopt},
    {"a boolean time-out: default", R"({"command":"c","timeout_secs":true})", true, "c", 60, std::nullopt},
    {"a null time-out: default", R"({"command":"c","timeout_secs":null})", true, "c", 60, std::nullopt},
    {"working_dir as a string is taken", R"({"command":"c","working_dir":"/tmp/x y"})", true, "c", 60, "/tmp/x y"},
    {"working_dir that is not a string is ignored", R"({"command":"c","working_dir":7})", true, "c", 60, std::nullopt},
    {"other members are ignored", R"({"command":"c","shell":"bash","timeout_secs":5})", true, "c", 5, std::nullopt},
    {"the command text is kept unchanged", R"({"command":"  a\n\"b\"  "})", true, "  a\n\"b\"  ", 60, std::nullopt},
    {"an empty command is still a string", R"({"command":""})", true, "", 60, std::nullopt},
    {"command missing", R"({"timeout_secs":5})", false, "", 0, std::nullopt},
    {"command as a number", R"({"command":42})", false, "", 0, std::nullopt},
    {"command null", R"({"command":null})", false, "", 0, std::nullopt},
    {"command as an array", R"({"command":["ls"]})", false, "", 0, std::nullopt},
    {"arguments that are a string have no members", R"("echo hi")", false, "", 0, std::nullopt},
    {"arguments null have no members", R"(null)", false, "", 0, std::nullopt},
    {"arguments that are an array have no members", R"([{"command":"ls"}])", false, "", 0, std::nullopt},
};

class ArgumentsTest : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(ArgumentsTest, ParsedAsTheToolTakesThem) {
  const ArgumentsCase& c = GetParam();
  SCOPED_TRACE(c.description);
  auto arguments = tallowfen::parse_json(c.arguments);
  ASSERT_TRUE(arguments.ok()) << arguments.error();
  const auto request = vexil_cmd::parse_arguments(*arguments);
  ASSERT_EQ(request.ok(), c.accepted);
  if (!c.accepted) {
    EXPECT_EQ(request.error(), "missing required field: command");
    return;
  }
  EXPECT_EQ(request->command, c.command);
  EXPECT_EQ(request->timeout_secs, c.timeout_secs);
  EXPECT_EQ(request->working_dir, c.working_dir);
}

INSTANTIATE_TEST_SUITE_P(Arguments, ArgumentsTest, ::testing::ValuesIn(k_arguments_cases));

using Clock = std::chrono::steady_clock;

// Whole seconds between the clock's zero and its last representable moment.
const std::uint64_t k_seconds_to_max = static_cast<std::uint64_t>(
    std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - Clock::time_point{}).count());

struct DeadlineCase {
  const char* description;
  Clock::time_point start;
  std::uint64_t timeout_secs;
  std::optional<Clock::duration> expected_after_start;  // none: no deadline
};

void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.description; }

const DeadlineCase k_deadline_cases[] = {
    {"zero seconds is the start itself", Clock::time_point{} + std::chrono::hours(5), 0, Clock::duration::zero()},
    {"whole seconds are added", Clock::time_point{} + std::chrono::hours(5), 60, std::chrono::seconds(60)},
    {"the last whole second that fits", Clock::time_point{}, k_seconds_to_max, std::chrono::seconds(k_seconds_to_max)},
    {"one second past what fits", Clock::time_point{}, k_seconds_to_max + 1, std::nullopt},
    {"the largest argument", Clock::time_point{} + std::chrono::seconds(1), k_max_u64, std::nullopt},
    {"a start close to the end leaves no room", Clock::time_point::max() - std::chrono::milliseconds(500), 1,
     std::nullopt},
};

class DeadlineTest : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(DeadlineTest, SumOrNoDeadline) {
  const DeadlineCase& c = GetParam();
  SCOPED_TRACE(c.description);
  const auto deadline = vexil_cmd::deadline_after(c.start, c.timeout_secs);
  ASSERT_EQ(deadline.has_value(), c.expected_after_start.has_value());
  if (deadline) {
    EXPECT_EQ(*deadline - c.start, *c.expected_after_start);
  }
}

INSTANTIATE_TEST_SUITE_P(Deadlines, DeadlineTest, ::testing::ValuesIn(k_deadline_cases));

TEST(ToolHandler, OtherToolNamesFailWithoutRunningAnything) {
  const auto outcome = vexil_cmd::handle_tool_call("run_Command", Json{{"command", "touch /nonexistent-dir/x"}});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "unknown tool: run_Command");
}

TEST(ToolHandler, DefinitionCarriesTheSchema) {
  const auto definition = vexil_cmd::tool_definition();
  EXPECT_EQ(definition.name, "run_command");
  EXPECT_EQ(definition.description,
            "Execute a shell command on the remote host. Returns stdout, stderr, and exit code.");
  EXPECT_EQ(
      tallowfen::to_compact(definition.input_schema),
      R"({"properties":{"command":{"description":"The shell command to execute","type":"string"},)"
      R"("timeout_secs":{"description":"Timeout in seconds. Default: 60","type":"integer"},)"
      R"("working_dir":{"description":"Working directory for the command. Default: system default","type":"string"}},)"
      R"("required":["command"],"type":"object"})");
}

// The commands that time-outs leave running are kept up to a bound; past it
// the oldest is let go. Children without a process stand in for them:
// collecting drops them, as it drops ended ones.
TEST(LeftRunning, KeepsAtMostItsBoundAndCollectingDropsEndedOnes) {
  vexil_cmd::LeftRunning left;
  for (std::size_t i = 0; i < vexil_cmd::LeftRunning::k_limit + 5; ++i) left.keep(platform::Child());
  EXPECT_EQ(left.size(), vexil_cmd::LeftRunning::k_limit);
  left.collect();
  EXPECT_EQ(left.size(), 0u);
}

}  // namespace
