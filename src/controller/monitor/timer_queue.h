#pragma once
// One thread that runs posted tasks and callbacks at their deadlines: the monitor's serve
// loop. Every run-loop tick and every pending cleanup of the monitor manager is one entry
// here, so the number of threads does not grow with the number of apps. Deadlines are read on
// an injectable clock, so tests drive them by hand.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/clock.h"

namespace controller {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // A scheduled timer: its deadline, and a number that orders timers of one deadline by when
  // they were scheduled and tells them apart. The default one names no timer.
  struct Id {
    Clock::time_point at;
    std::uint64_t seq = 0;
    bool IsSet() const { return seq != 0; }
    auto operator<=>(const Id&) const = default;
  };

  explicit TimerQueue(base::Clock& clock = base::RealClock());
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs `fn` on the queue's thread at `at` on the clock (at once when `at` has passed).
  // Callbacks run without the queue's lock held and must not block: they hand real work to
  // a worker. After Stop nothing is scheduled and the default Id is returned.
  Id Schedule(Clock::time_point at, std::function<void()> fn);
  // Runs `fn` on the queue's thread as soon as it can, after the tasks posted before it and
  // before any timer; false (and dropped) after Stop.
  bool Post(std::function<void()> fn);
  // Forgets a timer that has not fired yet; unknown or fired ids are ignored.
  void Cancel(Id id);
  // Ends the thread; timers still pending never fire. Idempotent.
  void Stop();

  // Whether the caller runs on the queue's thread.
  bool OnThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  base::Clock& Time() const { return clock_; }
  Clock::time_point Now() const { return clock_.Now(); }
  // The earliest timer's deadline (posted tasks not counted); none when no timer waits.
  std::optional<Clock::time_point> NextDeadline() const;
  // Whether a posted task waits to run (timers not counted).
  bool HasPosted() const;

 private:
  void run();

  base::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // In firing order; the key holds the deadline, so one node per timer (10,000 run loops
  // each have a tick pending). Posted tasks carry the earliest deadline there is.
  std::map<Id, std::function<void()>> timers_;
  std::uint64_t nextSeq_ = 1;
  std::size_t posted_ = 0;
  bool stopping_ = false;
  std::uint64_t watch_ = 0;
  std::thread thread_;  // last: starts after the fields above exist
};

}  // namespace controller
