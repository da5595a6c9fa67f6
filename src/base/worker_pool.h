#pragma once
// A fixed number of threads that run posted tasks in the order posted; with one thread the
// tasks run one after another.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

class WorkerPool {
 public:
  // What Stop does with the tasks still queued: drop them, or run them before the threads end.
  enum class AtStop { Drop, Run };
  explicit WorkerPool(int threads, AtStop atStop = AtStop::Drop);
  ~WorkerPool();  // Stop
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; false (and dropped) after Stop.
  bool Post(std::function<void()> task);
  // Lets the running tasks finish, drops or runs the queued ones (AtStop) and ends the
  // threads. Idempotent.
  void Stop();
  // Tasks queued or running.
  std::size_t Pending() const;

 private:
  void run();

  const AtStop atStop_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // last
};

// One thread: tasks never overlap.
class SerialWorker final : public WorkerPool {
 public:
  explicit SerialWorker(AtStop atStop = AtStop::Drop) : WorkerPool(1, atStop) {}
};

}  // namespace base
