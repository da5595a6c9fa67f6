#pragma once
// One thread that runs callbacks at their deadlines. Every run-loop tick and every pending
// cleanup of the monitor manager is one entry here, so the number of threads does not grow
// with the number of apps.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace controller {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  TimerQueue();
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs `fn` on the timer thread at `at` (at once when `at` has passed). Callbacks run
  // without the queue's lock held and must not block: they hand real work to a worker.
  // After Stop nothing is scheduled and 0 is returned.
  Id Schedule(Clock::time_point at, std::function<void()> fn);
  // Forgets a timer that has not fired yet; unknown or fired ids are ignored.
  void Cancel(Id id);
  // Ends the thread; timers still pending never fire. Idempotent.
  void Stop();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::pair<Clock::time_point, Id>> order_;
  std::map<Id, std::pair<Clock::time_point, std::function<void()>>> timers_;
  Id nextId_ = 1;
  bool stopping_ = false;
  std::thread thread_;  // last: starts after the fields above exist
};

}  // namespace controller
