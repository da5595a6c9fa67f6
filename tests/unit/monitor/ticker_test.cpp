#include "controller/monitor/schedule.h"

#include <fmt/format.h>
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

// Ticks go to slots of a thousandth of the period, at most 1 ms, never earlier than due.
TEST(TickSlot, RoundsUpToTheSlot) {
  using ns = std::chrono::nanoseconds;
  using NTP = std::chrono::time_point<std::chrono::steady_clock, ns>;
  struct Case {
    std::int64_t at;
    ns period;
    std::int64_t slotted;
  } cases[] = {
      {1'000'000, ns(1'000'000'000), 1'000'000},    // on a slot: unchanged
      {1'000'001, ns(1'000'000'000), 2'000'000},    // 1 s: 1 ms slots
      {1'999'999, ns(10'000'000'000), 2'000'000},   // 10 s: still 1 ms
      {1'000'001, ns(5'000'000), 1'005'000},        // 5 ms: 5 us slots
      {1'000'001, ns(500'000), 1'000'001},          // below 1 ms: slots under 1 us, none
      {-1'500'000, ns(1'000'000'000), -1'000'000},  // before the epoch: up as well
  };
  for (const auto& c : cases)
    EXPECT_EQ(controller::TickSlot(NTP{ns(c.at)}, c.period), NTP{ns(c.slotted)}) << c.at;
  EXPECT_EQ(controller::TickSlot(NTP::max(), ns(1'000'000'000)), NTP::max());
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

namespace {

// The phase is a function of the name alone, spreads names over the whole period, and the
// wait reaches the same wall-clock slot from any instant.
TEST(SchedulePhase, DeterministicSpreadAndHeldToTheWallClock) {
  using std::chrono::nanoseconds;
  const nanoseconds period = std::chrono::seconds(10);
  EXPECT_EQ(controller::SchedulePhase("web", period), controller::SchedulePhase("web", period));
  EXPECT_NE(controller::SchedulePhase("web", period), controller::SchedulePhase("api", period));
  int buckets[10] = {};
  for (int i = 0; i < 10000; ++i) {
    auto p = controller::SchedulePhase(fmt::format("app{}", i), period);
    ASSERT_GE(p, nanoseconds::zero());
    ASSERT_LT(p, period);
    ++buckets[p / std::chrono::seconds(1)];
  }
  for (int b : buckets) EXPECT_GT(b, 700);  // about 1,000 each
  const auto phase = controller::SchedulePhase("web", period);
  for (auto at : {std::int64_t(0), std::int64_t(1'234'567'891), std::int64_t(99'999'999'999)}) {
    std::chrono::system_clock::time_point now{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(at))};
    auto wait = controller::UntilPhase("web", period, now);
    EXPECT_GE(wait, nanoseconds::zero());
    EXPECT_LT(wait, period);
    auto slot = (nanoseconds(at) + wait) % period;
    EXPECT_EQ(slot, phase) << at;
  }
}

}  // namespace
