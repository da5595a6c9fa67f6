// The run loops, the condition check with its announce/withdraw state machine, and the
// cleanup timers.
//
// A run loop is a small state record driven by three kinds of events: its ticks (timer
// thread), the end of a check (check worker) and its stop signal (any thread). It behaves as a
// thread that checks at once, then waits on a ticker and the stop signal: ticks keep a fixed
// schedule from the end of the first check; a tick that comes while a check is queued or
// running waits (one at most, the others are dropped), so the next check follows the running
// one at once.
#include "controller/monitor/monitor_mgr.h"
#include "controller/monitor/schedule.h"
#include "logging/logging.h"

namespace controller {

struct MonitorMgr::RunLoop {
  std::shared_ptr<appMon> am;
  std::mutex mu;     // innermost: held only for bookkeeping, never across a check
  bool busy = true;  // a check or the end of the loop is queued or running
  bool tickPending = false;
  bool exited = false;
  TimerQueue::Clock::time_point origin;
  TimerQueue::Clock::duration period{};
  TimerQueue::Id timer = 0;
};

void MonitorMgr::startRunLoop(const std::shared_ptr<appMon>& am) {
  auto loop = std::make_shared<RunLoop>();
  loop->am = am;
  loop->period = config_.Agent.MonitorInterval;
  // busy is set: the first check is queued; a stop signal given before it ends is seen by
  // afterCheck.
  checks_.Post([this, loop] { runFirst(loop); });
  std::weak_ptr<RunLoop> weak = loop;
  am->done->OnGive([this, weak] {
    if (auto l = weak.lock()) onStop(l);
  });
}

void MonitorMgr::runFirst(const std::shared_ptr<RunLoop>& loop) {
  LOG_INFO("Starting run-loop for app {}", loop->am->app->Name);
  if (auto r = checkCond(*loop->am); !r) LOG_ERROR("{}", r.error());
  {
    std::lock_guard lock(loop->mu);
    loop->origin = TimerQueue::Clock::now();
    scheduleTick(loop);
  }
  afterCheck(loop);
}

void MonitorMgr::runCheck(const std::shared_ptr<RunLoop>& loop) {
  if (auto r = checkCond(*loop->am); !r) LOG_ERROR("{}", r.error());
  afterCheck(loop);
}

void MonitorMgr::afterCheck(const std::shared_ptr<RunLoop>& loop) {
  {
    // The stop signal is read under the loop's lock: a stop given after this read finds the
    // loop idle in onStop and ends it there, so none is lost between the two.
    std::lock_guard lock(loop->mu);
    if (!loop->am->done->Given()) {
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

bool MonitorMgr::runMonitors(const App& app) {
  for (const auto& m : app.Monitors) {
    bool pass = false;
    switch (m->Type) {
      case Monitor_PORT:
        pass = deps_.portMonitor(m->Protocol, m->Port);
        break;
      case Monitor_EXEC:
        // The command may run for at most one monitor interval.
        pass = deps_.execMonitor(m->Cmd, config_.Agent.MonitorInterval);
        break;
      case Monitor_CONSUL:
        if (deps_.healthCheck) {
          auto r = deps_.healthCheck(app.Name);
          if (!r) {
            LOG_ERROR("Failed to perform consul healthcheck for {}: {}", app.Name, r.error());
          } else {
            pass = *r;
          }
        }
        break;
      default:
        break;
    }
    if (!pass) {
      VLOG(2, "{} Monitor for app: {} Failed", String(m->Type), app.Name);
      return false;
    }
  }
  return true;
}

base::Result<void> MonitorMgr::checkCond(appMon& am) {
  std::lock_guard lock(clMu_);
  if (am.done->Given()) return base::Ok();
  const App& app = *am.app;

  if (runMonitors(app)) {
    VLOG(2, "All Monitors for app: {} succeeded", app.Name);
    if (am.announced) return base::Ok();
    const auto& net = app.Vip->Net;
    if (auto r = deps_.addLoopback(app.Name, net); !r) return r;
    if (!app.NatEntries.empty()) {
      auto local = deps_.localIP(FamilyOf(net.Addr()));
      if (!local)
        return base::Fail("No local address for the NAT rules of {}: {}", app.Name, local.error());
      for (const auto& nat : app.NatEntries) {
        auto r = deps_.natRule("A", net.Addr(), *local, nat.Protocol, nat.LPort, nat.DPort);
        if (!r) return r;
      }
    }
    if (auto r = deps_.announce(*app.Vip); !r) {
      return base::Fail("Failed to announce route: {}", r.error());
    }
    am.announced = true;
    stopCleanupLocked(app.Name);
    return base::Ok();
  }

  if (!am.announced) return base::Ok();
  if (auto r = deps_.withdraw(*app.Vip); !r) {
    return base::Fail("Failed to withdraw route: {}", r.error());
  }
  am.announced = false;
  auto exit = base::NewStopSignal();
  stopCleanupLocked(app.Name);  // a stale row of a timer that already ran out
  cleanups_[app.Name] = exit;
  Cleanup(app.Name, exit);
  return base::Ok();
}

void MonitorMgr::Cleanup(const std::string& app, base::StopSignalPtr exit) {
  auto at = AddSaturated(TimerQueue::Clock::now(), config_.Agent.CleanupTimer);
  auto id = timers_.Schedule(at, [this, app, exit] {
    if (exit->Given()) return;
    LOG_INFO("Cleaning up app {}", app);
    // Remove takes monMu_ and then clMu_; it runs on its own worker so that neither the
    // timer thread nor the check worker ever waits for it.
    cleanupWorker_.Post([this, app] { Remove(app); });
  });
  exit->OnGive([this, id] { timers_.Cancel(id); });
}

}  // namespace controller
