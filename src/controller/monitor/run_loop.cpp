// The run loops, the condition check with its announce/withdraw state machine, and the
// cleanup timers.
//
// A run loop is a small state record driven by three kinds of events: its ticks (timer
// thread), the end of a check (check worker) and its stop signal (any thread). It behaves as a
// thread that checks at once, then waits on a ticker and the stop signal: ticks keep a fixed
// schedule from the end of the first check; a tick that comes while a check is queued or
// running waits (one at most, the others are dropped), so the next check follows the running
// one at once. A run loop started in a burst of registrations keeps its app's phase of the
// interval (a hash of its name) instead of the end of its first check. A check ends with its
// outcome acted on, or queued for the check worker acting at the time, in the order the
// checks ended.
#include <algorithm>

#include "controller/monitor/monitor_mgr.h"
#include "controller/monitor/schedule.h"
#include "logging/logging.h"

namespace controller {

struct RunLoop {
  std::shared_ptr<appMon> am;
  std::mutex mu;     // innermost: held only for bookkeeping, never across a check
  bool busy = true;  // a check or the end of the loop is queued or running
  bool tickPending = false;
  bool exited = false;
  TimerQueue::Clock::time_point origin;
  TimerQueue::Clock::duration period{};
  TimerQueue::Id timer;
};

bool MonitorMgr::inBurst() {
  const auto now = TimerQueue::Clock::now();
  if (now - burstStart_ > kBurstWindow) {
    burstStart_ = now;
    burstCount_ = 0;
  }
  return ++burstCount_ > kLoneRegistrations;
}

void MonitorMgr::startRunLoop(const std::shared_ptr<appMon>& am) {
  auto loop = std::make_shared<RunLoop>();
  loop->am = am;
  loop->period = config_.Agent.MonitorInterval;
  // (A period beyond a day is not spread: its grid arithmetic could leave the clock's range.)
  if (inBurst() && loop->period <= std::chrono::hours(24)) {
    // One of many registered at once: checked at once too (the pool bounds how many probes
    // run together), but its ticks keep the app's phase of the interval, so the burst's later
    // checks are spread over it instead of coming all at the same instant.
    auto wait = UntilPhase(am->app->Name, loop->period, WallClock::now());
    loop->origin = TimerQueue::Clock::now() + wait - loop->period;
  }
  // busy is set: the first check is queued; a stop signal given before it ends is seen by
  // afterCheck.
  checks_.Post([this, loop] { runFirst(loop); });
  std::weak_ptr<RunLoop> weak = loop;
  am->done.OnGive([this, weak] {
    if (auto l = weak.lock()) onStop(l);
  });
  am->loop = weak;
}

void MonitorMgr::kick(const std::shared_ptr<RunLoop>& loop) {
  std::lock_guard lock(loop->mu);
  if (loop->exited) return;
  if (loop->busy) {
    loop->tickPending = true;
    return;
  }
  loop->busy = true;
  checks_.Post([this, loop] { runCheck(loop); });
}

void MonitorMgr::runFirst(const std::shared_ptr<RunLoop>& loop) {
  LOG_INFO("Starting run-loop for app {}", loop->am->app->Name);
  checkCond(loop->am);
  {
    std::lock_guard lock(loop->mu);
    // Ticks follow the end of the first check, or the app's phase (a burst).
    if (loop->origin == TimerQueue::Clock::time_point{}) loop->origin = TimerQueue::Clock::now();
    scheduleTick(loop);
  }
  afterCheck(loop);
}

void MonitorMgr::runCheck(const std::shared_ptr<RunLoop>& loop) {
  checkCond(loop->am);
  afterCheck(loop);
}

void MonitorMgr::afterCheck(const std::shared_ptr<RunLoop>& loop) {
  {
    // The stop signal is read under the loop's lock: a stop given after this read finds the
    // loop idle in onStop and ends it there, so none is lost between the two.
    std::lock_guard lock(loop->mu);
    if (!loop->am->done.Given()) {
      if (loop->tickPending) {
        loop->tickPending = false;
        checks_.Post([this, loop] { runCheck(loop); });
        return;
      }
      loop->busy = false;
      return;
    }
  }
  exitRunLoop(loop);
}

void MonitorMgr::scheduleTick(const std::shared_ptr<RunLoop>& loop) {
  auto at = NextTick(loop->origin, loop->period, TimerQueue::Clock::now());
  // The pending tick owns the loop record while the loop waits.
  loop->timer = timers_.Schedule(at, [this, loop] { onTick(loop); });
}

void MonitorMgr::onTick(const std::shared_ptr<RunLoop>& loop) {
  std::lock_guard lock(loop->mu);
  if (loop->exited) return;
  scheduleTick(loop);
  if (loop->busy) {
    loop->tickPending = true;
    return;
  }
  loop->busy = true;
  checks_.Post([this, loop] { runCheck(loop); });
}

void MonitorMgr::onStop(const std::shared_ptr<RunLoop>& loop) {
  std::lock_guard lock(loop->mu);
  if (loop->busy || loop->exited) return;  // the running check ends the loop
  loop->busy = true;
  checks_.Post([this, loop] { exitRunLoop(loop); });
}

void MonitorMgr::exitRunLoop(const std::shared_ptr<RunLoop>& loop) {
  LOG_INFO("Exit run-loop for app: {}", loop->am->app->Name);
  {
    std::lock_guard lock(monMu_);  // clMu_ is not held here
    loop->am->runLoopOn = false;
  }
  std::lock_guard lock(loop->mu);
  loop->exited = true;
  timers_.Cancel(loop->timer);
}

std::mutex& MonitorMgr::portLock(const std::string& protocol, const std::string& port) {
  auto phase = SchedulePhase(protocol + ":" + port, std::chrono::nanoseconds(kPortLocks));
  return portLocks_[std::size_t(phase.count())];
}

std::vector<MonitorMgr::ProbeResult> MonitorMgr::runProbes(const App& app) {
  std::vector<ProbeResult> out;
  out.reserve(app.Monitors.size());
  for (const auto& m : app.Monitors) {
    auto start = std::chrono::steady_clock::now();
    CheckResult r;
    switch (m->Type) {
      case Monitor_PORT: {
        // The probe binds the port to see whether it is free: two probes of one port at once
        // would each find the other's socket and call a free port held.
        std::lock_guard lock(portLock(m->Protocol, m->Port));
        r = deps_.portMonitor(m->Protocol, m->Port);
        break;
      }
      case Monitor_EXEC:
        // The command may run for at most one monitor interval.
        r = deps_.execMonitor(m->Cmd, config_.Agent.MonitorInterval);
        break;
      case Monitor_CONSUL:
        if (!deps_.healthCheck) {
          r = CheckResult::Fail("no Consul link (agent.consul_addr unset or not usable)");
        } else if (auto h = deps_.healthCheck(app.Name); !h) {
          LOG_ERROR("Failed to perform consul healthcheck for {}: {}", app.Name, h.error());
          r = CheckResult::Fail(fmt::format("Consul: {}", h.error()));
        } else {
          r = std::move(*h);
        }
        break;
      default:
        r = CheckResult::Fail("unknown monitor kind: always fails");
        break;
    }
    auto took = std::chrono::steady_clock::now() - start;
    const bool pass = r.pass;
    if (!pass) VLOG(2, "{} Monitor for app: {} Failed", String(m->Type), app.Name);
    out.push_back({std::move(r), WallClock::now(), took});
    if (!pass) break;  // the monitors after a failing one are not run
  }
  return out;
}

CheckResult MonitorMgr::recordProbes(appMon& am, std::vector<ProbeResult>& probes) {
  const App& app = *am.app;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    auto& p = probes[i];
    auto& ms = am.status.Edit().monitors[i];
    ms.checked = true;
    ms.pass = p.result.pass;
    ms.reason = p.result.reason;
    ms.lastCheck = p.at;
    ms.lastDuration = p.took;
    const Monitor& def = *app.Monitors[i];
    const std::string kind = String(def.Type);
    auto& counters = am.status.Edit().counters.checksByKind[kind];
    ++(p.result.pass ? counters.pass : counters.fail);
    counters.duration.Observe(p.took);
    if (!p.result.pass)
      return CheckResult::Fail(
          fmt::format("{} monitor {}: {}", kind, def.String(), p.result.reason));
  }
  if (app.Monitors.empty()) return CheckResult::Pass("no monitor: always passes");
  if (app.Monitors.size() == 1) return std::move(probes.front().result);
  return CheckResult::Pass(fmt::format("all {} monitors pass", app.Monitors.size()));
}

