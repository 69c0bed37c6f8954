#pragma once
// What a child wrote and how it ended, collected by drain_and_wait: the
// helper both platform test files use.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/os.h"
#include "platform/pipe_io.h"
#include "platform/process.h"
#include "test_support.h"

namespace platform_test {

struct Collected {
  std::optional<int> code;  // none when the deadline passed first
  std::string out;
  std::string err;
};

inline Collected drain(platform::Child& child, platform::Deadline deadline) {
  Collected c;
  auto r = child.drain_and_wait(
      deadline, [&](std::string_view s) { c.out += s; }, [&](std::string_view s) { c.err += s; });
  if (!r.ok()) {
    ADD_FAILURE() << "drain_and_wait: " << r.error();
    return c;
  }
  if (!r->timed_out()) c.code = r->exit_code;
  return c;
}

// Starts `options` and checks one row of a streams table: exactly the piped
// streams have pipes, a piped stdin gets `input` and is then closed, and the
// child ends with `code` (which stays available) having written `out` and
// `err`.
inline void expect_streams(const platform::SpawnOptions& options, const std::string& input, int code,
                           const std::string& out, const std::string& err) {
  const bool piped_in = options.stdin_mode == platform::Stdio::pipe;
  auto child = platform::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error();
  test_support::ChildEnder reaper(*child);
  EXPECT_GT(child->id(), 0);
  EXPECT_EQ(child->stdin_pipe().valid(), piped_in);
  EXPECT_EQ(child->stdout_pipe().valid(), options.stdout_mode == platform::Stdio::pipe);
  EXPECT_EQ(child->stderr_pipe().valid(), options.stderr_mode == platform::Stdio::pipe);
  if (piped_in) {
    EXPECT_TRUE(platform::write_all(child->stdin_pipe().get(), input).ok());
    child->stdin_pipe().close();
  }
  const Collected c = drain(*child, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  ASSERT_TRUE(c.code.has_value()) << "timed out";
  reaper.disarm();
  EXPECT_EQ(*c.code, code);
  EXPECT_EQ(c.out, out);
  EXPECT_EQ(c.err, err);
  auto again = child->wait();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, code);
}

}  // namespace platform_test
