#include "webshell/line_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace webshell {
namespace {

using std::chrono::seconds;
using Clock = LineLimiter::Clock;

TEST(LineLimiter, WritesTheFirstLinesOfEachSourceAndCountsTheRestUntilItsIntervalEnds) {
  LineLimiter limiter(2, seconds(10));
  const Clock::time_point start{};
  struct Step {
    const char* source;
    int at;  // seconds from the start
    bool write;
    int summary_due = -1;  // seconds from the start, for the first line held in an interval
  };
  const Step steps[] = {
      {"console", 0, true},
      {"console", 1, true},
      {"console", 2, false, 10},  // the first held: its count is due when the interval ends
      {"console", 3, false},
      {"settings", 4, true},  // another window's lines are its own
      {"console", 9, false},
      // The interval began with the first line: at ten seconds a new one begins.
      {"console", 10, true},
      {"console", 11, true},
      {"console", 12, false},  // counted with the lines not yet said, due already
      {"settings", 30, true},
  };
  for (const auto& step : steps) {
    auto turn = limiter.admit(step.source, start + seconds(step.at));
    EXPECT_EQ(turn.write, step.write) << step.source << " at " << step.at;
    EXPECT_EQ(turn.summary_due.has_value(), step.summary_due >= 0)
        << step.source << " at " << step.at;
    if (turn.summary_due && step.summary_due >= 0) {
      EXPECT_EQ(*turn.summary_due, start + seconds(step.summary_due));
    }
  }
  EXPECT_EQ(limiter.take_held("console"), 4U);
  EXPECT_EQ(limiter.take_held("console"), 0U);
  EXPECT_EQ(limiter.take_held("settings"), 0U);
  EXPECT_EQ(limiter.take_held("never seen"), 0U);

  // Held lines are due again once taken.
  EXPECT_FALSE(limiter.admit("console", start + seconds(13)).write);
  auto again = limiter.admit("settings", start + seconds(31));
  EXPECT_TRUE(again.write);
  std::vector<std::pair<std::string, std::size_t>> expected{{"console", 1}};
  EXPECT_EQ(limiter.take_all_held(), expected);
  EXPECT_TRUE(limiter.take_all_held().empty());
}

}  // namespace
}  // namespace webshell
