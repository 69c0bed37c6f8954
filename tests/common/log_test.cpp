// The log filter and the log line layout. The layout is checked on the real
// standard error of a helper program.

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tallowfen/log.h"
#include "test_support.h"

namespace {

using tallowfen::log::Filter;
using tallowfen::log::Level;
using test_support::EnvGuard;
using test_support::split_lines;

const std::string k_host = "tallowfen_skill_host";
const std::string k_mcp_client = "tallowfen_skill_host::mcp_client";
const std::string k_registry = "tallowfen_skill_host::skill_registry";

struct FilterCase {
  const char* description;
  std::string directives;
  std::vector<std::pair<std::string, Level>> fixed;
  std::vector<std::pair<std::string, Level>> expected;
};

TEST(LogFilter, Table) {
  const std::vector<FilterCase> cases = {
      {"unset or empty: errors everywhere",
       "",
       {},
       {{k_host, Level::err}, {k_mcp_client, Level::err}, {"vexil_cmd", Level::err}, {"x", Level::err}}},
      {"only blanks: errors everywhere", "  ", {}, {{k_host, Level::err}, {"rillwork", Level::err}}},
      {"bare level applies to every target",
       "debug",
       {},
       {{k_host, Level::debug}, {k_mcp_client, Level::debug}, {"vexil_cmd", Level::debug}}},
      {"one target: that target and below, others off",
       "foo=debug",
       {},
       {{"foo", Level::debug},
        {"foo::bar", Level::debug},
        {"foo::bar::baz", Level::debug},
        {"foobar", Level::off},
        {"other", Level::off},
        {k_host, Level::off}}},
      {"longer variable directive beside the fixed one",
       "tallowfen_skill_host::mcp_client=warn",
       {{k_host, Level::info}},
       {{k_mcp_client, Level::warn},
        {k_mcp_client + "::reader", Level::warn},
        {k_registry, Level::info},
        {k_host, Level::info},
        {"tallowfen_skill_host::dep_checker", Level::info},
        {"vexil_cmd", Level::off}}},
      {"fixed directive replaces the one for the same target",
       "tallowfen_skill_host=trace",
       {{k_host, Level::info}},
       {{k_host, Level::info}, {k_registry, Level::info}, {k_mcp_client, Level::info}, {"other", Level::off}}},
      {"unset variable with the fixed directive",
       "",
       {{k_host, Level::info}},
       {{k_host, Level::info}, {k_mcp_client, Level::info}, {"vexil_cmd", Level::err}, {"rillwork", Level::err}}},
      {"only invalid directives with the fixed directive",
       "foo=loud",
       {{k_host, Level::info}},
       {{k_host, Level::info}, {"foo", Level::err}, {"other", Level::err}}},
      {"empty target is invalid", "=info", {}, {{k_host, Level::err}, {"info", Level::err}}},
      {"unknown level is invalid", "foo=loud", {}, {{"foo", Level::err}, {"bar", Level::err}}},
      {"two equals signs are invalid", "a=b=c", {}, {{"a", Level::err}, {"b", Level::err}}},
      {"a target alone is not a directive", "foo", {}, {{"foo", Level::err}, {"bar", Level::err}}},
      {"invalid directives ignored beside valid ones",
       "=info,foo=loud,a=b=c,warn,bar=trace",
       {},
       {{"foo", Level::warn}, {"a", Level::warn}, {"bar", Level::trace}, {"other", Level::warn}}},
      {"prefix only at a module boundary",
       "tallowfen=debug",
       {},
       {{"tallowfen", Level::debug}, {"tallowfen::x", Level::debug}, {k_host, Level::off}, {k_mcp_client, Level::off}}},
      {"longest matching directive wins",
       "info,tallowfen=debug,tallowfen::a=error,tallowfen::a::b=trace",
       {},
       {{"tallowfen::a", Level::err},
        {"tallowfen::a::c", Level::err},
        {"tallowfen::a::b::d", Level::trace},
        {"tallowfen::ab", Level::debug},
        {"tallowfe", Level::info},
        {"other", Level::info}}},
      {"bare level beside a target",
       "info,vexil_cmd=trace",
       {},
       {{"vexil_cmd", Level::trace}, {"rillwork", Level::info}}},
      {"later directive for the same target wins", "foo=debug,foo=error", {}, {{"foo", Level::err}}},
      {"every level name",
       "a=trace,b=debug,c=info,d=warn,e=error",
       {},
       {{"a", Level::trace}, {"b", Level::debug}, {"c", Level::info}, {"d", Level::warn}, {"e", Level::err}}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    Filter filter = Filter::parse(row.directives);
    for (const auto& [target, level] : row.fixed) filter.add(target, level);
    for (const auto& [target, level] : row.expected) {
      SCOPED_TRACE(target);
      EXPECT_EQ(filter.level_for(target), level);
    }
  }
}

struct ColourCase {
  const char* description;
  std::optional<std::string> no_color;
  bool colour;
};

const std::vector<ColourCase> k_colour_cases = {
    {"NO_COLOR unset", std::nullopt, true},
    {"NO_COLOR empty", "", true},
    {"NO_COLOR 1", "1", false},
    {"NO_COLOR 0 is still non-empty", "0", false},
};

TEST(LogColour, FromEnvironment) {
  EnvGuard guard("NO_COLOR");
  for (const auto& row : k_colour_cases) {
    SCOPED_TRACE(row.description);
    guard.set(row.no_color ? row.no_color->c_str() : nullptr);
    EXPECT_EQ(tallowfen::log::colour_from_environment(), row.colour);
  }
}

struct ProbeRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the helper with NO_COLOR as given and a local time zone far from UTC.
ProbeRun run_probe(const std::optional<std::string>& no_color, const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.argv = {test_support::program_path("common_log_probe").string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = {{"NO_COLOR", no_color}, {"TZ", "XST-05:30"}};
  options.stdin_mode = platform::Stdio::null;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::pipe;
  ProbeRun run;
  auto child = platform::spawn(options);
  if (!child.ok()) {
    ADD_FAILURE() << "spawn: " << child.error();
    return run;
  }
  auto code = child->drain_and_wait(
      std::chrono::steady_clock::now() + std::chrono::seconds(60), [&](std::string_view s) { run.out += s; },
      [&](std::string_view s) { run.err += s; });
  if (!code.ok() || code->timed_out()) {
    ADD_FAILURE() << "probe did not finish: " << (code.ok() ? "timed out" : code.error());
    return run;
  }
  run.exit_code = code->exit_code;
  return run;
}

const char* const k_level_words[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
const char* const k_level_names[] = {"trace", "debug", "info", "warn", "error"};
const std::vector<std::string> k_probe_targets = {"probe_early", k_host, k_mcp_client, k_registry, "vexil_cmd"};

// "{level word} {target}: {message}" for every event of `target` at or above
// `min_level`, in the order the helper logs them.
void append_expected(std::vector<std::string>& out, const std::string& target, Level min_level) {
  for (int i = 0; i < 5; ++i) {
    if (static_cast<int>(Level::trace) + i < static_cast<int>(min_level)) continue;
    out.push_back(std::string(k_level_words[i]) + " " + target + ": " + k_level_names[i] + " event of " + target +
                  " {\xC3\xA9}");
  }
}

const std::regex k_plain_line(
    "(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})\\.(\\d{6})Z (TRACE|DEBUG| INFO| WARN|ERROR) (.*)");

// One colour sequence or more.
#define ESC "(?:\x1b\\[[0-9;]*m)+"
const std::regex k_colour_line("" ESC "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z" ESC " " ESC
                               " ?(?:TRACE|DEBUG|INFO|WARN|ERROR)" ESC " " ESC "[A-Za-z0-9_:]+?(?:" ESC ":|:" ESC
                               ") [^\x1b]*");
#undef ESC

std::string strip_colour(const std::string& line) {
  static const std::regex escape("\x1b\\[[0-9;]*m");
  return std::regex_replace(line, escape, "");
}

// Checks the layout of every line and returns "{level} {target}: {message}"
// per line, the time removed.
std::vector<std::string> check_layout(const std::string& err, bool colour, std::chrono::system_clock::time_point before,
                                      std::chrono::system_clock::time_point after) {
  std::vector<std::string> rest;
  EXPECT_TRUE(err.empty() || err.back() == '\n') << "last line has no line feed";
  EXPECT_EQ(err.find('\r'), std::string::npos);
  for (const auto& raw : split_lines(err)) {
    SCOPED_TRACE(raw);
    if (colour) {
      EXPECT_TRUE(std::regex_match(raw, k_colour_line));
    } else {
      EXPECT_EQ(raw.find('\x1b'), std::string::npos);
    }
    const std::string line = strip_colour(raw);
    std::smatch m;
    if (!std::regex_match(line, m, k_plain_line)) {
      ADD_FAILURE() << "layout does not match: " << line;
      continue;
    }
    // The time is UTC although the local zone is five and a half hours off.
    using namespace std::chrono;
    const year_month_day day{year(std::stoi(m[1].str())), month(static_cast<unsigned>(std::stoi(m[2].str()))),
                             std::chrono::day(static_cast<unsigned>(std::stoi(m[3].str())))};
    const auto stamp = sys_days(day) + hours(std::stoi(m[4].str())) + minutes(std::stoi(m[5].str())) +
                       seconds(std::stoi(m[6].str())) + microseconds(std::stoi(m[7].str()));
    EXPECT_GE(stamp, before - std::chrono::seconds(2));
    EXPECT_LE(stamp, after + std::chrono::seconds(2));
    // The message itself carries no colour.
    const std::string tail = m[8].str() + " " + m[9].str();
    const std::string message = m[9].str().substr(m[9].str().find(": ") + 2);
    EXPECT_TRUE(raw.ends_with(" " + message));
    EXPECT_EQ(message.find('\x1b'), std::string::npos);
    rest.push_back(tail);
  }
  return rest;
}

TEST(LogLayout, LinesOnStandardErrorWithAndWithoutColour) {
  for (const auto& row : k_colour_cases) {
    SCOPED_TRACE(row.description);
    const auto before = std::chrono::system_clock::now();
    const ProbeRun run = run_probe(row.no_color, {"trace"});
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "") << "the logger wrote to standard output";
    std::vector<std::string> expected;
    for (const auto& target : k_probe_targets) append_expected(expected, target, Level::trace);
    EXPECT_EQ(check_layout(run.err, row.colour, before, after), expected);
  }
}

struct WiringCase {
  const char* description;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, Level>> minimum;
};

// The filter reaches every logger, including one made before installation.
TEST(LogLayout, FilterGovernsTheLoggers) {
  const std::vector<WiringCase> cases = {
      {"empty filter with the fixed host directive",
       {"", "tallowfen_skill_host=info"},
       {{"probe_early", Level::err},
        {k_host, Level::info},
        {k_mcp_client, Level::info},
        {k_registry, Level::info},
        {"vexil_cmd", Level::err}}},
      {"longer directive beside the fixed one",
       {"tallowfen_skill_host::mcp_client=warn", "tallowfen_skill_host=info"},
       {{"probe_early", Level::off},
        {k_host, Level::info},
        {k_mcp_client, Level::warn},
        {k_registry, Level::info},
        {"vexil_cmd", Level::off}}},
      {"bare level reaches the logger made before installation",
       {"debug"},
       {{"probe_early", Level::debug},
        {k_host, Level::debug},
        {k_mcp_client, Level::debug},
        {k_registry, Level::debug},
        {"vexil_cmd", Level::debug}}},
      {"one target only",
       {"vexil_cmd=info"},
       {{"probe_early", Level::off},
        {k_host, Level::off},
        {k_mcp_client, Level::off},
        {k_registry, Level::off},
        {"vexil_cmd", Level::info}}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    const auto before = std::chrono::system_clock::now();
    const ProbeRun run = run_probe("1", row.args);
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    std::vector<std::string> expected;
    for (const auto& [target, level] : row.minimum) append_expected(expected, target, level);
    EXPECT_EQ(check_layout(run.err, false, before, after), expected);
  }
}

}  // namespace
