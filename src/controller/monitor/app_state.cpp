// The app's state as an operator sees it: the announce, withdraw and drain steps that change
// it, each change logged once with its reason, and the status every change publishes. All of
// it runs on the serve loop; the host worker makes the changes and reports back.
#include <sys/stat.h>

#include "controller/app/vip_policy.h"
#include "controller/monitor/host_job.h"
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
  st.degradedMonitors.resize(app.DegradedMonitors.size());
  st.rise = riseOf(app);
  st.fall = fallOf(app);
  st.since = WallClock::now();
  st.reason = reasons_.Intern("registered");
  st.drainRequested = drainRequests_.contains(app.Name);
  publish(am);
}

void MonitorMgr::setState(appMon& am, AppState s, const std::string& reason) {
  if (am.status->state == s) return;
  const AppState was = am.status->state;
  auto& st = am.status.Edit();
  st.state = s;
  st.since = WallClock::now();
  st.reason = reasons_.Intern(reason);
  LOG_INFO("App {} is {}: {}", am.app->Name, StateName(s), reason);
  runOnChange(am, was);
}

void MonitorMgr::runOnChange(const appMon& am, AppState was) {
  const std::string& cmd = am.app->OnChange ? *am.app->OnChange : config_.Agent.OnChange;
  if (cmd.empty() || !deps_.onChange) return;
  auto limit = config_.Agent.OnChangeTimeout > base::Duration::zero()
                   ? config_.Agent.OnChangeTimeout
                   : config_.Agent.MonitorInterval;
  deps_.onChange(StateChangeEvent{am.app->Name, am.vipText,
                                  std::string(StateName(am.status->state)),
                                  std::string(StateName(was)), am.status->reason.str(), cmd,
                                  std::chrono::duration_cast<std::chrono::nanoseconds>(limit)});
}

