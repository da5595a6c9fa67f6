// The registry side of the monitor manager: Add, Remove, CloseAll and the queries.
#include "controller/monitor/monitor_mgr.h"

#include <optional>
#include <set>

#include "logging/logging.h"

namespace controller {

namespace {

// Rise and fall beyond this are typing errors, not policies (a day of checks at 1 s).
constexpr std::int64_t kMaxRiseFall = 100'000;

}  // namespace

bool SamePolicy(const App& a, const App& b) {
  return a.Rise == b.Rise && a.Fall == b.Fall && a.DrainFile == b.DrainFile;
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
    : config_(std::move(config)), deps_(std::move(deps)) {
  // The configured apps are registered by the caller (AddConfiguredApps) and live in the
  // registry from then on; a second list of 10,000 would only take memory. Swapped out, as
  // assigning an empty list would keep the storage.
  std::vector<config::AppConfig>().swap(config_.Apps);
  // A ticker needs a positive period; a record that skipped FillDefaults still gets one.
  if (config_.Agent.MonitorInterval <= base::Duration::zero() || config_.Agent.Rise < 1 ||
      config_.Agent.Fall < 1)
    FillDefaults(config_);
  if (deps_.peerStatus) peerWorker_.Post([this] { refreshPeers(); });
  if (deps_.onPeerChange) deps_.onPeerChange([this] { recordsChanged(); });
}

MonitorMgr::~MonitorMgr() {
  if (deps_.onPeerChange) deps_.onPeerChange(nullptr);  // no hook runs on a manager going away
  backgroundStop_.Give();
  for (auto& t : background_) t.join();
  timers_.Stop();
  checks_.Stop();
  cleanupWorker_.Stop();
  peerWorker_.Stop();
}

AddResult MonitorMgr::Add(AppPtr app) {
  return add(std::move(app), nullptr);
}

std::vector<AddResult> MonitorMgr::AddAll(const std::vector<AppPtr>& apps) {
  LocalIPs locals(deps_);
  std::vector<AddResult> out;
  out.reserve(apps.size());
  for (const auto& app : apps) out.push_back(add(app, &locals));
  return out;
}

std::optional<AddResult> MonitorMgr::keepEqualLocked(const AppPtr& app) {
  // Equal needs the same name, so only the entry of that name can be Equal; and the entry
  // of that name is never a clash (the names are the same).
  auto same = monitors_.find(app->Name);
  if (same == monitors_.end() || !same->second->app->Equal(*app) ||
      !SamePolicy(*same->second->app, *app))
    return std::nullopt;
  auto msg = fmt::format("App {} already exists", app->Name);
  LOG_INFO("{}", msg);
  auto& am = same->second;
  if (!am->runLoopOn) {
    am->runLoopOn = true;
    startRunLoop(am);
  }
  return AddResult{AddOutcome::AlreadyExists, msg};
}

AddResult MonitorMgr::add(AppPtr app, LocalIPs* locals) {
  // An app held already (each Consul pass repeats every app) is answered before the
  // admission checks, which it passed when it entered.
  {
    std::lock_guard lock(monMu_);
    if (!closing_)
      if (auto kept = keepEqualLocked(app)) return *kept;
  }
  if (auto allowed = mayEnter(*app, locals); !allowed)
    return {AddOutcome::Invalid, allowed.error().message()};
  std::lock_guard lock(monMu_);
  if (closing_) {
    auto msg = fmt::format("Refusing app {}: the agent is shutting down", app->Name);
    LOG_WARNING("{}", msg);
    return {AddOutcome::Refused, msg};
  }
  // Entered meanwhile by another Add of the same app.
  if (auto kept = keepEqualLocked(app)) return *kept;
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
  // run loop is left checking and announcing an app that nothing can reach any more.
  if (same != monitors_.end()) {
    LOG_INFO("Replacing app {} with its new definition", app->Name);
    tearDown(*same->second, "replaced by a new definition");
    vipOwners_.erase(same->second->vipText);
    monitors_.erase(same);
  }

  // The same app still draining or lingering after its removal: the new entry takes its
  // route and host state over, so the old one's withdrawal and deletes must not follow.
  for (auto it = leaving_.begin(); it != leaving_.end();) {
    if (it->second->app->Name == app->Name && it->second->vipText == vip) {
      std::lock_guard cond(clMu_);
      ++it->second->drainEpoch;
      it = leaving_.erase(it);
    } else {
      ++it;
    }
  }

  auto am = std::make_shared<appMon>();
  am->app = app;
  am->vipText = std::move(vip);
  am->runLoopOn = true;
  initStatus(*am);
  monitors_.emplace(app->Name, am);
  vipOwners_[am->vipText] = app->Name;
  startRunLoop(am);
  LOG_INFO("Registered a new app: {}", app->String());
  return {AddOutcome::Registered, {}};
}

void MonitorMgr::Remove(const std::string& appName) {
  removeApp(appName, "unregistered");
}

void MonitorMgr::removeApp(const std::string& appName, const std::string& reason) {
  std::lock_guard lock(monMu_);
  auto it = monitors_.find(appName);
  if (it == monitors_.end()) return;
  auto am = it->second;
  monitors_.erase(it);
  const bool gentle = config_.Agent.DrainPeriod > base::Duration::zero() ||
                      config_.Agent.Linger > base::Duration::zero();
  am->done.Give();  // as in tearDown: no check of this entry acts from here on
  {
    std::lock_guard cond(clMu_);
    if (gentle && am->announced) {
      // Drained first; the VIP stays reserved until the host state has gone.
      leaving_[am.get()] = am;
      stopCleanupLocked(am->app->Name);
      drainLocked(am, reason, DrainPurpose::Removal);
      return;
    }
  }
  tearDown(*am, reason);
  vipOwners_.erase(am->vipText);
  board_.EraseApp(appName);
}

void MonitorMgr::tearDown(appMon& am, const std::string& reason) {
  // Given before waiting for clMu_: a check in progress finishes, and every later one, of
  // this loop, finds the signal given and does nothing, even if it wins the lock first.
  am.done.Give();
  std::lock_guard lock(clMu_);
  if (am.announced) {
    if (auto r = deps_.withdraw(*am.app->Vip); !r) {
      LOG_ERROR("Failed to withdraw route: {}", r.error());
    } else {
      ++am.status.Edit().counters.withdrawals;
    }
    am.announced = false;
  }
  deleteHostState(am);
  stopCleanupLocked(am.app->Name);
  setState(am, AppState::Removed, reason);
}

void MonitorMgr::deleteHostState(appMon& am) {
  const App& app = *am.app;
  const auto& net = app.Vip->Net;
  if (auto r = deps_.deleteLoopback(net); !r) {
    ++am.status.Edit().counters.hostCommandFailures;
    LOG_ERROR("Failed to remove app: {}: {}", app.Name, r.error());
  }
  if (app.NatEntries.empty()) return;
  auto local = am.natLocal.IsSet() ? base::Result<base::IPAddr>(am.natLocal)
                                   : deps_.localIP(FamilyOf(net.Addr()));
  if (!local) {
    LOG_ERROR("Failed to remove app: {}: {}", app.Name, local.error());
    return;
  }
  for (const auto& nat : app.NatEntries) {
    if (auto r = deps_.natRule("D", net.Addr(), *local, nat.Protocol, nat.LPort, nat.DPort); !r) {
      ++am.status.Edit().counters.hostCommandFailures;
      LOG_ERROR("Failed to remove app: {}: {}", app.Name, r.error());
    }
  }
  am.hostHeld = false;
}

void MonitorMgr::stopCleanupLocked(const std::string& name) {
  auto it = cleanups_.find(name);
  if (it == cleanups_.end()) return;
  it->second->Give();
  cleanups_.erase(it);
}

void MonitorMgr::CloseAll(base::StopSignalPtr skipWaits) {
  {
    std::lock_guard lock(monMu_);
    closing_ = true;
  }
  closingChecks_ = true;
  LOG_INFO("Shutting down all open bgp sessions");
  backgroundStop_.Give();

  const auto& agent = config_.Agent;
  if (agent.DrainPeriod > base::Duration::zero()) {
    // Every Up app at once, so shutdown takes one drain period whatever the number of apps.
    std::vector<std::shared_ptr<appMon>> up;
    {
      std::lock_guard lock(monMu_);
      for (const auto& [name, am] : monitors_) up.push_back(am);
    }
    {
      std::lock_guard cond(clMu_);
      for (auto& am : up) {
        if (am->announced && am->status->state != AppState::Draining)
          drainLocked(am, "shutting down", DrainPurpose::Shutdown);
      }
    }
    waitOrSkip(agent.DrainPeriod, skipWaits);
    stopProbes();
    std::lock_guard cond(clMu_);
    for (auto& am : up) {
      if (am->announced && am->status->state == AppState::Draining) finishDrainLocked(am);
    }
  }
  stopProbes();  // a check in progress ends now, so the host state below is not held up
  if (auto r = deps_.shutdown(); !r) LOG_ERROR("Failed to shut-down BGP: {}", r.error());
  {
    // The sessions are gone: every peer's record is null from now on, whatever a refresh
    // still under way brings back.
    std::lock_guard lock(recordsMu_);
    std::size_t peers = records_ && *records_ ? (*records_)->size() : 0;
    records_ =
        std::make_shared<const PeerRecords>(std::vector<std::optional<speaker::PeerRecord>>(peers));
    recordsFinal_ = true;
  }

  {
    std::lock_guard lock(monMu_);
    for (const auto& [name, am] : monitors_) am->done.Give();
  }
  if (agent.Linger > base::Duration::zero()) waitOrSkip(agent.Linger, skipWaits);

  // The session is gone, so routes are not withdrawn one by one. clMu_ is taken so that a
  // check in progress ends before the host state goes, and none that follows acts.
  std::lock_guard lock(monMu_);
  std::lock_guard cond(clMu_);
  std::vector<appMon*> all;
  all.reserve(monitors_.size() + leaving_.size());
  for (const auto& [name, am] : monitors_) all.push_back(am.get());
  for (const auto& [key, am] : leaving_) all.push_back(am.get());
  deleteHostStates(all);
  leaving_.clear();
}

void MonitorMgr::deleteHostStates(const std::vector<appMon*>& entries) {
  if (!deps_.deleteLoopbacks || !deps_.deleteNatRules) {
    for (auto* am : entries) deleteHostState(*am);
    return;
  }
  // Every address in one netlink exchange and every rule in one transaction per family: at
  // thousands of apps one process per item would outlast a service manager's stop timeout.
  std::vector<base::IPPrefix> addrs;
  std::vector<NatRuleSpec> rules;
  std::vector<appMon*> ruleOwners;
  addrs.reserve(entries.size());
  auto failed = [](appMon& am, const base::Result<void>& r) {
    if (r) return;
    ++am.status.Edit().counters.hostCommandFailures;
    LOG_ERROR("Failed to remove app: {}: {}", am.app->Name, r.error());
  };
  LocalIPs locals(deps_);
  for (auto* am : entries) {
    const auto& net = am->app->Vip->Net;
    addrs.push_back(net);
    if (am->app->NatEntries.empty()) continue;
    auto local = am->natLocal.IsSet() ? base::Result<base::IPAddr>(am->natLocal)
                                      : locals.Of(FamilyOf(net.Addr()));
    if (!local) {
      LOG_ERROR("Failed to remove app: {}: {}", am->app->Name, local.error());
      continue;
    }
    for (const auto& nat : am->app->NatEntries) {
      rules.push_back({net.Addr(), *local, nat.Protocol, nat.LPort, nat.DPort});
      ruleOwners.push_back(am);
    }
  }
  auto lo = deps_.deleteLoopbacks(addrs);
  for (std::size_t i = 0; i < entries.size() && i < lo.size(); ++i) failed(*entries[i], lo[i]);
  if (!rules.empty()) {
    auto nat = deps_.deleteNatRules(rules);
    for (std::size_t i = 0; i < ruleOwners.size() && i < nat.size(); ++i)
      failed(*ruleOwners[i], nat[i]);
  }
  for (auto* am : entries) am->hostHeld = false;
}

bool MonitorMgr::Drain(const std::string& appName) {
  return requestDrain(appName, true);
}

bool MonitorMgr::Undrain(const std::string& appName) {
  return requestDrain(appName, false);
}

bool MonitorMgr::requestDrain(const std::string& appName, bool drained) {
  std::shared_ptr<appMon> am;
  std::weak_ptr<RunLoop> loop;
  {
    std::lock_guard lock(monMu_);  // set by startRunLoop under monMu_
    auto it = monitors_.find(appName);
    if (it == monitors_.end()) return false;
    am = it->second;
    loop = am->loop;
  }
  {
    std::lock_guard cond(clMu_);
    {
      std::lock_guard requests(drainMu_);
      if (drained) {
        drainRequests_.insert(appName);
      } else {
        drainRequests_.erase(appName);
      }
    }
    am->status.Edit().drainRequested = drained;
    publish(*am);
  }
  LOG_INFO("{} requested for app {}", drained ? "Drain" : "Undrain", appName);
  // The check acts on the request; it runs now instead of at the next tick.
  if (auto running = loop.lock()) kick(running);
  return true;
}

void MonitorMgr::stopProbes() {
  if (probesStopped_.exchange(true)) return;
  if (deps_.cancelProbes) deps_.cancelProbes();
}

void MonitorMgr::StartHeartbeat(std::chrono::microseconds period, std::function<void()> beat) {
  if (period <= std::chrono::microseconds::zero() || !beat) return;
  scheduleBeat(period, std::make_shared<std::function<void()>>(std::move(beat)));
}

void MonitorMgr::scheduleBeat(std::chrono::microseconds period,
                              std::shared_ptr<std::function<void()>> beat) {
  timers_.Schedule(TimerQueue::Clock::now() + period, [this, period, beat] {
    checks_.Post([this, period, beat] {
      if (backgroundStop_.Given()) return;
      // An action that hangs holds clMu_: the beat waits for it too.
      { std::lock_guard lock(clMu_); }
      (*beat)();
      scheduleBeat(period, beat);
    });
  });
}

void MonitorMgr::StartBackground(std::function<void(const base::StopSignal&)> task) {
  background_.emplace_back([this, task = std::move(task)] { task(backgroundStop_); });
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
  std::vector<std::string> out;
  std::lock_guard lock(monMu_);
  for (const auto& [name, am] : monitors_) {
    if (am->app->Source == "consul" && !names.contains(am->app->Name)) out.push_back(name);
  }
  return out;
}

}  // namespace controller
