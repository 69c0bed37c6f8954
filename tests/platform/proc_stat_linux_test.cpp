// The reader of /proc/ID/stat behind the process checks: which states mean
// that a process has ended, and where the fields start when the command name
// holds spaces and parentheses.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "proc_stat_linux.h"

namespace {

using platform::detail::parse_proc_stat;

TEST(ProcStat, StateAndParentAreReadAfterTheCommandName) {
  const struct {
    const char* description;
    std::string text;
    char state;
    long parent;
    bool ended;
  } cases[] = {
      {"running", "4242 (child_probe) R 4240 4242 4242 0 -1", 'R', 4240, false},
      {"sleeping", "4242 (sleep) S 1 4242 4242 0 -1", 'S', 1, false},
      {"in an uninterruptible wait", "4242 (sh) D 77 4242", 'D', 77, false},
      {"stopped", "4242 (sh) T 77 4242", 'T', 77, false},
      {"an idle kernel thread", "2 (kthreadd) I 0 0 0", 'I', 0, false},
      {"ended, its exit not yet collected", "4242 (sh) Z 77 4242", 'Z', 77, true},
      // The parent has taken the exit and is releasing the id: the process
      // still answers kill, but it has ended.
      {"being collected by its parent", "4242 (sh) X 77 4242", 'X', 77, true},
      {"being collected, older kernels' letter", "4242 (sh) x 77 4242", 'x', 77, true},
      {"a name with spaces and parentheses", "4242 (a) Z (b) c) S 77 4242", 'S', 77, false},
      {"a name that looks like an ended state", "4242 (x) Z 9) R 77", 'R', 77, false},
      {"text cut after the state", "4242 (sh) Z", 'Z', -1, true},
      {"a parent that is not a number", "4242 (sh) S 7x7", 'S', -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const auto stat = parse_proc_stat(c.text);
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->state, c.state);
    EXPECT_EQ(stat->parent, c.parent);
    EXPECT_EQ(stat->ended(), c.ended);
  }
}

TEST(ProcStat, GroupSessionAndStartTimeAreReadWhereTheTextHoldsThem) {
  const struct {
    const char* description;
    std::string text;
    long group;
    long session;
    long long start_time;
  } cases[] = {
      {"a whole line", "4242 (a b) c) S 77 4240 4200 0 -1 4194560 1 0 0 0 3 4 0 0 20 0 1 0 987654 1 2 3\n", 4240, 4200,
       987654},
      {"the start time as the last field", "4242 (sh) S 77 4240 4200 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 55\n", 4240, 4200,
       55},
      {"cut after the session", "4242 (sh) S 77 4240 4200", 4240, 4200, -1},
      {"a group that is not a number", "4242 (sh) S 77 x 4200", -1, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const auto stat = parse_proc_stat(c.text);
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->group, c.group);
    EXPECT_EQ(stat->session, c.session);
    EXPECT_EQ(stat->start_time, c.start_time);
  }
}

TEST(ProcStat, TextWithoutAStateIsRefused) {
  for (const std::string text : {"", "4242", "4242 (sh)", "4242 (sh) ", "4242 (sh"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_proc_stat(text), std::nullopt);
  }
}

}  // namespace
