#include "controller/monitor/timer_queue.h"

namespace controller {

TimerQueue::TimerQueue() : thread_([this] { run(); }) {}

TimerQueue::~TimerQueue() {
  Stop();
}

TimerQueue::Id TimerQueue::Schedule(Clock::time_point at, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopping_) return 0;
  Id id = nextId_++;
  bool earliest = order_.empty() || at < order_.begin()->first;
  order_.emplace(at, id);
  timers_.emplace(id, std::make_pair(at, std::move(fn)));
  if (earliest) cv_.notify_one();
  return id;
}

void TimerQueue::Cancel(Id id) {
  std::function<void()> dropped;  // destroyed outside the lock: it may own anything
  std::lock_guard lock(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  order_.erase({it->second.first, id});
  dropped = std::move(it->second.second);
  timers_.erase(it);
}

void TimerQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  std::map<Id, std::pair<Clock::time_point, std::function<void()>>> rest;
  {
    std::lock_guard lock(mu_);
    order_.clear();
    rest.swap(timers_);
  }
}

void TimerQueue::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (order_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto [at, id] = *order_.begin();
    if (Clock::now() < at) {
      cv_.wait_until(lock, at);
      continue;
    }
    order_.erase(order_.begin());
    auto node = timers_.extract(id);
    lock.unlock();
    node.mapped().second();
    node = {};  // release what the callback captured before taking the lock again
    lock.lock();
  }
}

}  // namespace controller
