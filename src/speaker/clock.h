#pragma once
// Time as a session sees it: the wall clock for the peer record, and named one-shot timers on
// the serve loop. AsioClock is the real one; tests advance a fake by hand.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace speaker {

class Timer {
 public:
  virtual ~Timer() = default;
  // Arms the timer to run `fire` on the serve loop after `after`, replacing an earlier arming.
  // As with any loop timer, an expiry that was already due when the timer was re-armed,
  // stopped or destroyed may still be delivered: owners tell stale expiries apart themselves.
  virtual void Start(std::chrono::milliseconds after, std::function<void()> fire) = 0;
  virtual void Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the epoch.
  virtual std::int64_t WallSeconds() const = 0;
  // A timer; the name says which one it is (to a test, or in a trace).
  virtual std::unique_ptr<Timer> MakeTimer(std::string_view name) = 0;
};

}  // namespace speaker