void MonitorMgr::checkCond(const std::shared_ptr<appMon>& entry) {
  if (entry->done.Given()) return;

  // The probes run without any lock shared between apps: a slow one holds up its own app
  // only. What they found is queued, and acted on under clMu_, where every state change is
  // serialised, by the one check worker acting at the time: this one when none is, which
  // then acts on whatever the others queue meanwhile, in rounds, until nothing is left. Apps
  // coming up together (a start) so get their host state in one exchange and journal write,
  // and an outcome that finds no one acting is acted on at once, on its own worker.
  auto mine = std::make_shared<Outcome>();
  mine->entry = entry;
  mine->probes = runProbes(*entry->app);
  {
    std::lock_guard queue(actMu_);
    acting_.push_back(std::move(mine));
    if (actorBusy_) return;  // taken in the actor's next round
    actorBusy_ = true;
  }
  act();
}

void MonitorMgr::act() {
  for (;;) {
    std::vector<std::shared_ptr<Outcome>> batch;
    {
      std::lock_guard queue(actMu_);
      if (acting_.empty()) {
        actorBusy_ = false;
        return;
      }
      batch.swap(acting_);
    }
    {
      std::lock_guard lock(clMu_);
      actLocked(batch);
    }
    for (const auto& o : batch)
      if (!o->result) LOG_ERROR("{}", o->result.error());
  }
}

