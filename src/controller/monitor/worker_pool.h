#pragma once
// A fixed number of threads that run posted tasks in the order posted; with one thread the
// tasks run one after another.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace controller {

class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; dropped after Stop.
  void Post(std::function<void()> task);
  // Lets the running tasks finish, drops the queued ones and ends the threads. Idempotent.
  void Stop();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // last
};

// One thread: tasks never overlap.
class SerialWorker final : public WorkerPool {
 public:
  SerialWorker() : WorkerPool(1) {}
};

}  // namespace controller
