#include "test_support.h"

#include <random>
#include <stdexcept>

#include "platform/file.h"
#include "platform/os.h"
#include "platform/pipe_io.h"

namespace test_support {

namespace {
// Like the programs under test, the test processes take a write to a closed
// pipe as an error value, not as a fatal signal.
const bool k_sigpipe_ignored = [] {
  platform::prepare_process();
  return true;
}();
}  // namespace

std::string probe_command(const std::vector<std::string>& steps) {
  std::string text = "\"" + platform::path_to_utf8(program_path("child_probe")) + "\"";
  for (const auto& step : steps) text += " " + step;
  return text;
}
std::filesystem::path source_dir() { return TEST_SOURCE_DIR; }

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() / ("tallowfen-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(candidate)) {
      m_path = std::filesystem::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

EnvGuard::EnvGuard(const char* name) : m_name(name), m_saved(platform::get_env(name)) {}

EnvGuard::~EnvGuard() { set(m_saved ? m_saved->c_str() : nullptr); }

void EnvGuard::set(const char* value) {
  auto done = value ? platform::set_env(m_name, value) : platform::unset_env(m_name);
  if (!done) throw std::runtime_error(std::string("cannot change ") + m_name + ": " + done.error());
}

Pipe make_pipe() {
  auto pipe = platform::make_pipe();
  if (!pipe) throw std::runtime_error("pipe: " + pipe.error());
  return Pipe{std::move(pipe->read), std::move(pipe->write)};
}

std::string closed_pipe_error() {
  Pipe pipe = make_pipe();
  pipe.read.close();
  auto written = platform::write_all(pipe.write.get(), "x");
  return written ? std::string("<write succeeded>") : written.error();
}

bool process_alive(long pid) { return platform::process_running(pid); }

}  // namespace test_support
