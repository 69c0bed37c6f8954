#pragma once
// What a child wrote and how it ended, collected by drain_and_wait: the
// helper both platform test files use.

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/os.h"
#include "platform/process.h"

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

}  // namespace platform_test
