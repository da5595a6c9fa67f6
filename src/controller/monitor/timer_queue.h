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
#include <thread>
#include <utility>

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

  TimerQueue();
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs `fn` on the timer thread at `at` (at once when `at` has passed). Callbacks run
  // without the queue's lock held and must not block: they hand real work to a worker.
  // After Stop nothing is scheduled and the default Id is returned.
  Id Schedule(Clock::time_point at, std::function<void()> fn);
  // Forgets a timer that has not fired yet; unknown or fired ids are ignored.
  void Cancel(Id id);
  // Ends the thread; timers still pending never fire. Idempotent.
  void Stop();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  // In firing order; the key holds the deadline, so one node per timer (10,000 run loops
  // each have a tick pending).
  std::map<Id, std::function<void()>> timers_;
  std::uint64_t nextSeq_ = 1;
  bool stopping_ = false;
  std::thread thread_;  // last: starts after the fields above exist
};

}  // namespace controller