void MonitorMgr::publish(appMon& am) {
  if (am.removed) return;  // off the board already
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

std::optional<std::string> MonitorMgr::maintenance(appMon& am, bool drainFilePresent) {
  auto& st = am.status.Edit();
  st.drainRequested = drainRequests_.contains(am.app->Name);
  st.drainFilePresent = !am.app->DrainFile.empty() && drainFilePresent;
  if (st.drainRequested) return "drain requested";
  if (st.drainFilePresent) return fmt::format("drain file {} exists", am.app->DrainFile);
  return std::nullopt;
}

void MonitorMgr::decide(const EntryPtr& o, Probed probed, std::function<void()> then) {
  appMon& am = *o;
  // A stop given while the probes ran (removal, shutdown) wins: its teardown may already
  // have deleted the host state this check would otherwise add again.
  // Stopped probes say nothing about the service: such a check changes nothing.
  if (am.stopped || probesStopped_) return then();
  const App& app = *am.app;
  std::optional<std::string> degradedWhy;
  CheckResult outcome = recordProbes(am, probed.probes, degradedWhy);
  // A failing check's text is written only where it is used: most failing checks (a Down app
  // with one monitor, an app waiting for its cleanup) change nothing that would show it.
  auto reason = [&]() -> std::string& {
    if (!outcome.pass && outcome.reason.empty()) outcome.reason = failureText(app, probed.probes);
    return outcome.reason;
  };
  // An address or route that appeared after the VIP entered may collide with it now: such a
  // VIP pulls the host's own traffic, which is worse than the VIP being down. It fails at
  // once, whatever the fall count, and is withdrawn even where a down route stays announced.
  std::optional<std::string> collision;
  if ((outcome.pass || am.announced) && deps_.hostNetworks)
    if (auto host = deps_.hostNetworks())
      if (auto what = HostCollision(app.Vip->Net, *host))
        collision = fmt::format("VIP {} {}", app.VipText(), *what);
  if (collision) {
    if (am.announced) LOG_ERROR("App {}: {}: its route is withdrawn", app.Name, *collision);
    outcome = CheckResult::Fail(*collision);
  }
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
  if (outcome.pass)
    gradeCheck(am, std::move(degradedWhy), !am.announced || am.routeState == RouteState::Down);
  // (A down app whose route stays announced keeps the reason it went down with.)
  if (!outcome.pass && am.status->state == AppState::Down && !am.announced) {
    // Down and failing (an app that has not come up yet): the status shows why, and the
    // first time is logged, once.
    const std::string_view why = app.Monitors.size() == 1 && !probed.probes.empty()
                                     ? std::string_view(probed.probes.back().result.reason)
                                     : std::string_view(reason());
    if (!am.downLogged) {
      am.downLogged = true;
      releaseAdoptedHostState(o);
      LOG_INFO("App {} is {}: {}", app.Name, StateName(AppState::Down), why);
    }
    if (st.reason != why) st.reason = reasons_.Intern(why);
  }
  const bool failed = !outcome.pass && (st.consecutiveFailures >= st.fall || collision);
  const bool risen = outcome.pass && st.consecutivePasses >= st.rise;
  auto maint = maintenance(am, probed.drainFilePresent);

  // `st` is not used from here on: a call below may publish the record.
  switch (am.status->state) {
    case AppState::Up:
    case AppState::Degraded:
      // From CloseAll on nothing is announced anew: a failing app is withdrawn.
      if (failed)
        return goDown(o, std::move(reason()), !collision && !closingChecks_, std::move(then));
      if (maint) {
        drain(o, *maint, DrainPurpose::Maintenance);
      } else if (healthyRoute(am) != am.routeState && !closingChecks_) {
        return regrade(o, healthyRoute(am),
                       am.degraded ? am.degradedReason.str() : "every degraded monitor passes",
                       std::move(then));
      }
      break;
    case AppState::Draining:
      // A dead service is not drained towards: a failing monitor withdraws at once (where a
      // down route stays announced, the drain ends now instead, with no cleanup timer).
      if (failed) {
        if (!collision && keepsDownAnnounced(app)) return finishDrain(o, std::move(then));
        return fail(o, std::move(reason()), std::move(then));
      }
      if (!maint && am.drainPurpose == DrainPurpose::Maintenance) {
        // Undrained while failing: a route kept announced when down goes back to that.
        RouteState to = outcome.pass ? healthyRoute(am) : am.routeState;
        return announce(o, HostJob::Kind::Announce, to, "undrained; " + reason(), std::move(then));
      }
      break;
    case AppState::Down:
      if (am.announced) {  // down, its route kept announced with the down attributes
        if (collision) return fail(o, std::move(reason()), std::move(then));
        if (maint) {
          drain(o, *maint, DrainPurpose::Maintenance);
        } else if (risen && !closingChecks_) {
          return announce(o, HostJob::Kind::Announce, healthyRoute(am), std::move(reason()),
                          std::move(then));
        }
        break;
      }
      [[fallthrough]];
    case AppState::CleanupPending:
    case AppState::Drained:
      if (maint) {
        if (am.status->state != AppState::Drained) {
          stopCleanup(am);  // kept until undrained, not cleaned up
          setState(am, AppState::Drained, *maint);
        }
      } else if (risen && !closingChecks_) {
        return rise(o, std::move(reason()), std::move(then));
      } else if (am.status->state == AppState::Drained) {
        setState(am, AppState::Down, "undrained; " + reason());
      }
      break;
    case AppState::Removed:
      break;
  }
  publish(am);
  then();
}

void MonitorMgr::gradeCheck(appMon& am, std::optional<std::string> why, bool rising) {
  if (am.app->DegradedMonitors.empty()) return;
  const auto& st = *am.status;
  if (why) {
    ++am.degradedChecks;
    am.cleanChecks = 0;
    if (am.degradedReason != *why) am.degradedReason = reasons_.Intern(*why);
  } else {
    ++am.cleanChecks;
    am.degradedChecks = 0;
  }
  // An app not announced yet comes up as this check finds it, rather than announcing the up
  // attributes first and the degraded ones a few checks later.
  if (rising) {
    am.degraded = am.degradedChecks > 0;
  } else if (am.degradedChecks >= st.fall) {
    am.degraded = true;
  } else if (am.cleanChecks >= st.rise) {
    am.degraded = false;
  }
}

bool MonitorMgr::keepsDownAnnounced(const App& app) const {
  return AnnouncedWhenDown(*app.Vip->Policy, routeDefaults_);
}

void MonitorMgr::rise(const EntryPtr& am, std::string reason, std::function<void()> then) {
  // From the first command on, something may be there to delete.
  am->hostHeld = true;
  RouteState to = healthyRoute(*am);
  if (to == RouteState::Degraded) reason = am->degradedReason.str();
  announce(am, HostJob::Kind::Rise, to, std::move(reason), std::move(then));
}

void MonitorMgr::regrade(const EntryPtr& am, RouteState to, std::string reason,
                         std::function<void()> then) {
  const auto& policy = *am->app->Vip->Policy;
  if (ResolveRoute(policy, routeDefaults_, to) !=
      ResolveRoute(policy, routeDefaults_, am->routeState)) {
    return announce(am, HostJob::Kind::Announce, to, std::move(reason), std::move(then));
  }
  // The same attributes either way: nothing to tell the routers.
  am->routeState = to;
  setState(*am, to == RouteState::Degraded ? AppState::Degraded : AppState::Up, reason);
  publish(*am);
  then();
}

void MonitorMgr::goDown(const EntryPtr& am, std::string reason, bool mayStay,
                        std::function<void()> then) {
  if (!mayStay || !keepsDownAnnounced(*am->app))
    return fail(am, std::move(reason), std::move(then));
  am->degraded = false;
  am->degradedChecks = am->cleanChecks = 0;
  announce(am, HostJob::Kind::Announce, RouteState::Down,
           reason + " (kept announced with the down attributes)", std::move(then));
}

void MonitorMgr::announce(const EntryPtr& am, HostJob::Kind kind, RouteState route,
                          std::string reason, std::function<void()> then) {
  auto job = std::make_shared<HostJob>(kind, am);
  job->route = route;
  job->then = [this, am, route, reason = std::move(reason), then = std::move(then)](HostJob& j) {
    am->status.Edit().counters.hostCommandFailures += std::uint64_t(j.hostFailures);
    if (j.natLocal.IsSet()) am->natLocal = j.natLocal;
    if (j.acted) {
      am->announced = true;
      recordsChanged();
      if (!am->removed) announced(*am, reason, route);
    }
    if (!j.result) LOG_ERROR("{}", j.result.error());
    publish(*am);
    then();
  };
  queueHost(std::move(job));
}

void MonitorMgr::announced(appMon& am, const std::string& reason, RouteState route) {
  am.status.Edit().gracefulShutdown = false;
  ++am.drainEpoch;
  ++am.status.Edit().counters.announcements;
  am.routeState = route;
  stopCleanup(am);
  switch (route) {
    case RouteState::Up:
      return setState(am, AppState::Up, reason);
    case RouteState::Degraded:
      return setState(am, AppState::Degraded, reason);
    case RouteState::Down:
      am.downLogged = true;
      return setState(am, AppState::Down, reason);
  }
}

void MonitorMgr::fail(const EntryPtr& am, std::string reason, std::function<void()> then) {
  auto job = std::make_shared<HostJob>(HostJob::Kind::Withdraw, am);
  job->then = [this, am, reason = std::move(reason), then = std::move(then)](HostJob& j) {
    if (!j.result) {
      LOG_ERROR("{}", j.result.error());  // still Up: the next failing check tries again
    } else if (!am->removed) {
      am->announced = false;
      recordsChanged();
      am->status.Edit().gracefulShutdown = false;
      ++am->drainEpoch;  // a drain under way no longer withdraws anything
      if (j.acted) ++am->status.Edit().counters.withdrawals;
      startCleanup(am);
      setState(*am, AppState::CleanupPending, reason);
    }
    publish(*am);
    then();
  };
  queueHost(std::move(job));
}

void MonitorMgr::drain(const EntryPtr& am, const std::string& reason, DrainPurpose purpose) {
  am->drainPurpose = purpose;
  if (am->status->state == AppState::Draining) return;  // the drain under way serves
  const auto period = config_.Agent.DrainPeriod;
  setState(*am, AppState::Draining, reason);
  if (period <= base::Duration::zero()) {
    finishDrain(am);
    return;
  }
  auto job = std::make_shared<HostJob>(HostJob::Kind::AnnounceDraining, am);
  job->route = am->routeState;
  job->then = [this, am](HostJob& j) {
    if (!j.result) {
      LOG_ERROR("{}", j.result.error());
    } else if (am->status->state == AppState::Draining) {
      am->status.Edit().gracefulShutdown = true;
    }
    publish(*am);
  };
  queueHost(std::move(job));
  publish(*am);
  if (purpose == DrainPurpose::Shutdown) return;  // CloseAll waits and withdraws
  auto epoch = ++am->drainEpoch;
  loop_.Schedule(AddSaturated(loop_.Now(), period), [this, am, epoch] {
    if (am->drainEpoch == epoch && am->status->state == AppState::Draining) finishDrain(am);
  });
}

void MonitorMgr::finishDrain(const EntryPtr& am, std::function<void()> then) {
  ++am->drainEpoch;
  auto job = std::make_shared<HostJob>(HostJob::Kind::Withdraw, am);
  job->forget = true;
  job->then = [this, am, then = std::move(then)](HostJob& j) {
    if (!j.result) LOG_ERROR("{}", j.result.error());
    if (j.acted) ++am->status.Edit().counters.withdrawals;
    if (am->announced) recordsChanged();
    am->announced = false;
    am->status.Edit().gracefulShutdown = false;
    switch (am->drainPurpose) {
      case DrainPurpose::Maintenance:
        setState(*am, AppState::Drained, am->status->reason.str());
        break;
      case DrainPurpose::Shutdown:
        setState(*am, AppState::Down, "withdrawn at shutdown");
        break;
      case DrainPurpose::Removal: {
        setState(*am, AppState::Removed, am->status->reason.str());
        // Nothing once a new entry of the name took the app over (Add drops it from leaving_).
        loop_.Schedule(AddSaturated(loop_.Now(), config_.Agent.Linger),
                       [this, am] { finishRemoval(am); });
        break;
      }
    }
    publish(*am);
    if (then) then();
  };
  queueHost(std::move(job));
}

void MonitorMgr::finishRemoval(const EntryPtr& am) {
  if (leaving_.erase(am.get()) == 0) return;  // CloseAll took it
  auto now = monitors_.find(am->app->Name);
  // The name came back with the same VIP while this one lingered: that app holds the address.
  bool reused = now != monitors_.end() && (*now)->vipText == am->vipText;
  if (!reused) {
    deleteHostState(am, false, nullptr);
    if (auto owner = vipOwners_.find(am->vipText);
        owner != vipOwners_.end() && owner->second == am->app->Name)
      vipOwners_.erase(owner);
  }
  if (now == monitors_.end()) board_.EraseApp(am->app->Name);
}

void MonitorMgr::startCleanup(const EntryPtr& am) {
  stopCleanup(*am);  // a stale timer that already ran out
  std::string name = am->app->Name;
  am->cleanup =
      loop_.Schedule(AddSaturated(loop_.Now(), config_.Agent.CleanupTimer), [this, am, name] {
        am->cleanup = {};
        LOG_INFO("Cleaning up app {}", name);
        auto it = monitors_.find(name);
        if (it == monitors_.end() || *it != am) return;
        removeApp(name, "cleanup timer ran out");
      });
}

void MonitorMgr::stopCleanup(appMon& am) {
  if (!am.cleanup.IsSet()) return;
  loop_.Cancel(am.cleanup);
  am.cleanup = {};
}

void MonitorMgr::waitOrSkip(TimerQueue::Clock::time_point until, const base::StopSignalPtr& skip) {
  auto ended = base::NewStopSignal();
  auto id = loop_.Schedule(until, [ended] { ended->Give(); });
  if (!id.IsSet()) return;  // the loop has stopped
  if (skip) skip->OnGive([ended] { ended->Give(); });
  ended->Wait();
  loop_.Cancel(id);
}

void MonitorMgr::refreshPeers() {
  board_.PutPeers(deps_.peerStatus());
  if (recordsFromSnapshot()) refreshRecords();
  // Once a second, from the loop onto this worker; both stop with the manager.
  loop_.Schedule(loop_.Now() + std::chrono::seconds(1),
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
