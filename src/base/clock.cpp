#include "base/clock.h"

namespace base {

Clock& RealClock() {
  static SteadyClock clock;
  return clock;
}

ManualClock::ManualClock()
    : now_(std::chrono::duration_cast<Duration>(std::chrono::hours(24 * 365)).count()) {}

Clock::TimePoint ManualClock::Now() const {
  return TimePoint(Duration(now_.load()));
}

void ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            TimePoint at) {
  // The time moves only through Advance/Set, which wake this wait through its watcher; the
  // watcher takes the waiter's mutex, so a move between the caller's check and this wait is
  // not missed.
  if (Now() >= at) return;
  cv.wait(lock);
}

std::uint64_t ManualClock::Watch(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  auto key = nextKey_++;
  watchers_.emplace(key, std::move(wake));
  return key;
}

void ManualClock::Unwatch(std::uint64_t key) {
  std::lock_guard lock(mu_);
  watchers_.erase(key);
}

void ManualClock::Advance(Duration d) {
  if (d > Duration::zero()) now_.fetch_add(d.count());
  wakeAll();
}

void ManualClock::Set(TimePoint at) {
  auto want = at.time_since_epoch().count();
  auto cur = now_.load();
  while (want > cur && !now_.compare_exchange_weak(cur, want)) {
  }
  wakeAll();
}

void ManualClock::wakeAll() {
  std::lock_guard lock(mu_);
  for (auto& [key, wake] : watchers_) wake();
}

}  // namespace base
