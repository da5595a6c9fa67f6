// The app's state as an operator sees it: the announce, withdraw and drain steps that change
// it, each change logged once with its reason, and the status every change publishes.
#include <sys/stat.h>

#include "controller/monitor/monitor_mgr.h"
#include "controller/monitor/schedule.h"
#include "logging/logging.h"

namespace controller {

int MonitorMgr::riseOf(const App& app) const {
  return app.Rise > 0 ? app.Rise : int(config_.Agent.Rise);
}

int MonitorMgr::fallOf(const App& app) const {
  return app.Fall > 0 ? app.Fall : int(config_.Agent.Fall);
}

void MonitorMgr::initStatus(appMon& am) {
  const App& app = *am.app;
  auto& st = am.status;
  st.name = app.Name;
  st.vip = am.vipText;
  st.source = app.Source;
  for (const auto& m : app.Monitors) {
    MonitorStatus ms;
    ms.kind = String(m->Type);
    ms.text = m->String();
    st.monitors.push_back(std::move(ms));
  }
  st.rise = riseOf(app);
  st.fall = fallOf(app);
  st.since = WallClock::now();
  st.reason = "registered";
  st.drainFile = app.DrainFile;
  std::lock_guard lock(clMu_);
  st.drainRequested = drainRequests_.contains(app.Name);
  publish(am);
}

void MonitorMgr::setState(appMon& am, AppState s, const std::string& reason) {
  auto& st = am.status;
  if (st.state == s) return;
  st.state = s;
  st.since = WallClock::now();
  st.reason = reason;
  LOG_INFO("App {} is {}: {}", am.app->Name, StateName(s), reason);
}

void MonitorMgr::publish(const appMon& am) {
  auto out = std::make_shared<AppStatus>(am.status);
  if (am.announced && deps_.peerAddresses) {
    for (const auto& peer : deps_.peerAddresses()) out->announcedTo.push_back(peer.String());
  }
  if (am.hostHeld) {
    out->loopback = am.vipText;
    if (!am.app->NatEntries.empty()) {
      auto local = deps_.localIP(FamilyOf(am.app->Vip->Net.Addr()));
      std::string to = local ? local->String() : std::string("?");
      for (const auto& nat : am.app->NatEntries)
        out->natRules.push_back(
            fmt::format("{} {} -> {}:{}", nat.Protocol, nat.LPort, to, nat.DPort));
    }
  }
  board_.PutApp(std::move(out));
}

std::optional<std::string> MonitorMgr::maintenanceLocked(appMon& am) {
  auto& st = am.status;
  st.drainRequested = drainRequests_.contains(am.app->Name);
  st.drainFilePresent = false;
  if (!st.drainFile.empty()) {
    struct stat sb {};
    st.drainFilePresent = ::stat(st.drainFile.c_str(), &sb) == 0;
  }
  if (st.drainRequested) return "drain requested";
  if (st.drainFilePresent) return fmt::format("drain file {} exists", st.drainFile);
  return std::nullopt;
}

base::Result<void> MonitorMgr::announceLocked(appMon& am, const std::string& reason) {
  const App& app = *am.app;
  const auto& net = app.Vip->Net;
  if (am.status.state != AppState::Draining) {
    am.hostHeld = true;  // from the first command on, something may be there to delete
    if (auto r = deps_.addLoopback(app.Name, net); !r) {
      ++am.status.counters.hostCommandFailures;
      return r;
    }
    if (!app.NatEntries.empty()) {
      auto local = deps_.localIP(FamilyOf(net.Addr()));
      if (!local)
        return base::Fail("No local address for the NAT rules of {}: {}", app.Name, local.error());
      for (const auto& nat : app.NatEntries) {
        auto r = deps_.natRule("A", net.Addr(), *local, nat.Protocol, nat.LPort, nat.DPort);
        if (!r) {
          ++am.status.counters.hostCommandFailures;
          return r;
        }
      }
    }
  }
  // Draining: the host state is in place and the announcement replaces the drained one.
  if (auto r = deps_.announce(*app.Vip); !r) {
    return base::Fail("Failed to announce route: {}", r.error());
  }
  am.announced = true;
  recordsChanged();
  am.status.gracefulShutdown = false;
  ++am.drainEpoch;
  ++am.status.counters.announcements;
  stopCleanupLocked(app.Name);
  setState(am, AppState::Up, reason);
  return base::Ok();
}

base::Result<void> MonitorMgr::failLocked(appMon& am, const std::string& reason) {
  const App& app = *am.app;
  if (auto r = deps_.withdraw(*app.Vip); !r) {
    return base::Fail("Failed to withdraw route: {}", r.error());
  }
  am.announced = false;
  recordsChanged();
  am.status.gracefulShutdown = false;
  ++am.drainEpoch;  // a drain under way no longer withdraws anything
  ++am.status.counters.withdrawals;
  auto exit = base::NewStopSignal();
  stopCleanupLocked(app.Name);  // a stale row of a timer that already ran out
  cleanups_[app.Name] = exit;
  Cleanup(app.Name, exit);
  setState(am, AppState::CleanupPending, reason);
  return base::Ok();
}

void MonitorMgr::drainLocked(const std::shared_ptr<appMon>& am, const std::string& reason,
                             DrainPurpose purpose) {
  am->drainPurpose = purpose;
  if (am->status.state == AppState::Draining) return;  // the drain under way serves
  const auto period = config_.Agent.DrainPeriod;
  setState(*am, AppState::Draining, reason);
  if (period <= base::Duration::zero()) {
    finishDrainLocked(am);
    return;
  }
  if (auto r = deps_.announceDraining(*am->app->Vip); !r) {
    LOG_ERROR("Failed to announce route: {}", r.error());
  } else {
    am->status.gracefulShutdown = true;
  }
  publish(*am);
  if (purpose == DrainPurpose::Shutdown) return;  // CloseAll waits and withdraws
  auto epoch = ++am->drainEpoch;
  auto at = AddSaturated(TimerQueue::Clock::now(), period);
  timers_.Schedule(at, [this, am, epoch] {
    checks_.Post([this, am, epoch] {
      std::lock_guard lock(clMu_);
      if (am->drainEpoch == epoch && am->status.state == AppState::Draining) finishDrainLocked(am);
    });
  });
}

void MonitorMgr::finishDrainLocked(const std::shared_ptr<appMon>& am) {
  if (am->announced) {
    if (auto r = deps_.withdraw(*am->app->Vip); !r) {
      LOG_ERROR("Failed to withdraw route: {}", r.error());
    } else {
      ++am->status.counters.withdrawals;
    }
    am->announced = false;
    am->status.gracefulShutdown = false;
  }
  ++am->drainEpoch;
  switch (am->drainPurpose) {
    case DrainPurpose::Maintenance:
      setState(*am, AppState::Drained, am->status.reason);
      break;
    case DrainPurpose::Shutdown:
      setState(*am, AppState::Down, "withdrawn at shutdown");
      break;
    case DrainPurpose::Removal: {
      setState(*am, AppState::Removed, am->status.reason);
      auto at = AddSaturated(TimerQueue::Clock::now(), config_.Agent.Linger);
      // finishRemoval takes monMu_, so it runs on the cleanup worker, never under clMu_. It
      // does nothing once a new entry of the name took the app over (Add drops it from
      // leaving_).
      timers_.Schedule(at, [this, am] { cleanupWorker_.Post([this, am] { finishRemoval(am); }); });
      break;
    }
  }
  publish(*am);
}

void MonitorMgr::finishRemoval(const std::shared_ptr<appMon>& am) {
  std::lock_guard lock(monMu_);
  if (leaving_.erase(am.get()) == 0) return;  // CloseAll took it
  auto now = monitors_.find(am->app->Name);
  // The name came back with the same VIP while this one lingered: that app holds the address.
  bool reused = now != monitors_.end() && now->second->vipText == am->vipText;
  std::lock_guard cond(clMu_);
  if (!reused) {
    deleteHostState(*am);
    if (auto owner = vipOwners_.find(am->vipText);
        owner != vipOwners_.end() && owner->second == am->app->Name)
      vipOwners_.erase(owner);
  }
  if (now == monitors_.end()) board_.EraseApp(am->app->Name);
}

void MonitorMgr::waitOrSkip(base::Duration d, const base::StopSignalPtr& skip) {
  auto ended = base::NewStopSignal();
  auto id = timers_.Schedule(AddSaturated(TimerQueue::Clock::now(), d), [ended] { ended->Give(); });
  if (id == 0) return;  // the queue has stopped
  if (skip) skip->OnGive([ended] { ended->Give(); });
  ended->Wait();
  timers_.Cancel(id);
}

void MonitorMgr::refreshPeers() {
  board_.PutPeers(deps_.peerStatus());
  if (recordsFromSnapshot()) refreshRecords();
  // Once a second, from the timer thread onto this worker; both stop with the manager.
  timers_.Schedule(TimerQueue::Clock::now() + std::chrono::seconds(1),
                   [this] { peerWorker_.Post([this] { refreshPeers(); }); });
}

}  // namespace controller

namespace controller {

void MonitorMgr::refreshRecords() {
  recordsQueued_ = false;
  storeRecords(deps_.peerInfos());
}

void MonitorMgr::recordsChanged() {
  if (!recordsFromSnapshot() || recordsQueued_.exchange(true)) return;
  peerWorker_.Post([this] { refreshRecords(); });
}

void MonitorMgr::storeRecords(PeerRecords records) {
  auto next = std::make_shared<const PeerRecords>(std::move(records));
  std::lock_guard lock(recordsMu_);
  if (!recordsFinal_) records_ = std::move(next);
}

}  // namespace controller
