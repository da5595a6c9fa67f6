#include "controller/ticker.h"

#include <gtest/gtest.h>

namespace {

using ms = std::chrono::milliseconds;
using TP = std::chrono::time_point<std::chrono::steady_clock, ms>;

TEST(NextTick, KeepsTheScheduleAndDropsMissedTicks) {
  const TP origin{ms(1000)};
  const ms period(100);
  struct Case {
    int now;
    int next;
  } cases[] = {
      {1000, 1100},  // at the start: one full period
      {1099, 1100},
      {1100, 1200},  // a tick due right now is the one being handled: the next follows
      {1150, 1200},
      {1351, 1400},  // an overrun past two ticks: they are dropped, the grid stays
      {900, 1100},   // before the origin
  };
  for (const auto& c : cases) {
    EXPECT_EQ(controller::NextTick(origin, period, TP{ms(c.now)}), TP{ms(c.next)})
        << "now " << c.now;
  }
}

}  // namespace
