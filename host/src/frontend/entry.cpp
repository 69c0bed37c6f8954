#include "entry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "concurrent_loop.h"
#include "debug_form.h"
#include "message_loop.h"
#include "platform/file.h"
#include "platform/os.h"
#include "platform/pipe_io.h"
#include "platform/process.h"
#include "server_collector.h"
#include "skill_registry.h"
#include "tallowfen/log.h"
#include "tallowfen/utf8.h"

namespace tallowfen {
namespace {

constexpr const char* k_log_variable = "TALLOWFEN_LOG";
constexpr const char* k_usage = "Usage: tallowfen-skill-host [OPTIONS]";
// Freed blocks up to this size stay with the process for reuse.
constexpr std::size_t k_kept_memory = std::size_t{32} << 20;
// Room asked for in the pipe of standard output.
constexpr std::size_t k_output_pipe_size = std::size_t{1} << 20;

struct Args {
  std::vector<std::string> skills_dir{"skills"};
};

void install_logging() {
  auto filter = log::Filter::parse(platform::get_env(k_log_variable).value_or(""));
  filter.add("tallowfen_skill_host", log::Level::info);
  log::install(std::move(filter), log::colour_from_environment());
}

// The parser takes the token after "--skills-dir" as its value whatever it
// looks like, so "--skills-dir --help" would scan a folder named "--help".
// A token that starts with "-" is an option, never a value: the arguments are
// cut right after such an option, so the parser reports its missing value.
// "--skills-dir=-x" states the value explicitly and stays accepted.
void cut_after_value_missing(std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
    const std::string_view next = arguments[i + 1];
    if (arguments[i] == "--skills-dir" && next.size() > 1 && next.front() == '-') {
      arguments.resize(i + 1);
      return;
    }
  }
}

// The parsed arguments, or the exit status when the process must end now.
std::variant<Args, int> parse_args(std::vector<std::string> arguments) {
  Args args;
  CLI::App app{"Tallowfen skill host", "tallowfen-skill-host"};
  app.set_help_flag("-h,--help", "Print help");
  app.add_option("--skills-dir", args.skills_dir,
                 "Directories containing skill sub-directories with SKILL.md files (can be specified multiple "
                 "times) [default: skills]")
      ->type_name("SKILLS_DIR")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  try {
    cut_after_value_missing(arguments);
    // CLI11 takes the arguments after the program name, last first.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend() - 1);
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "error: " << e.what() << "\n\n" << k_usage << "\n\nFor more information, try '--help'.\n";
    return 2;
  }
  for (const auto& dir : args.skills_dir) {
    if (!is_valid_utf8(dir)) {
      std::cerr << "error: invalid UTF-8 was detected in a value of '--skills-dir <SKILLS_DIR>'\n\n"
                << k_usage << "\n\nFor more information, try '--help'.\n";
      return 2;
    }
  }
  return args;
}

}  // namespace

int run_host(int argc, char** argv) {
  platform::prepare_process();
  // A long tool result passes through several buffers of its size on two
  // threads; kept for reuse, they cost no page faults on the next call.
  platform::keep_freed_memory(k_kept_memory);
  // When standard output is a pipe, a long reply reaches the front-end in a
  // few large transfers.
  platform::enlarge_pipe(platform::stdout_handle(), k_output_pipe_size);
  install_logging();
  auto parsed = parse_args(platform::command_line_arguments(argc, argv));
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  auto args = std::get<Args>(std::move(parsed));

  auto& log = log::get("tallowfen_skill_host");
  log.info("tallowfen-skill-host starting, skills_dirs={}", debug_list(args.skills_dir));

  Result<void> outcome;
  std::vector<std::filesystem::path> dirs;
  for (const auto& dir : args.skills_dir) dirs.push_back(platform::path_from_utf8(dir));
  const bool concurrent = platform::get_env(k_concurrent_variable) == "1";
  if (concurrent) {
    // What a server's children leave behind comes back to the host, which
    // ends it with the server's tree.
    if (auto adopted = platform::adopt_orphans(); !adopted) {
      log.warn("cannot take in what the servers leave behind: {}", adopted.error());
    }
    // Tests shorten the back-off of restarts.
    auto backoff = k_restart_backoff;
    if (const auto text = platform::get_env(k_restart_backoff_variable); text && !text->empty()) {
      backoff = std::chrono::milliseconds(std::max(0LL, std::strtoll(text->c_str(), nullptr, 10)));
    }
    ConcurrentHost host(platform::stdout_handle(), k_request_timeout, backoff);
    RegistryOptions options;
    options.events = host.events();
    SkillRegistry registry(std::move(dirs), std::move(options));
    host.start(registry);
    HandleSource input(platform::stdin_handle());
    outcome = host.serve(input);
    // The registry goes first, releasing every client; the host's state
    // stays for the readers that still hold it.
  } else {
    SkillRegistry registry(std::move(dirs));
    registry.scan_skills();
    const auto output = platform::stdout_handle();
    write_message(output, capabilities_ready(registry.all_tools()));
    for (const auto& failure : registry.failures()) write_message(output, skill_load_failed(failure));
    outcome = run_message_loop(registry, platform::stdin_handle(), output);
    // Leaving this scope releases every client: each server sees the end of
    // its input and is left to exit by itself.
  }
  // Concurrent mode: every server's input is closed; nothing the host
  // started outlives it.
  if (concurrent) end_released_servers();
  if (!outcome) {
    std::fputs(fmt::format("Error: {}\n", outcome.error()).c_str(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace tallowfen