void MonitorMgr::actLocked(const std::vector<std::shared_ptr<Outcome>>& batch) {
  std::vector<Outcome*> rising;
  auto rise = [&] {
    if (rising.empty()) return;
    std::vector<appMon*> ams;
    for (auto* o : rising) ams.push_back(o->entry.get());
    auto added = addHostStatesLocked(ams);
    for (std::size_t i = 0; i < rising.size(); ++i) {
      auto& o = *rising[i];
      o.result = added[i] ? announceRouteLocked(*o.entry, o.riseReason) : std::move(added[i]);
      publish(*o.entry);
    }
    rising.clear();
  };
  for (const auto& o : batch) {
    // A later outcome of an app rising in this batch follows its rise.
    if (std::any_of(rising.begin(), rising.end(),
                    [&](const Outcome* r) { return r->entry == o->entry; }))
      rise();
    if (decideLocked(*o)) rising.push_back(o.get());
  }
  rise();
}

bool MonitorMgr::decideLocked(Outcome& o) {
  appMon& am = *o.entry;
  // A stop given while the probes ran (removal, shutdown) wins: its teardown may already
  // have deleted the host state this check would otherwise add again.
  if (am.done.Given()) return false;
  // Stopped probes say nothing about the service: such a check changes nothing.
  if (probesStopped_) return false;
  const App& app = *am.app;
  CheckResult outcome = recordProbes(am, o.probes);
  auto& st = am.status.Edit();
  st.lastCheck = WallClock::now();
  if (outcome.pass) {
    ++st.consecutivePasses;
    st.consecutiveFailures = 0;
    VLOG(2, "All Monitors for app: {} succeeded", app.Name);
  } else {
    ++st.consecutiveFailures;
    st.consecutivePasses = 0;
  }
  const bool failed = !outcome.pass && st.consecutiveFailures >= st.fall;
  const bool risen = outcome.pass && st.consecutivePasses >= st.rise;
  auto maintenance = maintenanceLocked(am);

  // `st` is not used from here on: a call below may publish the record.
  switch (am.status->state) {
    case AppState::Up:
      if (failed) {
        o.result = failLocked(am, outcome.reason);
      } else if (maintenance) {
        drainLocked(o.entry, *maintenance, DrainPurpose::Maintenance);
      }
      break;
    case AppState::Draining:
      // A dead service is not drained towards: a failing monitor withdraws at once.
      if (failed) {
        o.result = failLocked(am, outcome.reason);
      } else if (!maintenance && am.drainPurpose == DrainPurpose::Maintenance) {
        o.result = announceLocked(am, "undrained; " + outcome.reason);
      }
      break;
    case AppState::Down:
    case AppState::CleanupPending:
    case AppState::Drained:
      if (maintenance) {
        if (am.status->state != AppState::Drained) {
          stopCleanupLocked(app.Name);  // kept until undrained, not cleaned up
          setState(am, AppState::Drained, *maintenance);
        }
      } else if (risen && !closingChecks_) {
        // Announced with the others rising in this batch, once their host state is in.
        o.riseReason = std::move(outcome.reason);
        return true;
      } else if (am.status->state == AppState::Drained) {
        setState(am, AppState::Down, "undrained; " + outcome.reason);
      }
      break;
    case AppState::Removed:
      break;
  }
  publish(am);
  return false;
}

void MonitorMgr::Cleanup(const std::string& app, base::StopSignalPtr exit) {
  auto at = AddSaturated(TimerQueue::Clock::now(), config_.Agent.CleanupTimer);
  auto id = timers_.Schedule(at, [this, app, exit] {
    if (exit->Given()) return;
    LOG_INFO("Cleaning up app {}", app);
    // Remove takes monMu_ and then clMu_; it runs on its own worker so that neither the
    // timer thread nor the check worker ever waits for it.
    cleanupWorker_.Post([this, app] { removeApp(app, "cleanup timer ran out"); });
  });
  exit->OnGive([this, id] { timers_.Cancel(id); });
}

}  // namespace controller
