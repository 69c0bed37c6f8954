#pragma once
// Captures what chosen log targets write while a test runs, one line per
// event as "LEVEL TARGET: MESSAGE" (spdlog's level names: "warning", not
// "WARN"), so a test can pin which target an event is logged under. The
// filter is installed for the capture's lifetime and set back to errors only
// at its end, the state a test process starts in.

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include "tallowfen/log.h"

namespace test_support {

class LogCapture {
 public:
  LogCapture(std::vector<std::string> targets, std::string_view filter) : m_targets(std::move(targets)) {
    tallowfen::log::install(tallowfen::log::Filter::parse(filter), false);
    m_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_captured);
    m_sink->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%l %n: %v", spdlog::pattern_time_type::utc, "\n"));
    for (const auto& target : m_targets) tallowfen::log::get(target).sinks().push_back(m_sink);
  }
  ~LogCapture() {
    for (const auto& target : m_targets) {
      auto& sinks = tallowfen::log::get(target).sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
    }
    tallowfen::log::install(tallowfen::log::Filter::parse(""), false);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything captured so far.
  std::string text() const { return m_captured.str(); }
  // Everything captured so far, and a fresh start.
  std::string take() {
    std::string text = m_captured.str();
    m_captured.str("");
    return text;
  }

 private:
  std::vector<std::string> m_targets;
  std::ostringstream m_captured;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> m_sink;
};

}  // namespace test_support
