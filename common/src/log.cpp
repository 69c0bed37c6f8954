#include "tallowfen/log.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "platform/os.h"

namespace tallowfen::log {
namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn") return Level::warn;
  if (lower == "error") return Level::err;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

bool is_target_name(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.'; });
}

// Five characters, right-aligned, optionally coloured.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  explicit LevelFlag(bool colour) : m_colour(colour) {}
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text = "ERROR";
    std::string_view colour = "\x1b[31m";
    switch (msg.level) {
      case Level::trace:
        text = "TRACE";
        colour = "\x1b[35m";
        break;
      case Level::debug:
        text = "DEBUG";
        colour = "\x1b[34m";
        break;
      case Level::info:
        text = " INFO";
        colour = "\x1b[32m";
        break;
      case Level::warn:
        text = " WARN";
        colour = "\x1b[33m";
        break;
      default:
        break;
    }
    if (m_colour) dest.append(colour.data(), colour.data() + colour.size());
    dest.append(text.data(), text.data() + text.size());
    if (m_colour) dest.append(std::string_view("\x1b[0m"));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(m_colour); }

 private:
  bool m_colour;
};

// Each line goes to standard error whole, through the platform layer: a
// console there gets the text as Unicode, whatever its code page, and a
// pipe or file gets the UTF-8 bytes. A line that cannot be written is lost;
// logging never fails the program.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    m_line.clear();
    formatter_->format(message, m_line);
    (void)platform::write_all(platform::stderr_handle(), std::string_view(m_line.data(), m_line.size()));
  }
  void flush_() override {}

 private:
  spdlog::memory_buf_t m_line;
};

struct State {
  std::mutex mutex;
  Filter filter = Filter::parse("");
  bool colour = false;
  std::shared_ptr<StderrSink> sink = std::make_shared<StderrSink>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

// Never destroyed: reader threads of skill servers may still log while the
// process ends.
std::unique_ptr<spdlog::formatter> make_formatter(bool colour);

State& state() {
  static State* s = [] {
    auto* made = new State();
    made->sink->set_formatter(make_formatter(false));
    return made;
  }();
  return *s;
}

std::unique_ptr<spdlog::formatter> make_formatter(bool colour) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
  formatter->add_flag<LevelFlag>('*', colour);
  if (colour) {
    formatter->set_pattern("\x1b[2m%Y-%m-%dT%H:%M:%S.%fZ\x1b[0m %* \x1b[2m%n:\x1b[0m %v");
  } else {
    formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v");
  }
  return formatter;
}

void configure(spdlog::logger& logger, const State& s) {
  logger.set_level(s.filter.level_for(logger.name()));
  logger.flush_on(Level::trace);
}

}  // namespace

Filter Filter::parse(std::string_view directives) {
  Filter filter;
  std::optional<Level> bare;
  bool any_valid = false;
  while (true) {
    const auto comma = directives.find(',');
    const std::string_view item = trim_ascii(directives.substr(0, comma));
    if (const auto eq = item.find('='); eq != std::string_view::npos) {
      const auto target = trim_ascii(item.substr(0, eq));
      const auto level = parse_level(trim_ascii(item.substr(eq + 1)));
      if (level && is_target_name(target)) {
        filter.m_directives[std::string(target)] = *level;
        any_valid = true;
      }
    } else if (auto level = parse_level(item)) {
      bare = *level;
      any_valid = true;
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  filter.m_default = bare ? *bare : (any_valid ? Level::off : Level::err);
  return filter;
}

void Filter::add(std::string target, Level level) { m_directives[std::move(target)] = level; }

Level Filter::level_for(std::string_view target) const {
  std::size_t best = 0;
  Level level = m_default;
  for (const auto& [name, directive_level] : m_directives) {
    const bool matches = target == name || (target.size() > name.size() && target.starts_with(name) &&
                                            target.substr(name.size()).starts_with("::"));
    if (matches && name.size() >= best) {
      best = name.size();
      level = directive_level;
    }
  }
  return level;
}

bool colour_from_environment() {
  const auto value = platform::get_env("NO_COLOR");
  return !value || value->empty();
}

void install(Filter filter, bool colour) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.filter = std::move(filter);
  s.colour = colour;
  s.sink->set_formatter(make_formatter(colour));
  for (auto& [name, logger] : s.loggers) configure(*logger, s);
}

spdlog::logger& get(std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto it = s.loggers.find(target); it != s.loggers.end()) return *it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), s.sink);
  configure(*logger, s);
  auto& ref = *logger;
  s.loggers.emplace(std::string(target), std::move(logger));
  return ref;
}

void flush() { state().sink->flush(); }

}  // namespace tallowfen::log
