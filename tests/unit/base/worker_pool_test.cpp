// The worker pool: tasks run on its threads, a serial worker runs them in order, and Stop
// drops or runs the queued ones as asked.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/worker_pool.h"

namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, SerialWorkerRunsTasksInOrder) {
  std::vector<int> order;
  std::promise<void> done;
  {
    base::SerialWorker w;
    for (int i = 0; i < 100; ++i) w.Post([&order, i] { order.push_back(i); });
    w.Post([&] { done.set_value(); });
    done.get_future().wait();
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[std::size_t(i)], i);
}

TEST(WorkerPool, TasksOverlapUpToTheThreadCount) {
  base::WorkerPool pool(4);
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  for (int i = 0; i < 4; ++i)
    pool.Post([&] {
      std::unique_lock lock(mu);
      ++inside;
      cv.notify_all();
      cv.wait_for(lock, 30s, [&] { return release; });
    });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return inside == 4; }));  // all four at once
    EXPECT_EQ(pool.Pending(), 4u);
    release = true;
  }
  cv.notify_all();
}

TEST(WorkerPool, StopDropsOrRunsTheQueuedTasks) {
  for (auto mode : {base::WorkerPool::AtStop::Drop, base::WorkerPool::AtStop::Run}) {
    SCOPED_TRACE(mode == base::WorkerPool::AtStop::Drop ? "drop" : "run");
    std::atomic<int> ran{0};
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    base::WorkerPool pool(1, mode);
    pool.Post([&] {
      entered.set_value();
      released.wait();
      ++ran;
    });
    entered.get_future().wait();
    for (int i = 0; i < 5; ++i) pool.Post([&] { ++ran; });
    std::thread stopper([&] { pool.Stop(); });
    // Released once Stop has begun (posts are refused from then on), so the queued tasks
    // meet the stop and not an idle worker.
    for (int i = 0; i < 30000 && pool.Post([] {}); ++i) std::this_thread::sleep_for(1ms);
    release.set_value();
    stopper.join();
    EXPECT_EQ(ran, mode == base::WorkerPool::AtStop::Drop ? 1 : 6);
    EXPECT_FALSE(pool.Post([&] { ++ran; }));
    EXPECT_EQ(pool.Pending(), 0u);
  }
}

}  // namespace
