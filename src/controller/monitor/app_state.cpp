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
  auto& st = am.status.Edit();
  st.app = am.app;
  st.monitors.resize(app.Monitors.size());
  st.rise = riseOf(app);
  st.fall = fallOf(app);
  st.since = WallClock::now();
  st.reason = "registered";
  // The entry is not in the table yet: nothing else reads it, so no clMu_ (which a check
  // being acted on may hold for a while).
  st.drainRequested = drainRequested(app.Name);
  publish(am);
}

void MonitorMgr::setState(appMon& am, AppState s, const std::string& reason) {
  if (am.status->state == s) return;
  auto& st = am.status.Edit();
  st.state = s;
  st.since = WallClock::now();
  st.reason = reason;
  LOG_INFO("App {} is {}: {}", am.app->Name, StateName(s), reason);
}

void MonitorMgr::publish(appMon& am) {
  auto& out = am.status.Edit();
  out.announcedTo.clear();
  if (am.announced && deps_.peerAddresses) {
    for (const auto& peer : deps_.peerAddresses()) out.announcedTo.push_back(peer.String());
  }
  out.loopbackHeld = am.hostHeld;
  out.natRules.clear();
  if (am.hostHeld) {
    if (!am.app->NatEntries.empty()) {
      std::string to = am.natLocal.IsSet() ? am.natLocal.String() : std::string("?");
      for (const auto& nat : am.app->NatEntries)
        out.natRules.push_back(
            fmt::format("{} {} -> {}:{}", nat.Protocol, nat.LPort, to, nat.DPort));
    }
  }
  board_.PutApp(am.status.Publish());
}

std::optional<std::string> MonitorMgr::maintenanceLocked(appMon& am) {
  auto& st = am.status.Edit();
  st.drainRequested = drainRequested(am.app->Name);
  st.drainFilePresent = false;
  const std::string& drainFile = am.app->DrainFile;
  if (!drainFile.empty()) {
    struct stat sb {};
    st.drainFilePresent = ::stat(drainFile.c_str(), &sb) == 0;
  }
  if (st.drainRequested) return "drain requested";
  if (st.drainFilePresent) return fmt::format("drain file {} exists", drainFile);
  return std::nullopt;
}

base::Result<void> MonitorMgr::announceLocked(appMon& am, const std::string& reason) {
  // Draining: the host state is in place and the announcement replaces the drained one.
  if (am.status->state != AppState::Draining)
    if (auto r = addHostStatesLocked({&am}).front(); !r) return r;
  return announceRouteLocked(am, reason);
}

