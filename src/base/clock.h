#pragma once
// Steady time behind an interface, so that what runs on timers can be driven by hand in tests.
// SteadyClock is the real one; ManualClock stands still until Advance or Set moves it, and
// wakes every wait on it when it does.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace base {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;
  // Waits on `cv` (its mutex held through `lock`) until notified or until Now() reaches `at`.
  // May return early, as any condition wait: callers check their condition again.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint at) = 0;
  // Registers `wake`, called whenever the time moves other than by passing (a manual clock):
  // a thread waiting in WaitUntil must then look at Now() again. Returns a key for Unwatch.
  virtual std::uint64_t Watch(std::function<void()> wake) = 0;
  // After Unwatch returns, `wake` of that key is not running and is never called again.
  virtual void Unwatch(std::uint64_t key) = 0;
};

// std::chrono::steady_clock.
class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint at) override {
    cv.wait_until(lock, at);
  }
  std::uint64_t Watch(std::function<void()>) override { return 0; }
  void Unwatch(std::uint64_t) override {}
};

// The process's one real clock.
Clock& RealClock();

// Time that moves only when told: Advance and Set wake every waiter, which then finds its
// deadlines due. It starts at an arbitrary instant far from the steady clock's epoch, so code
// that subtracts periods from Now() stays in range.
class ManualClock final : public Clock {
 public:
  ManualClock();
  TimePoint Now() const override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint at) override;
  std::uint64_t Watch(std::function<void()> wake) override;
  void Unwatch(std::uint64_t key) override;

  void Advance(Duration d);
  // Moves the time to `at`; a time before Now() leaves it as it is (steady time never goes back).
  void Set(TimePoint at);

 private:
  void wakeAll();

  std::atomic<Duration::rep> now_;
  std::mutex mu_;  // held while the watchers run, so Unwatch waits for a running one
  std::map<std::uint64_t, std::function<void()>> watchers_;
  std::uint64_t nextKey_ = 1;
};

}  // namespace base
