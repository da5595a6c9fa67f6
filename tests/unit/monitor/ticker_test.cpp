#include "controller/monitor/schedule.h"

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

// Periods and cleanup times near the largest duration stay in the far future instead of
// wrapping into the past, where every tick would be due at once.
TEST(NextTick, HugePeriodsSaturateInsteadOfWrapping) {
  using ns = std::chrono::nanoseconds;
  using NTP = std::chrono::time_point<std::chrono::steady_clock, ns>;
  const NTP origin{ns(5'000'000'000'000)};  // well after the clock's epoch, as at run time
  struct Case {
    ns period;
    NTP next;
  } cases[] = {
      {ns::max(), NTP::max()},
      {ns::max() - ns(1'000'000'000'000), NTP::max()},
      {ns(1'000'000'000), origin + ns(1'000'000'000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(controller::NextTick(origin, c.period, origin), c.next) << c.period.count();
    EXPECT_EQ(controller::AddSaturated(origin, c.period), c.next) << c.period.count();
  }
  EXPECT_EQ(controller::AddSaturated(NTP{ns(-5)}, ns::min()), NTP::min());
  EXPECT_EQ(controller::AddSaturated(origin, ns(-1)), origin - ns(1));
}

}  // namespace
