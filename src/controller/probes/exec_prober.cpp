#include "controller/probes/exec_prober.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "controller/probes/probes.h"
#include "logging/logging.h"

extern char** environ;

namespace controller {
namespace {

constexpr std::uint64_t kWakeId = 0, kTimerId = 1;
// How often the end of a child without a pidfd is looked for.
constexpr auto kPollTick = std::chrono::milliseconds(10);
// The least time between two sweeps for leftovers.
constexpr auto kSweepGap = std::chrono::milliseconds(50);

void Watch(int epoll, int fd, std::uint64_t id) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0)
    LOG_FATAL("Exec prober: epoll_ctl: {}", std::strerror(errno));
}

base::ProcessOutcome OutcomeOf(int status) {
  base::ProcessOutcome out;
  if (WIFSIGNALED(status)) {
    out.signaled = true;
    out.signal = WTERMSIG(status);
  } else {
    out.exitCode = WEXITSTATUS(status);
  }
  return out;
}

}  // namespace

ExecProber::ExecProber(Options options, std::size_t spawners)
    : options_(std::move(options)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
  if (!epoll_ || !wake_ || !timer_)
    LOG_FATAL("Exec prober: cannot create its descriptors: {}", std::strerror(errno));
  Watch(epoll_.get(), wake_.get(), kWakeId);
  Watch(epoll_.get(), timer_.get(), kTimerId);
  sweeper_ = std::thread([this] { SweepLoop(); });
  // With more than one, a quarter of them (at least one) never start a command that last hit
  // its limit, so a start of another never waits for a spawner all the hung ones hold.
  spawners = std::max<std::size_t>(spawners, 1);
  const std::size_t reserved = spawners > 1 ? std::max<std::size_t>(spawners / 4, 1) : 0;
  for (std::size_t i = 0; i < spawners; ++i)
    spawners_.emplace_back([this, lateToo = i >= reserved] { SpawnLoop(lateToo); });
  loop_ = std::thread([this] { Run(); });
}

ExecProber::~ExecProber() {
  {
    std::lock_guard lock(mu_);
    stopping_ = cancelled_ = true;
  }
  std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  loop_.join();
  {
    std::lock_guard lock(spawnMu_);
    spawnStop_ = true;
  }
  spawnCv_.notify_all();
  reservedCv_.notify_all();
  for (auto& t : spawners_) t.join();
  {
    std::lock_guard lock(sweepMu_);
    sweepStop_ = true;
  }
  sweepCv_.notify_all();
  sweeper_.join();
}

void ExecProber::Start(std::string cmd, std::chrono::nanoseconds limit, ProbeDone done) {
  RawDone raw = [cmd, limit, done = std::move(done)](const base::Result<base::ProcessOutcome>& run,
                                                     Clock::duration ran) {
    done(execResult(cmd, limit, run, ran));
  };
  Enqueue(Request{std::move(cmd), limit, {}, std::move(raw)});
}

void ExecProber::StartRaw(std::string cmd, std::chrono::nanoseconds limit,
                          std::vector<std::string> extraEnv, RawDone done) {
  Enqueue(Request{std::move(cmd), limit, std::move(extraEnv), std::move(done)});
}

void ExecProber::Enqueue(Request req) {
  {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(req));
  }
  std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void ExecProber::CancelAll() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void ExecProber::Run() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll_.get(), events, 64, -1);
    if (n < 0 && errno != EINTR) LOG_FATAL("Exec prober: epoll_wait: {}", std::strerror(errno));
    for (int i = 0; i < n; ++i) {
      std::uint64_t id = events[i].data.u64, count;
      if (id == kWakeId) {
        (void)!::read(wake_.get(), &count, sizeof count);
        TakeRequests();
      } else if (id == kTimerId) {
        (void)!::read(timer_.get(), &count, sizeof count);
        OnTimer();
      } else {
        TryFinish(id);
      }
    }
    bool stopping;
    {
      std::lock_guard lock(mu_);
      stopping = stopping_ && queued_.empty();
    }
    if (stopping && cancelSeen_ && inFlight_ == 0 && children_.empty()) return;
    Rearm();
  }
}

void ExecProber::TakeRequests() {
  std::vector<Request> batch;
  std::vector<Spawned> started;
  bool cancel;
  {
    std::lock_guard lock(mu_);
    batch.swap(queued_);
    started.swap(spawned_);
    cancel = cancelled_;
  }
  if (cancel && !cancelSeen_) {
    cancelSeen_ = true;
    for (auto& [id, c] : children_) Kill(c, End::Cancel);
    // Starts not yet taken by a spawner never begin.
    std::deque<Request> unstarted, late;
    {
      std::lock_guard lock(spawnMu_);
      unstarted.swap(toSpawn_);
      late.swap(toSpawnLate_);
    }
    inFlight_ -= unstarted.size() + late.size();
    for (auto* q : {&unstarted, &late})
      for (auto& r : *q) batch.push_back(std::move(r));
  }
  for (auto& s : started) {
    --inFlight_;
    Adopt(std::move(s));
  }
  if (cancelSeen_) {
    base::ProcessOutcome stopped;
    stopped.cancelled = true;
    for (auto& r : batch) r.done(stopped, Clock::duration::zero());
    return;
  }
  std::size_t firstKind = 0;
  {
    std::lock_guard lock(spawnMu_);
    for (auto& r : batch) {
      bool late = limitHit_.contains(r.cmd);
      firstKind += !late;
      (late ? toSpawnLate_ : toSpawn_).push_back(std::move(r));
    }
  }
  inFlight_ += batch.size();
  // A start of either kind wakes a spawner that takes late ones; a start of the first kind
  // also wakes one of those kept for it.
  for (std::size_t i = 0; i < batch.size(); ++i) spawnCv_.notify_one();
  for (std::size_t i = 0; i < firstKind; ++i) reservedCv_.notify_one();
}

