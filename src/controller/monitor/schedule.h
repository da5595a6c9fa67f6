#pragma once
// The schedule of a ticker: ticks at origin + k * period for k = 1, 2, ... A tick that could
// not be delivered in time is dropped, so the schedule never shifts.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>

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

// `at` rounded up to the next whole slot of min(1 ms, period / 1000) since the clock's epoch
// (unchanged at the clock's end, or for a period below a microsecond).
template <class TimePoint, class Duration>
TimePoint TickSlot(TimePoint at, Duration period) {
  using D = typename TimePoint::duration;
  const D slot = std::min<D>(std::chrono::duration_cast<D>(std::chrono::milliseconds(1)),
                             std::chrono::duration_cast<D>(period) / 1000);
  if (slot < std::chrono::duration_cast<D>(std::chrono::microseconds(1))) return at;
  const D since = at.time_since_epoch();
  const D over = since % slot;
  if (over == D::zero()) return at;
  const D up = (over > D::zero() ? slot : D::zero()) - over;
  return AddSaturated(at, up);
}

// The phase of an app's schedule: a point in [0, period) picked by a hash of its name (FNV-1a,
// the same in every build), so apps registered together are spread over the period.
inline std::chrono::nanoseconds SchedulePhase(std::string_view name,
                                              std::chrono::nanoseconds period) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  if (period <= std::chrono::nanoseconds::zero()) return {};
  return std::chrono::nanoseconds(std::int64_t(h % std::uint64_t(period.count())));
}

// How long from `now` until the wall clock next reaches the app's phase of the period: the
// phase is held to the wall clock, so an agent that restarts keeps every app's slot.
inline std::chrono::nanoseconds UntilPhase(std::string_view name, std::chrono::nanoseconds period,
                                           std::chrono::system_clock::time_point now) {
  if (period <= std::chrono::nanoseconds::zero()) return {};
  auto into = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()) % period;
  auto wait = SchedulePhase(name, period) - into;
  return wait < std::chrono::nanoseconds::zero() ? wait + period : wait;
}

}  // namespace controller