std::vector<base::Result<void>> MonitorMgr::addHostStatesLocked(const std::vector<appMon*>& ams) {
  std::vector<base::Result<void>> out(ams.size(), base::Ok());
  auto failed = [&](std::size_t i, base::Result<void> r) {
    ++ams[i]->status.Edit().counters.hostCommandFailures;
    out[i] = std::move(r);
  };
  // From the first command on, something may be there to delete.
  for (auto* am : ams) am->hostHeld = true;
  if (deps_.addLoopbacks && ams.size() > 1) {
    std::vector<std::pair<std::string, base::IPPrefix>> items;
    items.reserve(ams.size());
    for (auto* am : ams) items.emplace_back(am->app->Name, am->app->Vip->Net);
    auto added = deps_.addLoopbacks(items);
    for (std::size_t i = 0; i < ams.size(); ++i)
      if (i >= added.size() || !added[i])
        failed(i, i < added.size() ? std::move(added[i]) : base::Fail("no answer to the add"));
  } else {
    for (std::size_t i = 0; i < ams.size(); ++i)
      if (auto r = deps_.addLoopback(ams[i]->app->Name, ams[i]->app->Vip->Net); !r)
        failed(i, std::move(r));
  }

  std::vector<NatRuleSpec> rules;
  std::vector<std::size_t> owners;
  LocalIPs locals(deps_);
  for (std::size_t i = 0; i < ams.size(); ++i) {
    const App& app = *ams[i]->app;
    if (!out[i] || app.NatEntries.empty()) continue;
    const auto& net = app.Vip->Net;
    const auto& local = locals.Of(FamilyOf(net.Addr()));
    if (!local) {
      out[i] = base::Fail("No local address for the NAT rules of {}: {}", app.Name, local.error());
      continue;
    }
    ams[i]->natLocal = *local;
    for (const auto& nat : app.NatEntries) {
      rules.push_back({net.Addr(), *local, nat.Protocol, nat.LPort, nat.DPort});
      owners.push_back(i);
    }
  }
  if (deps_.addNatRules && ams.size() > 1) {
    auto added = deps_.addNatRules(rules);
    for (std::size_t k = 0; k < rules.size(); ++k)
      if ((k >= added.size() || !added[k]) && out[owners[k]])
        failed(owners[k], k < added.size() ? std::move(added[k]) : base::Fail("no answer"));
  } else {
    for (std::size_t k = 0; k < rules.size(); ++k) {
      if (!out[owners[k]]) continue;  // an app's rules after its first failure are not tried
      const auto& n = rules[k];
      if (auto r = deps_.natRule("A", n.vip, n.localAddr, n.protocol, n.lport, n.dport); !r)
        failed(owners[k], std::move(r));
    }
  }
  return out;
}

base::Result<void> MonitorMgr::announceRouteLocked(appMon& am, const std::string& reason) {
  const App& app = *am.app;
  if (auto r = deps_.announce(*app.Vip); !r) {
    return base::Fail("Failed to announce route: {}", r.error());
  }
  am.announced = true;
  recordsChanged();
  am.status.Edit().gracefulShutdown = false;
  ++am.drainEpoch;
  ++am.status.Edit().counters.announcements;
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
  am.status.Edit().gracefulShutdown = false;
  ++am.drainEpoch;  // a drain under way no longer withdraws anything
  ++am.status.Edit().counters.withdrawals;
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
  if (am->status->state == AppState::Draining) return;  // the drain under way serves
  const auto period = config_.Agent.DrainPeriod;
  setState(*am, AppState::Draining, reason);
  if (period <= base::Duration::zero()) {
    finishDrainLocked(am);
    return;
  }
  if (auto r = deps_.announceDraining(*am->app->Vip); !r) {
    LOG_ERROR("Failed to announce route: {}", r.error());
  } else {
    am->status.Edit().gracefulShutdown = true;
  }
  publish(*am);
  if (purpose == DrainPurpose::Shutdown) return;  // CloseAll waits and withdraws
  auto epoch = ++am->drainEpoch;
  auto at = AddSaturated(TimerQueue::Clock::now(), period);
  timers_.Schedule(at, [this, am, epoch] {
    checks_.Post([this, am, epoch] {
      std::lock_guard lock(clMu_);
      if (am->drainEpoch == epoch && am->status->state == AppState::Draining) finishDrainLocked(am);
    });
  });
}

void MonitorMgr::finishDrainLocked(const std::shared_ptr<appMon>& am) {
  if (am->announced) {
    if (auto r = deps_.withdraw(*am->app->Vip); !r) {
      LOG_ERROR("Failed to withdraw route: {}", r.error());
    } else {
      ++am->status.Edit().counters.withdrawals;
    }
    am->announced = false;
    am->status.Edit().gracefulShutdown = false;
  }
  ++am->drainEpoch;
  switch (am->drainPurpose) {
    case DrainPurpose::Maintenance:
      setState(*am, AppState::Drained, std::string(am->status->reason));
      break;
    case DrainPurpose::Shutdown:
      setState(*am, AppState::Down, "withdrawn at shutdown");
      break;
    case DrainPurpose::Removal: {
      setState(*am, AppState::Removed, std::string(am->status->reason));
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
  if (!id.IsSet()) return;  // the queue has stopped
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
