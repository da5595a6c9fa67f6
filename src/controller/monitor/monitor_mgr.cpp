// The registry side of the monitor manager: Add, Remove, CloseAll and the queries.
#include "controller/monitor/monitor_mgr.h"

#include <future>
#include <thread>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>

#include "controller/monitor/host_job.h"
#include "controller/monitor/schedule.h"
#include "logging/logging.h"

namespace controller {

namespace {

// Rise and fall beyond this are typing errors, not policies (a day of checks at 1 s).
constexpr std::int64_t kMaxRiseFall = 100'000;

}  // namespace

bool SamePolicy(const App& a, const App& b) {
  return a.Rise == b.Rise && a.Fall == b.Fall && a.DrainFile == b.DrainFile &&
         a.OnChange == b.OnChange;
}

void FillDefaults(config::Config& config) {
  auto& agent = config.Agent;
  if (agent.MonitorInterval < base::Duration::zero()) {
    LOG_WARNING("monitor_interval {} is negative, using the default {}",
                base::FormatDuration(agent.MonitorInterval),
                base::FormatDuration(defaultMonitorInterval));
    agent.MonitorInterval = base::Duration::zero();
  }
  if (agent.MonitorInterval == base::Duration::zero())
    agent.MonitorInterval = defaultMonitorInterval;
  if (agent.CleanupTimer == base::Duration::zero()) agent.CleanupTimer = defaultCleanupTimer;
  if (agent.ShutdownTimeout < base::Duration::zero())
    LOG_WARNING("agent.shutdown_timeout {} is negative, using the default {}",
                base::FormatDuration(agent.ShutdownTimeout),
                base::FormatDuration(defaultShutdownTimeout));
  if (agent.ShutdownTimeout <= base::Duration::zero())
    agent.ShutdownTimeout = defaultShutdownTimeout;
  for (auto [key, value] : {std::pair{"rise", &agent.Rise}, std::pair{"fall", &agent.Fall}}) {
    if (*value < 0) LOG_WARNING("agent.{} {} is below 1, using 1", key, *value);
    if (*value < 1) *value = 1;
    if (*value > kMaxRiseFall) {
      LOG_WARNING("agent.{} {} is above {}, using {}", key, *value, kMaxRiseFall, kMaxRiseFall);
      *value = kMaxRiseFall;
    }
  }
  for (auto [key, value] :
       {std::pair{"drain_period", &agent.DrainPeriod}, std::pair{"linger", &agent.Linger}}) {
    if (*value < base::Duration::zero()) {
      LOG_WARNING("agent.{} {} is negative, using 0", key, base::FormatDuration(*value));
      *value = base::Duration::zero();
    }
  }
}

MonitorMgr::MonitorMgr(config::Config config, MonitorDeps deps)
    : config_(std::move(config)),
      deps_(std::move(deps)),
      loop_(deps_.clock ? *deps_.clock : base::RealClock()) {
  // The configured apps are registered by the caller (AddConfiguredApps) and live in the
  // registry from then on; a second list of 10,000 would only take memory. Swapped out, as
  // assigning an empty list would keep the storage.
  std::vector<config::AppConfig>().swap(config_.Apps);
  // A ticker needs a positive period; a record that skipped FillDefaults still gets one.
  if (config_.Agent.MonitorInterval <= base::Duration::zero() || config_.Agent.Rise < 1 ||
      config_.Agent.Fall < 1)
    FillDefaults(config_);
  // The controller refuses a bgp.route that does not build; nothing then runs.
  if (auto defaults = BuildRoutePolicy(config_.Bgp.Route)) routeDefaults_ = std::move(*defaults);
  if (deps_.peerStatus) peerWorker_.Post([this] { refreshPeers(); });
  if (deps_.onPeerChange) deps_.onPeerChange([this] { recordsChanged(); });
  if (deps_.onHostNetworksChange)
    deps_.onHostNetworksChange([this] { loop_.Post([this] { hostNetworksChanged(); }); });
}

MonitorMgr::~MonitorMgr() {
  if (deps_.onPeerChange) deps_.onPeerChange(nullptr);  // no hook runs on a manager going away
  if (deps_.onHostNetworksChange) deps_.onHostNetworksChange(nullptr);
  backgroundStop_.Give();
  for (auto& t : background_) t.join();
  loop_.Stop();
  probes_.Stop();
  hostWorker_.Stop();
  peerWorker_.Stop();
}

AddResult MonitorMgr::Add(AppPtr app) {
  // An app held already (each Consul pass repeats every app) is answered before the
  // admission checks, which it passed when it entered.
  if (auto kept = onLoop([&] { return closing_ ? std::nullopt : keepEqual(app); })) return *kept;
  if (auto allowed = mayEnter(*app); !allowed)
    return {AddOutcome::Invalid, allowed.error().message()};
  return onLoop([&] { return add(std::move(app)); });
}

std::vector<AddResult> MonitorMgr::AddAll(const std::vector<AppPtr>& apps) {
  // The admission checks read the host: on this thread, then one post for the registry.
  LocalIPs locals(deps_);
  std::vector<AddResult> out(apps.size());
  std::vector<bool> admitted(apps.size());
  for (std::size_t i = 0; i < apps.size(); ++i) {
    auto allowed = mayEnter(*apps[i], &locals);
    admitted[i] = bool(allowed);
    if (!allowed) out[i] = {AddOutcome::Invalid, allowed.error().message()};
  }
  onLoop([&] {
    for (std::size_t i = 0; i < apps.size(); ++i)
      if (admitted[i]) out[i] = add(apps[i]);
    return 0;
  });
  return out;
}

std::optional<AddResult> MonitorMgr::keepEqual(const AppPtr& app) {
  // Equal needs the same name, so only the entry of that name can be Equal; and the entry
  // of that name is never a clash (the names are the same).
  auto same = monitors_.find(app->Name);
  if (same == monitors_.end() || !(*same)->app->Equal(*app) || !SamePolicy(*(*same)->app, *app))
    return std::nullopt;
  auto msg = fmt::format("App {} already exists", app->Name);
  LOG_INFO("{}", msg);
  const auto& am = *same;
  if (!am->runLoopOn) startRunLoop(am);
  return AddResult{AddOutcome::AlreadyExists, msg};
}

AddResult MonitorMgr::add(AppPtr app) {
  if (closing_) {
    auto msg = fmt::format("Refusing app {}: the agent is shutting down", app->Name);
    LOG_WARNING("{}", msg);
    return {AddOutcome::Refused, msg};
  }
  // Entered meanwhile by another Add of the same app.
  if (auto kept = keepEqual(app)) return *kept;
  auto same = monitors_.find(app->Name);

  const auto maxApps = config_.Agent.MaxApps > 0 ? config_.Agent.MaxApps : config::defaultMaxApps;
  if (same == monitors_.end() && std::int64_t(monitors_.size()) >= maxApps)
    return {AddOutcome::Invalid,
            fmt::format("Refusing app {}: the agent holds agent.max_apps ({}) apps", app->Name,
                        maxApps)};

  std::string vip = app->VipText();
  if (auto owner = vipOwners_.find(vip); owner != vipOwners_.end() && owner->second != app->Name) {
    auto msg =
        fmt::format("Error: Vip {} is already being announced by app: {}", vip, owner->second);
    LOG_ERROR("{}", msg);
    return {AddOutcome::VipClash, msg};
  }

  // Same name, other definition: the old entry goes first, as Remove would take it, so no
  // run loop is left checking and announcing an app that nothing can reach any more. Its
  // deletes are queued before anything of the new entry, so they come first.
  if (same != monitors_.end()) {
    LOG_INFO("Replacing app {} with its new definition", app->Name);
    auto old = *same;
    old->removed = true;
    tearDown(old, "replaced by a new definition", nullptr);
    vipOwners_.erase(old->vipText);
    monitors_.erase(same);
  }

  // The same app still draining or lingering after its removal: the new entry takes its
  // route and host state over, so the old one's withdrawal and deletes must not follow.
  for (auto it = leaving_.begin(); it != leaving_.end();) {
    if (it->second->app->Name == app->Name && it->second->vipText == vip) {
      ++it->second->drainEpoch;
      it = leaving_.erase(it);
    } else {
      ++it;
    }
  }

  auto am = std::make_shared<appMon>();
  am->app = app;
  am->vipText = std::move(vip);
  initStatus(*am);
  monitors_.insert(am);
  vipOwners_[am->vipText] = app->Name;
  startRunLoop(am);
  LOG_INFO("Registered a new app: {}", app->String());
  return {AddOutcome::Registered, {}};
}

void MonitorMgr::Remove(const std::string& appName) {
  removeAndWait(appName, "unregistered");
}

void MonitorMgr::removeAndWait(const std::string& appName, const std::string& reason) {
  // Answered once the host state is gone (or the drain before it has begun).
  auto done = std::make_shared<std::promise<void>>();
  auto gone = done->get_future();
  onLoop([&] {
    removeApp(appName, reason, [done] { done->set_value(); });
    return 0;
  });
  gone.wait();
}

void MonitorMgr::removeApp(const std::string& appName, const std::string& reason,
                           std::function<void()> then) {
  auto it = monitors_.find(appName);
  if (it == monitors_.end()) {
    if (then) then();
    return;
  }
  auto am = *it;
  monitors_.erase(it);
  const bool gentle = config_.Agent.DrainPeriod > base::Duration::zero() ||
                      config_.Agent.Linger > base::Duration::zero();
  stopRunLoop(am);  // no check of this entry acts from here on
  if (gentle && am->announced) {
    // Drained first; the VIP stays reserved until the host state has gone.
    leaving_[am.get()] = am;
    stopCleanup(*am);
    drain(am, reason, DrainPurpose::Removal);
    if (then) then();
    return;
  }
  am->removed = true;
  vipOwners_.erase(am->vipText);
  board_.EraseApp(appName);
  tearDown(am, reason, std::move(then));
}

void MonitorMgr::tearDown(const EntryPtr& am, const std::string& reason,
                          std::function<void()> then) {
  am->cancelled = true;
  stopRunLoop(am);
  stopCleanup(*am);
  // A check in flight finishes first (its effect is queued before these), and nothing of
  // this entry acts after them.
  auto withdraw = std::make_shared<HostJob>(HostJob::Kind::Withdraw, am);
  withdraw->forget = true;
  withdraw->then = [this, am](HostJob& j) {
    if (!j.result) LOG_ERROR("{}", j.result.error());
    if (j.acted) ++am->status.Edit().counters.withdrawals;
    if (am->announced) recordsChanged();
    am->announced = false;
  };
  queueHost(std::move(withdraw));
  deleteHostState(am, false, [this, am, reason, then = std::move(then)] {
    setState(*am, AppState::Removed, reason);
    if (then) then();
  });
}

bool MonitorMgr::CloseAll(base::StopSignalPtr skipWaits) {
  const auto& agent = config_.Agent;
  // One deadline for every step, on the loop's clock.
  const auto deadline = AddSaturated(loop_.Now(), agent.ShutdownTimeout);
  onLoop([&] {
    closing_ = true;
    closingChecks_ = true;
    return 0;
  });
  LOG_INFO("Shutting down all open bgp sessions");
  backgroundStop_.Give();
  // Waits on this thread for the host work queued by `queue` (on the loop); false when the
  // deadline came first. `step` names it for the error.
  std::string step;
  auto afterQueued = [&](const char* what, std::function<void()> queue) {
    step = what;
    auto ended = base::NewStopSignal();
    auto done = std::make_shared<std::atomic<bool>>(false);
    onLoop([&] {
      if (queue) queue();
      afterHostWork([ended, done] {
        *done = true;
        ended->Give();
      });
      return 0;
    });
    auto timer = loop_.Schedule(deadline, [ended] { ended->Give(); });
    if (!timer.IsSet()) return false;  // the loop has stopped
    ended->Wait();
    loop_.Cancel(timer);
    return done->load();
  };
  auto timedOut = [&] {
    // What is not confirmed: the step under way and every app whose host state the host
    // worker has not reported removed. The journal keeps them for the next start.
    auto held = onLoop([&] {
      std::vector<std::string> out;
      for (const auto& am : monitors_)
        if (am->hostHeld) out.push_back(am->app->Name);
      for (const auto& [key, am] : leaving_)
        if (am->hostHeld) out.push_back(am->app->Name);
      return out;
    });
    std::string apps;
    for (std::size_t i = 0; i < held.size() && i < 20; ++i)
      apps += fmt::format("{}{}", i ? ", " : "", held[i]);
    if (held.size() > 20) apps += fmt::format(" and {} more", held.size() - 20);
    LOG_ERROR(
        "Shutdown did not end within agent.shutdown_timeout ({}): {} not confirmed{}{}; the "
        "journal keeps the host state for the next start",
        base::FormatDuration(agent.ShutdownTimeout), step, held.empty() ? "" : "; host state of ",
        apps);
    return false;
  };

  if (agent.DrainPeriod > base::Duration::zero()) {
    // Every Up app at once, so shutdown takes one drain period whatever the number of apps.
    auto up = onLoop([&] {
      std::vector<EntryPtr> out;
      for (const auto& am : monitors_) {
        out.push_back(am);
        if (am->announced && am->status->state != AppState::Draining)
          drain(am, "shutting down", DrainPurpose::Shutdown);
      }
      return out;
    });
    waitOrSkip(std::min(AddSaturated(loop_.Now(), agent.DrainPeriod), deadline), skipWaits);
    stopProbes();
    if (!afterQueued("the withdrawals", [&] {
          for (auto& am : up)
            if (am->announced && am->status->state == AppState::Draining) finishDrain(am);
        }))
      return timedOut();
  }
  stopProbes();  // a check in progress ends now, so the host state below is not held up
  if (!afterQueued("the BGP shutdown", [&] {
        auto job = std::make_shared<HostJob>(HostJob::Kind::Shutdown);
        job->then = [](HostJob& j) {
          if (!j.result) LOG_ERROR("Failed to shut-down BGP: {}", j.result.error());
        };
        queueHost(std::move(job));
      }))
    return timedOut();
  {
    // The sessions are gone: every peer's record is null from now on, whatever a refresh
    // still under way brings back.
    std::lock_guard lock(recordsMu_);
    std::size_t peers = records_ && *records_ ? (*records_)->size() : 0;
    records_ =
        std::make_shared<const PeerRecords>(std::vector<std::optional<speaker::PeerRecord>>(peers));
    recordsFinal_ = true;
  }

  onLoop([&] {
    for (const auto& am : monitors_) {
      am->cancelled = true;
      stopRunLoop(am);
    }
    return 0;
  });
  if (agent.Linger > base::Duration::zero())
    waitOrSkip(std::min(AddSaturated(loop_.Now(), agent.Linger), deadline), skipWaits);

  // The session is gone, so routes are not withdrawn one by one. The host worker runs these
  // after every effect queued before, and no check acts after them.
  if (!afterQueued("the removal of the host state", [&] {
        for (const auto& am : monitors_) deleteHostState(am, true, nullptr);
        for (const auto& [key, am] : leaving_) deleteHostState(am, true, nullptr);
      }))
    return timedOut();
  onLoop([&] {
    leaving_.clear();
    return 0;
  });
  return true;
}

bool MonitorMgr::Drain(const std::string& appName) {
  return requestDrain(appName, true);
}

bool MonitorMgr::Undrain(const std::string& appName) {
  return requestDrain(appName, false);
}

bool MonitorMgr::requestDrain(const std::string& appName, bool drained) {
  return onLoop([&] {
    auto it = monitors_.find(appName);
    if (it == monitors_.end()) return false;
    auto am = *it;
    if (drained) {
      drainRequests_.insert(appName);
    } else {
      drainRequests_.erase(appName);
    }
    am->status.Edit().drainRequested = drained;
    publish(*am);
    LOG_INFO("{} requested for app {}", drained ? "Drain" : "Undrain", appName);
    // The check acts on the request; it runs now instead of at the next tick.
    kick(am);
    return true;
  });
}

void MonitorMgr::KeepDrainRequests(const std::vector<std::string>& names) {
  onLoop([&] {
    drainRequests_.insert(names.begin(), names.end());
    return 0;
  });
}

void MonitorMgr::stopProbes() {
  if (probesStopped_.exchange(true)) return;
  if (deps_.cancelProbes) deps_.cancelProbes();
}

void MonitorMgr::StartHeartbeat(std::chrono::microseconds period, std::function<void()> beat) {
  if (period <= std::chrono::microseconds::zero() || !beat) return;
  auto shared = std::make_shared<std::function<void()>>(std::move(beat));
  loop_.Post([this, period, shared] { scheduleBeat(period, shared); });
}

void MonitorMgr::scheduleBeat(std::chrono::microseconds period,
                              std::shared_ptr<std::function<void()>> beat) {
  // On the loop: a loop that stops turning stops the beats.
  loop_.Schedule(loop_.Now() + period, [this, period, beat] {
    if (backgroundStop_.Given()) return;
    (*beat)();
    scheduleBeat(period, beat);
  });
}

void MonitorMgr::StartBackground(std::function<void(const base::StopSignal&)> task) {
  background_.emplace_back([this, task = std::move(task)] { task(backgroundStop_); });
}

bool MonitorMgr::WaitIdle(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // A barrier due now: it runs after every task posted and every timer due before it.
    auto idle = std::make_shared<std::promise<bool>>();
    auto answer = idle->get_future();
    if (!loop_
             .Schedule(loop_.Now(),
                       [this, idle] {
                         auto next = loop_.NextDeadline();
                         idle->set_value(inFlight_ == 0 && hostQueue_.empty() && !hostBusy_ &&
                                         !flushQueued_ && !loop_.HasPosted() &&
                                         !(next && *next <= loop_.Now()));
                       })
             .IsSet())
      return false;
    if (answer.wait_until(end) != std::future_status::ready) return false;
    if (answer.get()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

base::Result<std::optional<speaker::PeerRecord>> MonitorMgr::GetInfo() {
  if (!recordsFromSnapshot()) return deps_.peerInfo();
  auto peers = GetPeers();
  if (!peers) return base::Fail(peers.error());
  if (peers->empty()) return std::optional<speaker::PeerRecord>{};
  return peers->front();  // the first peer's, as the speaker's own answer for /info
}

base::Result<std::vector<std::optional<speaker::PeerRecord>>> MonitorMgr::GetPeers() {
  if (!deps_.peerInfos) return std::vector<std::optional<speaker::PeerRecord>>{};
  if (!recordsFromSnapshot()) return deps_.peerInfos();
  std::shared_ptr<const PeerRecords> records;
  {
    std::lock_guard lock(recordsMu_);
    records = records_;
  }
  if (!records) return deps_.peerInfos();  // only before the first refresh has ended
  return *records;
}

std::vector<std::string> MonitorMgr::ConsulAppsNotListed(const std::vector<std::string>& listed) {
  std::set<std::string, std::less<>> names(listed.begin(), listed.end());
  return onLoop([&] {
    std::vector<std::string> out;
    for (const auto& am : monitors_) {
      if (am->app->Source == "consul" && !names.contains(am->app->Name))
        out.push_back(am->app->Name);
    }
    return out;
  });
}

}  // namespace controller