void ExecProber::SpawnLoop(bool lateToo) {
  std::unique_lock lock(spawnMu_);
  for (;;) {
    (lateToo ? spawnCv_ : reservedCv_).wait(lock, [&] {
      return spawnStop_ || !toSpawn_.empty() || (lateToo && !toSpawnLate_.empty());
    });
    auto& from = !toSpawn_.empty() || !lateToo ? toSpawn_ : toSpawnLate_;
    if (from.empty()) return;
    Request req = std::move(from.front());
    from.pop_front();
    lock.unlock();
    Spawned s{std::move(req), Clock::now(), base::Fail("not started"), {}};
    base::ProcessSpec process = execSpec(s.req.cmd, options_.runAs, options_.environment);
    if (!s.req.extraEnv.empty()) {
      if (!process.environment) {
        process.environment.emplace();
        for (char** e = environ; *e; ++e) process.environment->emplace_back(*e);
      }
      for (auto& e : s.req.extraEnv) process.environment->push_back(std::move(e));
    }
    s.proc = base::StartProcess(process);
    if (s.proc) s.pidfd.reset(int(::syscall(SYS_pidfd_open, s.proc->pid, 0)));
    {
      std::lock_guard back(mu_);
      spawned_.push_back(std::move(s));
    }
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    lock.lock();
  }
}

void ExecProber::Adopt(Spawned s) {
  if (!s.proc) {
    s.req.done(base::Fail(s.proc.error()), Clock::duration::zero());
    return;
  }
  std::uint64_t id = nextId_++;
  Child c{std::move(s.req), *s.proc, std::move(s.pidfd), s.started, std::nullopt, End::None};
  if (c.pidfd)
    Watch(epoll_.get(), c.pidfd.get(), id);
  else
    polled_.push_back(id);
  // A limit beyond the clock's range sets none instead of wrapping into the past.
  auto limit = c.req.limit;
  if (limit > std::chrono::nanoseconds::zero() && limit < Clock::time_point::max() - c.started) {
    c.deadline = c.started + std::chrono::duration_cast<Clock::duration>(limit);
    deadlines_.emplace(*c.deadline, id);
  }
  auto& child = children_.emplace(id, std::move(c)).first->second;
  // Started while the cancellation was on its way: it ends at once.
  if (cancelSeen_) Kill(child, End::Cancel);
}

void ExecProber::Kill(Child& c, End why) {
  if (c.end != End::None) return;
  c.end = why;
  // The unreaped child holds its number, so neither can name a newer process or group.
  ::kill(-c.proc.pid, SIGKILL);
  ::kill(c.proc.pid, SIGKILL);
}

bool ExecProber::TryFinish(std::uint64_t id) {
  auto it = children_.find(id);
  if (it == children_.end()) return false;
  Child& c = it->second;
  siginfo_t si{};
  if (::waitid(P_PID, id_t(c.proc.pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      si.si_pid != c.proc.pid)
    return false;
  int status = base::EndStarted(c.proc);
  auto ran = Clock::now() - c.started;
  base::ProcessOutcome out = OutcomeOf(status);
  if (c.end != End::None) {
    out = base::ProcessOutcome{};
    out.signaled = true;
    out.signal = SIGKILL;
    (c.end == End::Limit ? out.timedOut : out.cancelled) = true;
  }
  if (c.deadline) {
    auto [from, to] = deadlines_.equal_range(*c.deadline);
    for (auto d = from; d != to; ++d)
      if (d->second == id) {
        deadlines_.erase(d);
        break;
      }
  }
  std::erase(polled_, id);
  if (c.end == End::Limit) {
    if (limitHit_.size() >= kLimitHitMemory) limitHit_.clear();
    limitHit_.insert(c.req.cmd);
  } else if (c.end == End::None) {
    limitHit_.erase(c.req.cmd);
  }
  Request req = std::move(c.req);
  children_.erase(it);  // closes the pidfd, which leaves the epoll set with it
  {
    std::lock_guard lock(sweepMu_);
    sweepWanted_ = true;
  }
  sweepCv_.notify_one();
  req.done(out, ran);
  return true;
}

void ExecProber::OnTimer() {
  auto now = Clock::now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    auto it = children_.find(deadlines_.begin()->second);
    deadlines_.erase(deadlines_.begin());
    if (it != children_.end()) Kill(it->second, End::Limit);
  }
  for (std::uint64_t id : std::vector(polled_)) TryFinish(id);
}

void ExecProber::Rearm() {
  std::optional<Clock::time_point> next;
  if (!deadlines_.empty()) next = deadlines_.begin()->first;
  if (!polled_.empty()) {
    auto tick = Clock::now() + kPollTick;
    next = next ? std::min(*next, tick) : tick;
  }
  itimerspec due{};
  if (next) {
    auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(next->time_since_epoch()).count();
    if (ns <= 0) ns = 1;  // zero would disarm
    due.it_value.tv_sec = time_t(ns / 1'000'000'000);
    due.it_value.tv_nsec = long(ns % 1'000'000'000);
  }
  ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &due, nullptr);
}

void ExecProber::SweepLoop() {
  std::unique_lock lock(sweepMu_);
  for (;;) {
    sweepCv_.wait(lock, [&] { return sweepWanted_ || sweepStop_; });
    if (!sweepWanted_) return;
    sweepWanted_ = false;
    lock.unlock();
    base::SweepContainedLeftovers();
    lock.lock();
    // One sweep reads every child of the agent: with many commands ending each second, one
    // sweep serves all that ended within this gap.
    sweepCv_.wait_for(lock, kSweepGap, [&] { return sweepStop_; });
  }
}

}  // namespace controller
