/*
 * Fires callbacks at their deadlines from one thread. Schedule and Cancel edit an ordered map
 * under the mutex, and run sleeps until its first key is due, then calls that entry unlocked.
 */
#include "controller/monitor/timer_queue.h"

namespace controller {

TimerQueue::TimerQueue() : thread_([this] { run(); }) {}

TimerQueue::~TimerQueue() {
  Stop();
}

TimerQueue::Id TimerQueue::Schedule(Clock::time_point at, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopping_) return {};
  Id id{at, nextSeq_++};
  // Other timers need no wake-up, since the thread already wakes sooner: with one due at 10,
  // adding 12 stays silent while adding 5 notifies.
  bool earliest = timers_.empty() || id < timers_.begin()->first;
  timers_.emplace(id, std::move(fn));
  if (earliest) cv_.notify_one();
  return id;
}

void TimerQueue::Cancel(Id id) {
  std::function<void()> dropped;  // destroyed outside the lock: it may own anything
  std::lock_guard lock(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  dropped = std::move(it->second);
  timers_.erase(it);
}

void TimerQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  std::map<Id, std::function<void()>> rest;
  {
    std::lock_guard lock(mu_);
    rest.swap(timers_);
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
    if (Clock::now() < at) {
      cv_.wait_until(lock, at);
      continue;
    }
    // Once extracted, the timer is out of Cancel's reach, even while its callback is still
    // running.
    auto node = timers_.extract(timers_.begin());
    lock.unlock();
    node.mapped()();
    node = {};  // release what the callback captured before taking the lock again
    lock.lock();
  }
}

}  // namespace controller
