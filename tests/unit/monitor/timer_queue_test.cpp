// The timer thread: deadlines in order, timers of one deadline in the order they were
// scheduled, a cancel that removes exactly its timer, and nothing after Stop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller/monitor/timer_queue.h"

namespace {

using namespace std::chrono_literals;
using controller::TimerQueue;

struct Fired {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> order;
  void Add(std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
    cv.notify_all();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return order.size() >= n; });
  }
};

TEST(TimerQueue, DeadlinesInOrderTiesAsScheduledCancelRemovesOnlyItsTimer) {
  TimerQueue q;
  Fired f;
  const auto base = TimerQueue::Clock::now() + 50ms;
  q.Schedule(base + 20ms, [&] { f.Add("late"); });
  auto tieA = q.Schedule(base, [&] { f.Add("tie a"); });
  auto tieB = q.Schedule(base, [&] { f.Add("tie b"); });
  auto tieC = q.Schedule(base, [&] { f.Add("tie c"); });
  q.Schedule(base - 10ms, [&] { f.Add("early"); });
  EXPECT_TRUE(tieA.IsSet());
  EXPECT_NE(tieA, tieB);
  q.Cancel(tieB);
  q.Cancel(tieB);              // twice: no effect
  q.Cancel(TimerQueue::Id{});  // none: no effect
  ASSERT_TRUE(f.WaitFor(4));
  q.Cancel(tieC);  // fired already: no effect
  std::this_thread::sleep_for(30ms);
  std::lock_guard lock(f.mu);
  EXPECT_EQ(f.order, (std::vector<std::string>{"early", "tie a", "tie c", "late"}));
}

TEST(TimerQueue, AnEarlierTimerWakesTheWaitAndNothingFiresAfterStop) {
  TimerQueue q;
  Fired f;
  q.Schedule(TimerQueue::Clock::now() + 1h, [&] { f.Add("an hour"); });
  q.Schedule(TimerQueue::Clock::now() + 10ms, [&] { f.Add("soon"); });
  ASSERT_TRUE(f.WaitFor(1));
  q.Stop();
  EXPECT_FALSE(q.Schedule(TimerQueue::Clock::now(), [&] { f.Add("after stop"); }).IsSet());
  std::this_thread::sleep_for(30ms);
  std::lock_guard lock(f.mu);
  EXPECT_EQ(f.order, (std::vector<std::string>{"soon"}));
}

}  // namespace
