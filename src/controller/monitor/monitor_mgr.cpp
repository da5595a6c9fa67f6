// The registry side of the monitor manager: Add, Remove, CloseAll and the queries.
#include "controller/monitor/monitor_mgr.h"

#include <set>

#include "logging/logging.h"

namespace controller {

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
}

MonitorMgr::MonitorMgr(config::Config config, MonitorDeps deps)
    : config_(std::move(config)), deps_(std::move(deps)) {
  // A ticker needs a positive period; a record that skipped FillDefaults still gets one.
  if (config_.Agent.MonitorInterval <= base::Duration::zero()) FillDefaults(config_);
}

MonitorMgr::~MonitorMgr() {
  backgroundStop_.Give();
  for (auto& t : background_) t.join();
  timers_.Stop();
  checks_.Stop();
  cleanupWorker_.Stop();
}

AddResult MonitorMgr::Add(AppPtr app) {
  if (auto allowed = mayEnter(*app); !allowed)
    return {AddOutcome::Invalid, allowed.error().message()};
  std::lock_guard lock(monMu_);
  if (closing_) {
    auto msg = fmt::format("Refusing app {}: the agent is shutting down", app->Name);
    LOG_WARNING("{}", msg);
    return {AddOutcome::Refused, msg};
  }

  // Equal needs the same name, so only the entry of that name can be Equal; and the entry
  // of that name is never a clash (the names are the same).
  auto same = monitors_.find(app->Name);
  if (same != monitors_.end() && same->second->app->Equal(*app)) {
    auto msg = fmt::format("App {} already exists", app->Name);
    LOG_INFO("{}", msg);
    auto& am = same->second;
    if (!am->runLoopOn) {
      am->runLoopOn = true;
      startRunLoop(am);
    }
    return {AddOutcome::AlreadyExists, msg};
  }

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
    tearDown(*same->second);
    vipOwners_.erase(same->second->vipText);
    monitors_.erase(same);
  }

  auto am = std::make_shared<appMon>();
  am->app = app;
  am->vipText = std::move(vip);
  am->runLoopOn = true;
  monitors_.emplace(app->Name, am);
  vipOwners_[am->vipText] = app->Name;
  startRunLoop(am);
  LOG_INFO("Registered a new app: {}", app->String());
  return {AddOutcome::Registered, {}};
}

void MonitorMgr::Remove(const std::string& appName) {
  std::lock_guard lock(monMu_);
  auto it = monitors_.find(appName);
  if (it == monitors_.end()) return;
  tearDown(*it->second);
  vipOwners_.erase(it->second->vipText);
  monitors_.erase(it);
}

void MonitorMgr::tearDown(appMon& am) {
  // Given before waiting for clMu_: a check in progress finishes, and every later one, of
  // this loop, finds the signal given and does nothing, even if it wins the lock first.
  am.done->Give();
  std::lock_guard lock(clMu_);
  if (am.announced) {
    if (auto r = deps_.withdraw(*am.app->Vip); !r) {
      LOG_ERROR("Failed to withdraw route: {}", r.error());
    }
    am.announced = false;
  }
  deleteHostState(*am.app);
  stopCleanupLocked(am.app->Name);
}

void MonitorMgr::deleteHostState(const App& app) {
  const auto& net = app.Vip->Net;
  if (auto r = deps_.deleteLoopback(net); !r) {
    LOG_ERROR("Failed to remove app: {}: {}", app.Name, r.error());
  }
  if (app.NatEntries.empty()) return;
  auto local = deps_.localIP(FamilyOf(net.Addr()));
  if (!local) {
    LOG_ERROR("Failed to remove app: {}: {}", app.Name, local.error());
    return;
  }
  for (const auto& nat : app.NatEntries) {
    if (auto r = deps_.natRule("D", net.Addr(), *local, nat.Protocol, nat.LPort, nat.DPort); !r) {
      LOG_ERROR("Failed to remove app: {}: {}", app.Name, r.error());
    }
  }
}

void MonitorMgr::stopCleanupLocked(const std::string& name) {
  auto it = cleanups_.find(name);
  if (it == cleanups_.end()) return;
  it->second->Give();
  cleanups_.erase(it);
}

void MonitorMgr::CloseAll() {
  {
    std::lock_guard lock(monMu_);
    closing_ = true;
  }
  LOG_INFO("Shutting down all open bgp sessions");
  backgroundStop_.Give();
  if (auto r = deps_.shutdown(); !r) LOG_ERROR("Failed to shut-down BGP: {}", r.error());

  // The session is gone, so routes are not withdrawn one by one. clMu_ is taken so that a
  // check in progress ends before the host state goes, and none that follows acts.
  std::lock_guard lock(monMu_);
  for (const auto& [name, am] : monitors_) am->done->Give();
  std::lock_guard cond(clMu_);
  for (const auto& [name, am] : monitors_) deleteHostState(*am->app);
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
      (*beat)();
      scheduleBeat(period, beat);
    });
  });
}

void MonitorMgr::StartBackground(std::function<void(const base::StopSignal&)> task) {
  background_.emplace_back([this, task = std::move(task)] { task(backgroundStop_); });
}

base::Result<std::optional<speaker::PeerRecord>> MonitorMgr::GetInfo() {
  return deps_.peerInfo();
}

base::Result<std::vector<std::optional<speaker::PeerRecord>>> MonitorMgr::GetPeers() {
  if (!deps_.peerInfos) return std::vector<std::optional<speaker::PeerRecord>>{};
  return deps_.peerInfos();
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
