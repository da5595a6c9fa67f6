#pragma once
// A one-shot signal between threads: starts not given; Give() wakes every waiter; it stays
// given, and giving it again has no effect.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace base {

class StopSignal {
 public:
  void Give() {
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard lock(mu_);
      if (given_) return;
      given_ = true;
      hooks.swap(hooks_);
    }
    cv_.notify_all();
    for (auto& h : hooks) h();
  }
  bool Given() const {
    std::lock_guard lock(mu_);
    return given_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return given_; });
  }
  // Waits at most `d`; true when the signal was given.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return given_; });
  }
  template <class Clock, class Dur>
  bool WaitUntil(std::chrono::time_point<Clock, Dur> t) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, t, [&] { return given_; });
  }
  // Runs `hook` once when the signal is given (at once if it already is). Hooks run on the
  // giving thread and must not block.
  void OnGive(std::function<void()> hook) {
    {
      std::lock_guard lock(mu_);
      if (!given_) {
        hooks_.push_back(std::move(hook));
        return;
      }
    }
    hook();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool given_ = false;
  std::vector<std::function<void()>> hooks_;
};

// A StopSignal for what only needs to know and to hear once, with nothing waiting for it (so
// no condition variable), held by value rather than shared: the monitor's registry entries,
// 10,000 of them, each hold one.
class EndSignal {
 public:
  void Give() {
    std::function<void()> hooks;
    {
      std::lock_guard lock(mu_);
      if (given_) return;
      given_ = true;
      hooks.swap(hooks_);
    }
    if (hooks) hooks();
  }
  bool Given() const {
    std::lock_guard lock(mu_);
    return given_;
  }
  // As StopSignal::OnGive: runs `hook` once when the signal is given (at once if it already
  // is), on the giving thread, after the hooks added before it; it must not block.
  void OnGive(std::function<void()> hook) {
    {
      std::lock_guard lock(mu_);
      if (!given_) {
        if (!hooks_) {
          hooks_ = std::move(hook);
        } else {
          hooks_ = [first = std::move(hooks_), next = std::move(hook)] {
            first();
            next();
          };
        }
        return;
      }
    }
    hook();
  }

 private:
  mutable std::mutex mu_;
  bool given_ = false;
  std::function<void()> hooks_;  // one function: an entry's run loop is usually the only one
};

using StopSignalPtr = std::shared_ptr<StopSignal>;
inline StopSignalPtr NewStopSignal() {
  return std::make_shared<StopSignal>();
}

}  // namespace base
