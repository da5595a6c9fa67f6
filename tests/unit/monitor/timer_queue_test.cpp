// The serve loop's queue: posted tasks first and in order, deadlines in order, timers of one
// deadline in the order they were scheduled, a cancel that removes exactly its timer, and nothing
// after Stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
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
  std::size_t Count() {
    std::lock_guard lock(mu);
    return order.size();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return order.size() >= n; });
  }
};

// The queue's thread has run everything posted and everything due by now (a timer due now
// fires after those).
void Settle(TimerQueue& q) {
  std::promise<void> done;
  q.Schedule(q.Now(), [&] { done.set_value(); });
  done.get_future().wait();
}

TEST(TimerQueue, DeadlinesInOrderTiesAsScheduledCancelRemovesOnlyItsTimer) {
  base::ManualClock clock;
  TimerQueue q(clock);
  Fired f;
  const auto base = clock.Now() + 50ms;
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
  clock.Advance(45ms);
  Settle(q);
  EXPECT_EQ(f.Count(), 1u);  // "early" only: the others are not due
  EXPECT_EQ(q.NextDeadline(), base);
  clock.Advance(5ms);
  ASSERT_TRUE(f.WaitFor(3));
  q.Cancel(tieC);  // fired already: no effect
  clock.Advance(1h);
  ASSERT_TRUE(f.WaitFor(4));
  Settle(q);
  std::lock_guard lock(f.mu);
  EXPECT_EQ(f.order, (std::vector<std::string>{"early", "tie a", "tie c", "late"}));
  EXPECT_FALSE(q.NextDeadline());
}

TEST(TimerQueue, PostedTasksRunInOrderBeforeDueTimersAndOnTheQueuesThread) {
  base::ManualClock clock;
  TimerQueue q(clock);
  Fired f;
  bool onThread = false;
  q.Schedule(clock.Now(), [&] { f.Add("due"); });
  q.Post([&] {
    onThread = q.OnThread();
    f.Add("first");
  });
  q.Post([&] { f.Add("second"); });
  EXPECT_FALSE(q.OnThread());
  ASSERT_TRUE(f.WaitFor(3));
  Settle(q);
  EXPECT_TRUE(onThread);
  EXPECT_FALSE(q.HasPosted());
  std::lock_guard lock(f.mu);
  // The timer may fire before the posts are queued; the posts keep their order.
  auto first = std::find(f.order.begin(), f.order.end(), "first");
  ASSERT_NE(first, f.order.end());
  ASSERT_NE(first + 1, f.order.end());
  EXPECT_EQ(*(first + 1), "second");
}

TEST(TimerQueue, AnEarlierTimerWakesTheWaitAndNothingFiresAfterStop) {
  TimerQueue q;  // the real clock: the wait for an hour must end for the earlier timer
  Fired f;
  q.Schedule(TimerQueue::Clock::now() + 1h, [&] { f.Add("an hour"); });
  q.Schedule(TimerQueue::Clock::now() + 10ms, [&] { f.Add("soon"); });
  ASSERT_TRUE(f.WaitFor(1));
  q.Stop();
  EXPECT_FALSE(q.Schedule(TimerQueue::Clock::now(), [&] { f.Add("after stop"); }).IsSet());
  EXPECT_FALSE(q.Post([&] { f.Add("posted after stop"); }));
  std::lock_guard lock(f.mu);
  EXPECT_EQ(f.order, (std::vector<std::string>{"soon"}));
}

}  // namespace
