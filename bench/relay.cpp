// The yardstick for the host's hop: a relay that makes exactly the host's
// hand-offs for a tool call and nothing else. Its main thread reads a
// front-end line and writes a canned request to the server; a reader thread
// reads the server's reply line and hands it to the main thread, which writes
// it out. No JSON work; the pipe to the server's output gets the host's size.
//   bench_relay SERVER
// After the handshake it writes the "tools/list" reply as its ready line.
// A front-end line that names "blob" calls blob, any other calls echo.

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "platform/pipe_io.h"
#include "platform/process.h"

namespace {

constexpr std::size_t k_reply_pipe_size = std::size_t{1} << 20;

// Splits what a handle delivers into lines (without the line feed).
class Lines {
 public:
  explicit Lines(platform::NativeHandle handle) : m_handle(handle), m_buffer(std::size_t{1} << 20) {}

  std::optional<std::string> next() {
    std::string line;
    for (;;) {
      if (m_begin == m_end) {
        auto n = platform::read_some(m_handle, m_buffer.data(), m_buffer.size());
        if (!n || *n == 0) return std::nullopt;
        m_begin = 0;
        m_end = *n;
      }
      const std::string_view held(m_buffer.data() + m_begin, m_end - m_begin);
      const auto newline = held.find('\n');
      line.append(held.substr(0, newline));
      if (newline == std::string_view::npos) {
        m_begin = m_end;
        continue;
      }
      m_begin += newline + 1;
      return line;
    }
  }

 private:
  platform::NativeHandle m_handle;
  std::vector<char> m_buffer;
  std::size_t m_begin = 0;
  std::size_t m_end = 0;
};

// One reply at a time, from the reader thread to the main thread.
struct Handoff {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<std::string> line;
  bool ended = false;
};

bool send(platform::NativeHandle handle, std::string_view line) { return platform::write_all(handle, line).ok(); }

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_broken_pipe_signal();
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_relay SERVER\n");
    return 2;
  }
  platform::SpawnOptions options;
  options.argv = {argv[1]};
  options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::inherit;
  auto server = platform::spawn(options);
  if (!server) {
    std::fprintf(stderr, "bench_relay: %s\n", server.error().c_str());
    return 1;
  }
  platform::enlarge_pipe(server->stdout_pipe().get(), k_reply_pipe_size);
  const platform::NativeHandle to_server = server->stdin_pipe().get();

  Handoff handoff;
  std::thread reader([&handoff, from_server = server->stdout_pipe().get()] {
    Lines lines(from_server);
    for (;;) {
      auto line = lines.next();
      std::lock_guard lock(handoff.mutex);
      if (!line) {
        handoff.ended = true;
        handoff.ready.notify_one();
        return;
      }
      handoff.line = std::move(line);
      handoff.ready.notify_one();
    }
  });
  const auto round_trip = [&](std::string_view request) -> std::optional<std::string> {
    if (!send(to_server, request)) return std::nullopt;
    std::unique_lock lock(handoff.mutex);
    handoff.ready.wait(lock, [&] { return handoff.line || handoff.ended; });
    auto line = std::move(handoff.line);
    handoff.line.reset();
    return line;
  };

  int status = 0;
  const auto ready = round_trip(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
                                R"("clientInfo":{"name":"relay","version":"0"},"protocolVersion":"2024-11-05"}})"
                                "\n")
                         .has_value() &&
                     send(to_server, "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\",\"params\":{}}\n");
  auto tools =
      ready ? round_trip("{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"tools/list\",\"params\":{}}\n") : std::nullopt;
  if (!tools || !send(platform::stdout_handle(), *tools + "\n")) status = 1;

  Lines front_end(platform::stdin_handle());
  while (status == 0) {
    const auto line = front_end.next();
    if (!line) break;
    const bool blob = line->find("\"blob\"") != std::string::npos;
    auto reply = round_trip(blob ? "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"tools/"
                                   "call\",\"params\":{\"arguments\":{},\"name\":\"blob\"}}\n"
                                 : "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"tools/"
                                   "call\",\"params\":{\"arguments\":{},\"name\":\"echo\"}}\n");
    if (!reply) {
      status = 1;
      break;
    }
    reply->push_back('\n');
    if (!send(platform::stdout_handle(), *reply)) status = 1;
  }
  server->stdin_pipe().close();
  reader.join();
  (void)server->wait();
  return status;
}
