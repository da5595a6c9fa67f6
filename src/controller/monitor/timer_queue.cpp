/*
 * Runs callbacks on one thread, in the order of a map keyed by deadline and sequence number.
 * Schedule and Post insert under mu_ and wake the thread, which takes out the first entry, calls
 * it unlocked and looks again. Posted tasks share the smallest deadline there is, so they sort
 * ahead of the timers.
 */
#include "controller/monitor/timer_queue.h"

namespace controller {

TimerQueue::TimerQueue(base::Clock& clock)
    : clock_(clock),
      watch_(clock_.Watch([this] {
        { std::lock_guard lock(mu_); }
        // The loop holds mu_ from reading the clock until it waits. Taking the lock first means a
        // clock change cannot fall between the two and go unnoticed.
        cv_.notify_all();
      })),
      thread_([this] { run(); }) {}

TimerQueue::~TimerQueue() {
  Stop();
  clock_.Unwatch(watch_);
}

TimerQueue::Id TimerQueue::Schedule(Clock::time_point at, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopping_) return {};
  // The earliest instant is the posted tasks' own.
  if (at == Clock::time_point::min()) at = Clock::time_point::min() + Clock::duration(1);
  Id id{at, nextSeq_++};
  bool earliest = timers_.empty() || id < timers_.begin()->first;
  timers_.emplace(id, std::move(fn));
  // Only a new first entry shortens the thread's sleep; a later one is found when the loop next
  // looks.
  if (earliest) cv_.notify_one();
  return id;
}

bool TimerQueue::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  timers_.emplace(Id{Clock::time_point::min(), nextSeq_++}, std::move(fn));
  ++posted_;
  cv_.notify_one();
  return true;
}

void TimerQueue::Cancel(Id id) {
  std::function<void()> dropped;  // destroyed outside the lock: it may own anything
  std::lock_guard lock(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  dropped = std::move(it->second);
  timers_.erase(it);
}

std::optional<TimerQueue::Clock::time_point> TimerQueue::NextDeadline() const {
  std::lock_guard lock(mu_);
  // The largest sequence number at the posted tasks' deadline sorts after them, so the search
  // lands on the first real timer.
  auto it = timers_.upper_bound(Id{Clock::time_point::min(), ~std::uint64_t(0)});
  if (it == timers_.end()) return std::nullopt;
  return it->first.at;
}

bool TimerQueue::HasPosted() const {
  std::lock_guard lock(mu_);
  return posted_ > 0;
}

void TimerQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // A callback may call Stop, and a thread cannot join itself; the loop then ends once that
  // callback returns.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  std::map<Id, std::function<void()>> rest;
  {
    std::lock_guard lock(mu_);
    rest.swap(timers_);
    posted_ = 0;
  }
}

void TimerQueue::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (timers_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const Clock::time_point at = timers_.begin()->first.at;
    if (at != Clock::time_point::min() && clock_.Now() < at) {
      // Whatever ends the wait, the loop starts over, since an earlier entry may have come in or
      // this one been cancelled.
      clock_.WaitUntil(lock, cv_, at);
      continue;
    }
    auto node = timers_.extract(timers_.begin());
    lock.unlock();
    node.mapped()();
    node = {};  // release what the callback captured before taking the lock again
    lock.lock();
    // Counted down after the task ran, so "nothing posted" means the loop has turned.
    if (at == Clock::time_point::min()) --posted_;
  }
}

}  // namespace controller
