/*
 * Runs posted tasks on threads that share one queue under one mutex: Post wakes one thread, Stop
 * wakes them all and joins them.
 */
#include "base/worker_pool.h"

namespace base {

WorkerPool::WorkerPool(int threads, AtStop atStop) : atStop_(atStop) {
  threads_.reserve(std::size_t(threads));
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  Stop();
}

bool WorkerPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

std::size_t WorkerPool::Pending() const {
  std::lock_guard lock(mu_);
  return tasks_.size() + running_;
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  const auto self = std::this_thread::get_id();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != self) t.join();
  }
  // Declared before the lock, so the dropped tasks are destroyed after it is released and their
  // destructors may call back into the pool.
  std::deque<std::function<void()>> rest;
  std::lock_guard lock(mu_);
  rest.swap(tasks_);
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    // Drop leaves at once; Run leaves only when the queue is empty.
    if (stopping_ && (atStop_ == AtStop::Drop || tasks_.empty())) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lock.unlock();
    task();
    // Frees the captures unlocked, while the task still counts as running.
    task = nullptr;
    lock.lock();
    --running_;
  }
}

}  // namespace base
