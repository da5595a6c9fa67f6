#pragma once
// The schedule of a ticker: ticks at origin + k * period for k = 1, 2, ... A tick that could
// not be delivered in time is dropped, so the schedule never shifts.
#include <chrono>

namespace controller {

// The first tick of the schedule strictly after `now`. `period` must be positive.
template <class TimePoint, class Duration>
TimePoint NextTick(TimePoint origin, Duration period, TimePoint now) {
  if (now < origin) return origin + period;
  auto passed = (now - origin) / period;  // whole periods since the origin
  return origin + (passed + 1) * period;
}

}  // namespace controller
