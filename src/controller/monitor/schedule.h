#pragma once
// The schedule of a ticker: ticks at origin + k * period for k = 1, 2, ... A tick that could
// not be delivered in time is dropped, so the schedule never shifts.
#include <chrono>

namespace controller {

// `at` + `d`, held at the clock's first or last instant instead of wrapping past it: a period
// of centuries means "not while this process runs", never "at once, over and over".
template <class TimePoint, class Duration>
TimePoint AddSaturated(TimePoint at, Duration d) {
  using D = typename TimePoint::duration;
  const D step = std::chrono::duration_cast<D>(d);
  const D since = at.time_since_epoch();
  if (step > D::zero() && since > D::max() - step) return TimePoint::max();
  if (step < D::zero() && since < D::min() - step) return TimePoint::min();
  return at + step;
}

// The first tick of the schedule strictly after `now`. `period` must be positive.
template <class TimePoint, class Duration>
TimePoint NextTick(TimePoint origin, Duration period, TimePoint now) {
  if (now < origin) return AddSaturated(origin, period);
  auto passed = (now - origin) / period;                  // whole periods since the origin
  return AddSaturated(origin + passed * period, period);  // the first part is at most `now`
}

}  // namespace controller
