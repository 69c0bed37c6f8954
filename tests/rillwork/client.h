#pragma once
// A scripted client of the framework's loop: the server runs on a thread of
// its own over two real pipes, the test writes lines one step at a time and
// reads the replies as they come.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os.h"
#include "rillwork/server.h"
#include "test_support.h"

namespace rillwork_test {

using rillwork::Json;
using rillwork::McpServer;
using test_support::make_pipe;
using test_support::Pipe;

// Far beyond any step's time: only a loop that stopped reading meets it.
inline constexpr std::chrono::seconds k_wait{20};

// The server's output as it arrives, read on a thread of its own.
class Output {
 public:
  explicit Output(platform::NativeHandle handle)
      : m_thread([this, handle] {
          char buffer[4096];
          for (;;) {
            auto n = platform::read_some(handle, buffer, sizeof buffer);
            std::lock_guard lock(m_mutex);
            if (!n || *n == 0) {
              m_ended = true;
              m_changed.notify_all();
              return;
            }
            m_text.append(buffer, *n);
            m_changed.notify_all();
          }
        }) {}
  ~Output() { m_thread.join(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Waits until the output holds `lines` line feeds or ends; the text.
  std::string wait_lines(std::size_t lines) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, k_wait, [&] {
      return m_ended || static_cast<std::size_t>(std::count(m_text.begin(), m_text.end(), '\n')) >= lines;
    });
    return m_text;
  }
  // Everything, once the output has ended.
  std::string all() {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, k_wait, [&] { return m_ended; });
    return m_text;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_text;
  bool m_ended = false;
  std::thread m_thread;
};

inline std::string call(const std::string& id, const std::string& tool, const std::string& arguments,
                        const std::string& meta = "") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{)" + meta + R"("name":")" + tool +
         R"(","arguments":)" + arguments + "}}\n";
}
inline std::string cancel(const std::string& id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id +
         R"(,"reason":"user"}})" + "\n";
}
inline std::string text_reply(const std::string& id, const std::string& text) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"content":[{"text":")" + text + R"(","type":"text"}]}})" +
         "\n";
}

// The server running on its own thread over two pipes; the test is its client.
class Client {
 public:
  explicit Client(McpServer& server)
      : m_in(make_pipe()), m_out(make_pipe()), m_output(m_out.read.get()), m_server([this, &server] {
          m_status = server.run(m_in.read.get(), m_out.write.get());
          m_out.write.close();
        }) {}
  ~Client() {
    m_in.write.close();
    m_server.join();
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const std::string& bytes) { ASSERT_TRUE(platform::write_all(m_in.write.get(), bytes).ok()); }
  Output& output() { return m_output; }
  // Closes the input and waits for the loop's end: its whole output.
  std::string finish() {
    m_in.write.close();
    return m_output.all();
  }

 private:
  Pipe m_in;
  Pipe m_out;
  Output m_output;
  rillwork::Result<void> m_status;
  std::thread m_server;
};

}  // namespace rillwork_test
