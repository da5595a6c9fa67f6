// The manual clock: time moves only when told, and a wait on it ends when it moves past the
// deadline, never before.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"

namespace {

using namespace std::chrono_literals;

TEST(ManualClock, MovesOnlyForwardAndOnlyWhenTold) {
  base::ManualClock clock;
  const auto start = clock.Now();
  EXPECT_EQ(clock.Now(), start);
  clock.Advance(5s);
  EXPECT_EQ(clock.Now(), start + 5s);
  clock.Set(start);  // back in time: ignored
  EXPECT_EQ(clock.Now(), start + 5s);
  clock.Set(start + 1h);
  EXPECT_EQ(clock.Now(), start + 1h);
  clock.Advance(-1s);
  EXPECT_EQ(clock.Now(), start + 1h);
  // Far from the epoch: a period subtracted from Now() stays in range.
  EXPECT_GT(clock.Now().time_since_epoch(), std::chrono::hours(24 * 300));
}

TEST(ManualClock, AWaitEndsWhenTheTimeReachesItsDeadline) {
  base::ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  const auto deadline = clock.Now() + 10s;
  std::atomic<bool> woke{false};
  auto key = clock.Watch([&] {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  });
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    for (int i = 0; i < 100000 && clock.Now() < deadline; ++i) clock.WaitUntil(lock, cv, deadline);
    woke = clock.Now() >= deadline;
  });
  clock.Advance(4s);  // not yet: the waiter looks and waits again
  clock.Advance(6s);
  waiter.join();
  EXPECT_TRUE(woke);
  clock.Unwatch(key);
  clock.Advance(1s);  // no watcher left to call
}

TEST(SteadyClock, IsTheSteadyClock) {
  auto before = std::chrono::steady_clock::now();
  auto now = base::RealClock().Now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::chrono::steady_clock::now());
}

}  // namespace
