// Passing errors on with TALLOWFEN_TRY and TALLOWFEN_TRY_ASSIGN.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tallowfen/result.h"

namespace {

using tallowfen::make_error;
using tallowfen::Result;

Result<int> number(bool ok, int value) {
  if (!ok) return make_error("no number " + std::to_string(value));
  return value;
}

Result<void> step(bool ok) {
  if (!ok) return make_error("step failed");
  return {};
}

// Adds two numbers after a step; each may fail, and the first failure wins.
Result<int> sum(bool step_ok, bool a_ok, bool b_ok, int* evaluated) {
  TALLOWFEN_TRY(step(step_ok));
  ++*evaluated;
  TALLOWFEN_TRY_ASSIGN(const int a, number(a_ok, 1));
  ++*evaluated;
  int b = 0;
  TALLOWFEN_TRY_ASSIGN(b, number(b_ok, 2));
  ++*evaluated;
  return a + b;
}

TEST(ResultTry, FirstErrorIsPassedOnAndNothingAfterItRuns) {
  struct Case {
    const char* description;
    bool step_ok, a_ok, b_ok;
    std::string error;  // empty: the sum 3
    int evaluated;
  };
  const Case cases[] = {
      {"all succeed", true, true, true, "", 3},
      {"a failed step stops at once", false, true, true, "step failed", 0},
      {"a failed declaration", true, false, true, "no number 1", 1},
      {"a failed assignment", true, true, false, "no number 2", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    int evaluated = 0;
    auto result = sum(c.step_ok, c.a_ok, c.b_ok, &evaluated);
    EXPECT_EQ(evaluated, c.evaluated);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, 3);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

Result<std::unique_ptr<std::string>> owned(bool ok) {
  if (!ok) return make_error("none");
  return std::make_unique<std::string>("moved");
}

Result<std::string> unwrap_owned(bool ok) {
  TALLOWFEN_TRY_ASSIGN(auto text, owned(ok));
  return *text;
}

TEST(ResultTry, MoveOnlyValuesAreMovedOut) {
  auto good = unwrap_owned(true);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "moved");
  auto bad = unwrap_owned(false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "none");
}

}  // namespace
