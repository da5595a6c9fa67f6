#include "controller/probes/port_probe_pool.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "controller/probes/probes.h"

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer keeps one descriptor table per process; the pool's threads each have
// a table of their own, so the same number on two of them names two different sockets.
extern "C" const char* __tsan_default_suppressions() {
  return "race:controller::takePort\n";
}
#endif

namespace controller {

PortProbePool::PortProbePool(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  running_ = threads;
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
  completer_ = std::thread([this] { Complete(); });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return started_ == threads_.size(); });
}

PortProbePool::~PortProbePool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  completer_.join();
}

void PortProbePool::Probe(std::string protocol, std::string port, ProbeDone done) {
  auto key = portProbeKey(protocol, port);
  {
    std::lock_guard lock(mu_);
    Job job{key, std::move(protocol), std::move(port), std::move(done)};
    if (cancelled_) {
      finished_.push_back(Finished{std::move(job), std::nullopt, true});
      finishedCv_.notify_one();
      return;
    }
    jobs_.push_back(std::move(job));
  }
  // One thread is enough: a job whose port is being probed waits for the thread probing it,
  // which looks at the queue again before it sleeps.
  cv_.notify_one();
}

void PortProbePool::CancelAll() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  for (auto& job : jobs_) finished_.push_back(Finished{std::move(job), std::nullopt, true});
  jobs_.clear();
  finishedCv_.notify_one();
}

void PortProbePool::Run() {
  // A table of its own, emptied of the copies of the process's descriptors it starts with,
  // which would otherwise keep their files open after the process closes them. Nothing on
  // this thread logs, calls back or writes to a descriptor it did not open.
  bool own = ::unshare(CLONE_FILES) == 0 && ::syscall(SYS_close_range, 0, ~0U, 0) == 0;
  std::unique_lock lock(mu_);
  isolated_ = isolated_ && own;
  ++started_;
  cv_.notify_all();
  for (;;) {
    std::deque<Job>::iterator job;
    auto ready = [&] {
      job = std::ranges::find_if(jobs_,
                                 [&](const Job& j) { return !j.key || !busy_.contains(*j.key); });
      return job != jobs_.end();
    };
    cv_.wait(lock, [&] { return ready() || (stop_ && jobs_.empty()); });
    if (job == jobs_.end()) break;
    Finished f{std::move(*job), std::nullopt};
    jobs_.erase(job);
    if (f.job.key) busy_.insert(*f.job.key);
    lock.unlock();
    if (f.job.key) f.free = takePort(f.job.key->first, f.job.key->second);
    lock.lock();
    if (f.job.key) busy_.erase(*f.job.key);
    finished_.push_back(std::move(f));
    finishedCv_.notify_one();
  }
  --running_;
  finishedCv_.notify_one();
}

void PortProbePool::Complete() {
  std::unique_lock lock(mu_);
  for (;;) {
    finishedCv_.wait(lock, [&] { return !finished_.empty() || running_ == 0; });
    if (finished_.empty()) return;
    Finished f = std::move(finished_.front());
    finished_.pop_front();
    lock.unlock();
    f.job.done(f.stopped ? CheckResult::Fail(kProbeStopped)
                         : portResult(f.job.protocol, f.job.port, f.free));
    lock.lock();
  }
}

}  // namespace controller
