// Lateness of exec checks beside hung ones: `apps` commands checked every second on a fixed
// schedule, beside `hung` commands that sleep until they are killed at their limit and are
// started again (one check per app at a time, as a run loop does). Each checked command
// records the moment it began (bash's $EPOCHREALTIME); its lateness is that moment minus its
// scheduled time, so it holds the whole path: queueing, the spawn and bash's start.
//
//   bench_exec_lateness MODE HUNG [SECONDS] [HUNG_LIMIT_MS]
//   MODE: loop (the ExecProber's event loop) or pool8 (eight workers each blocked in the
//   synchronous execMonitor, as the check pool ran them before); apart: the hung commands on
//   an ExecProber of their own, so only the host's load is shared (the floor under load)
//
// Prints the count, median, p99 and maximum, and the median of each 10 s window (drift).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/subprocess.h"
#include "controller/probes/exec_prober.h"
#include "controller/probes/probes.h"

namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;
using controller::CheckResult;
using controller::ProbeDone;
using Starter = std::function<void(const std::string&, std::chrono::nanoseconds, ProbeDone)>;

// Eight workers running the synchronous probe from one queue.
class BlockingPool {
 public:
  BlockingPool() {
    for (int i = 0; i < 8; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~BlockingPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Start(const std::string& cmd, std::chrono::nanoseconds limit, ProbeDone done) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([=, done = std::move(done)] { done(controller::execMonitor(cmd, limit)); });
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s loop|pool8 HUNG [SECONDS] [HUNG_LIMIT_MS]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const int hungCount = std::atoi(argv[2]);
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 60;
  const auto hungLimit = std::chrono::milliseconds(argc > 4 ? std::atoi(argv[4]) : 1000);
  constexpr int kApps = 20;
  (void)base::BecomeSubreaper();
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);

  auto dir = std::filesystem::temp_directory_path() / fmt::format("vap-lateness-{}", ::getpid());
  std::filesystem::create_directories(dir);

  std::unique_ptr<controller::ExecProber> prober, hungProber;
  std::unique_ptr<BlockingPool> pool;
  Starter start, startHungCheck;
  if (mode == "apart") {
    prober = std::make_unique<controller::ExecProber>();
    hungProber = std::make_unique<controller::ExecProber>();
    start = [&](const std::string& c, std::chrono::nanoseconds l, ProbeDone d) {
      prober->Start(c, l, std::move(d));
    };
    startHungCheck = [&](const std::string& c, std::chrono::nanoseconds l, ProbeDone d) {
      hungProber->Start(c, l, std::move(d));
    };
  } else if (mode == "loop") {
    prober = std::make_unique<controller::ExecProber>();
    start = [&](const std::string& c, std::chrono::nanoseconds l, ProbeDone d) {
      prober->Start(c, l, std::move(d));
    };
  } else {
    pool = std::make_unique<BlockingPool>();
    start = [&](const std::string& c, std::chrono::nanoseconds l, ProbeDone d) {
      pool->Start(c, l, std::move(d));
    };
  }

  if (!startHungCheck) startHungCheck = start;
  std::atomic<bool> stop{false};
  std::atomic<int> hungRunning{0};
  // A hung app checks again as soon as its check was killed (its interval is its limit).
  std::function<void(int)> startHung = [&](int i) {
    if (stop) return;
    ++hungRunning;
    startHungCheck("exec sleep 3600", hungLimit, [&, i](CheckResult) {
      --hungRunning;
      startHung(i);
    });
  };
  // Hung checks begin spread over their limit, as spread schedules start them.
  for (int i = 0; i < hungCount; ++i) {
    std::this_thread::sleep_for(hungLimit / std::max(hungCount, 1));
    startHung(i);
  }

  // The 20 apps: one schedule each, spread over the second; a tick whose check still runs is
  // dropped, as a ticker drops missed ticks.
  std::vector<std::atomic<bool>> busy(kApps);
  std::vector<std::vector<double>> scheduled(kApps);
  std::mutex schedMu;
  const auto t0 = SysClock::now() + 1s;
  std::atomic<int> dropped{0};
  for (int k = 0; k < seconds; ++k) {
    for (int a = 0; a < kApps; ++a) {
      auto at = t0 + std::chrono::seconds(k) + std::chrono::milliseconds(a * 1000 / kApps);
      std::this_thread::sleep_until(at);
      if (busy[a].exchange(true)) {
        ++dropped;
        continue;
      }
      double due = std::chrono::duration<double>(at.time_since_epoch()).count();
      {
        std::lock_guard lock(schedMu);
        scheduled[a].push_back(due);
      }
      auto file = dir / fmt::format("app-{}", a);
      start(fmt::format("echo {:.6f} $EPOCHREALTIME >> {}", due, file.string()), 1s,
            [&, a](CheckResult) { busy[a] = false; });
    }
  }
  std::this_thread::sleep_for(2s);
  stop = true;
  if (prober) prober->CancelAll();
  if (hungProber) hungProber->CancelAll();
  prober.reset();
  hungProber.reset();
  pool.reset();

  // Lateness from what each command recorded: "due began" lines.
  std::vector<double> all;
  std::vector<std::vector<double>> windows((seconds + 9) / 10);
  for (int a = 0; a < kApps; ++a) {
    std::ifstream in(dir / fmt::format("app-{}", a));
    double due, began;
    while (in >> due >> began) {
      double late = (began - due) * 1000;
      all.push_back(late);
      auto w =
          std::size_t((due - std::chrono::duration<double>(t0.time_since_epoch()).count()) / 10);
      if (w < windows.size()) windows[w].push_back(late);
    }
  }
  std::filesystem::remove_all(dir);
  std::size_t expected = std::size_t(seconds) * kApps;
  fmt::print(
      "mode={} hung={} hung_limit={}ms apps={} seconds={}: ran {} of {} checks ({} ticks "
      "dropped)\n",
      mode, hungCount, hungLimit.count(), kApps, seconds, all.size(), expected, dropped.load());
  fmt::print("  lateness ms: median {:.2f}  p99 {:.2f}  max {:.2f}\n", Percentile(all, 0.5),
             Percentile(all, 0.99), all.empty() ? 0.0 : *std::max_element(all.begin(), all.end()));
  fmt::print("  median per 10 s window:");
  for (auto& w : windows) fmt::print(" {:.2f}", Percentile(w, 0.5));
  fmt::print("\n");
  return 0;
}
