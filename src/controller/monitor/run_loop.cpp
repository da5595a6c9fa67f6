// The run loops and their checks, and the probes that run off the serve loop.
//
// A run loop is a small state record on the serve loop driven by three kinds of events: its
// ticks, the end of a check and its stop. It behaves as a thread that checks at once, then
// waits on a ticker and the stop: ticks keep a fixed schedule from the end of the first
// check; a tick that comes while a check is under way waits (one at most, the others are
// dropped), so the next check follows the running one at once. A run loop started in a burst
// of registrations keeps its app's phase of the interval (a hash of its name) instead of the
// end of its first check. A check ends once its outcome is acted on: the probes off the loop,
// the decision on it, the host worker's part off it again.
#include <sys/stat.h>

#include <algorithm>

#include "controller/app/vip_policy.h"
#include "controller/monitor/monitor_mgr.h"
#include "controller/monitor/schedule.h"
#include "logging/logging.h"

namespace controller {

bool MonitorMgr::inBurst() {
  const auto now = loop_.Now();
  if (now - burstStart_ > kBurstWindow) {
    burstStart_ = now;
    burstCount_ = 0;
  }
  return ++burstCount_ > kLoneRegistrations;
}

void MonitorMgr::startRunLoop(const EntryPtr& am) {
  am->runLoopOn = true;
  am->stopped = false;
  am->exited = false;
  am->first = true;
  am->tickPending = false;
  am->period = config_.Agent.MonitorInterval;
  am->origin = {};
  // (A period beyond a day is not spread: its grid arithmetic could leave the clock's range.)
  if (inBurst() && am->period <= std::chrono::hours(24)) {
    // One of many registered at once: checked at once too (the pool bounds how many probes
    // run together), but its ticks keep the app's phase of the interval, so the burst's later
    // checks are spread over it instead of coming all at the same instant.
    // The grid starts on a slot of a thousandth of the period (at most 1 ms): the ticks of
    // thousands of apps then come some at a time, each group on one wakeup of the loop and of
    // the probers, instead of one wakeup each.
    auto wait = UntilPhase(am->app->Name, am->period, WallClock::now());
    am->origin = TickSlot(loop_.Now() + wait - am->period, am->period);
  }
  am->busy = true;
  startCheck(am);
}

void MonitorMgr::startCheck(const EntryPtr& am) {
  if (am->first) LOG_INFO("Starting run-loop for app {}", am->app->Name);
  if (am->stopped) return finishCheck(am);
  ++inFlight_;
  probe(am->app, [this, am](Probed probed) {
    --inFlight_;
    onProbed(am, std::move(probed));
  });
}

void MonitorMgr::onProbed(const EntryPtr& am, Probed probed) {
  decide(am, std::move(probed), [this, am] { finishCheck(am); });
}

void MonitorMgr::finishCheck(const EntryPtr& am) {
  if (am->first) {
    am->first = false;
    // Ticks follow the end of the first check, or the app's phase (a burst).
    if (am->origin == TimerQueue::Clock::time_point{}) am->origin = loop_.Now();
    if (!am->stopped) scheduleTick(am);
  }
  if (am->stopped) return exitRunLoop(am);
  if (am->tickPending) {
    am->tickPending = false;
    return startCheck(am);
  }
  am->busy = false;
}

void MonitorMgr::scheduleTick(const EntryPtr& am) {
  auto at = NextTick(am->origin, am->period, loop_.Now());
  // The tick holds the entry by address (two words fit the callback's own storage, so a tick
  // allocates nothing): a pending tick is cancelled when its run loop exits, and an entry
  // leaves the table only after its run loop exited or while a check, which owns it, runs.
  appMon* entry = am.get();
  am->tick = loop_.Schedule(at, [this, entry] { onTick(*entry); });
}

void MonitorMgr::onTick(appMon& am) {
  am.tick = {};
  if (am.exited || am.stopped) return;
  EntryPtr owned = am.shared_from_this();
  scheduleTick(owned);
  kick(owned);
}

void MonitorMgr::hostNetworksChanged() {
  if (!deps_.hostNetworks) return;
  auto host = deps_.hostNetworks();
  if (!host) return;
  for (const auto& am : monitors_)
    if (am->announced && HostCollision(am->app->Vip->Net, *host)) kick(am);
}

void MonitorMgr::kick(const EntryPtr& am) {
  if (am->exited || am->stopped) return;
  if (am->busy) {
    am->tickPending = true;
    return;
  }
  am->busy = true;
  startCheck(am);
}

void MonitorMgr::stopRunLoop(const EntryPtr& am) {
  if (am->stopped || am->exited) return;
  am->stopped = true;
  if (!am->busy) exitRunLoop(am);  // else the running check ends the loop
}

void MonitorMgr::exitRunLoop(const EntryPtr& am) {
  if (am->exited) return;
  LOG_INFO("Exit run-loop for app: {}", am->app->Name);
  am->runLoopOn = false;
  am->exited = true;
  am->busy = false;
  loop_.Cancel(am->tick);
  am->tick = {};
}

void MonitorMgr::takePortTurn(const std::string& key, std::function<void()> probe) {
  {
    std::lock_guard lock(portMu_);
    auto [it, free] = portTurns_.try_emplace(key);
    if (!free) {
      it->second.push_back(std::move(probe));
      return;
    }
  }
  probe();
}

void MonitorMgr::endPortTurn(const std::string& key) {
  std::function<void()> next;
  {
    std::lock_guard lock(portMu_);
    auto it = portTurns_.find(key);
    if (it == portTurns_.end()) return;
    if (it->second.empty()) {
      portTurns_.erase(it);
      return;
    }
    next = std::move(it->second.front());
    it->second.pop_front();
  }
  probes_.Post(std::move(next));
}

// One app's monitors in order, each on its own kind of runner, to the first failing one; when
// all pass, its degraded monitors likewise.
struct MonitorMgr::ProbeChain {
  AppPtr app;
  std::size_t next = 0;
  Probed out;
  std::chrono::steady_clock::time_point started;
  std::function<void(Probed)> done;
};

void MonitorMgr::probe(const AppPtr& app, std::function<void(Probed)> done) {
  auto chain = std::make_shared<ProbeChain>();
  chain->app = app;
  chain->out.probes.reserve(app->Monitors.size() + app->DegradedMonitors.size());
  chain->done = std::move(done);
  probeNext(chain);
}

void MonitorMgr::probeNext(const std::shared_ptr<ProbeChain>& chain) {
  const App& app = *chain->app;
  const bool failed = !chain->out.probes.empty() && !chain->out.probes.back().result.pass;
  const std::size_t count = app.Monitors.size() + app.DegradedMonitors.size();
  if (failed || chain->next >= count) {
    // The drain file is looked at off the loop too: a stat may wait on a slow disk.
    if (app.DrainFile.empty()) return finishChain(chain);  // nothing to wait on
    probes_.Post([this, chain] { finishChain(chain); });
    return;
  }
  const std::size_t at = chain->next++;
  const Monitor& m = at < app.Monitors.size() ? *app.Monitors[at]
                                              : *app.DegradedMonitors[at - app.Monitors.size()];
  auto record = [this, chain, &m](CheckResult r) {
    auto took = std::chrono::steady_clock::now() - chain->started;
    if (!r.pass) VLOG(2, "{} Monitor for app: {} Failed", String(m.Type), chain->app->Name);
    chain->out.probes.push_back({std::move(r), WallClock::now(), took});
  };
  chain->started = std::chrono::steady_clock::now();
  // The command may run for at most one monitor interval.
  const auto limit = std::chrono::nanoseconds(config_.Agent.MonitorInterval);
  auto then = [this, chain, record](CheckResult r) {
    record(std::move(r));
    // The next monitor starts from the probe pool, never on the thread that reported this
    // one (an asynchronous prober's own). A chain that ends here with no drain file to look
    // at goes straight back to the loop: a hop through the pool would cost a wakeup a check.
    const App& of = *chain->app;
    const bool last = !chain->out.probes.back().result.pass ||
                      chain->next >= of.Monitors.size() + of.DegradedMonitors.size();
    if (last && of.DrainFile.empty()) return finishChain(chain);
    probes_.Post([this, chain] { probeNext(chain); });
  };
  if (m.Type == Monitor_PORT && deps_.portMonitorAsync)
    return deps_.portMonitorAsync(m.Protocol, m.Port, then);
  if (m.Type == Monitor_EXEC && deps_.execMonitorAsync)
    return deps_.execMonitorAsync(m.Cmd, limit, then);
  if ((m.Type == Monitor_HTTP || m.Type == Monitor_DNS) && deps_.networkMonitorAsync)
    return deps_.networkMonitorAsync(m, limit, then);
  if (m.Type == Monitor_PORT) {
    // The probe binds the port to see whether it is free: two probes of one port at once
    // would each find the other's socket and call a free port held.
    auto key = m.Protocol + ":" + m.Port;
    probes_.Post([this, chain, &m, record, key] {
      takePortTurn(key, [this, chain, &m, record, key] {
        auto r = probeSync(*chain->app, m);
        endPortTurn(key);
        record(std::move(r));
        probeNext(chain);
      });
    });
    return;
  }
  probes_.Post([this, chain, &m, record] {
    record(probeSync(*chain->app, m));
    probeNext(chain);
  });
}

void MonitorMgr::finishChain(const std::shared_ptr<ProbeChain>& chain) {
  const std::string& drainFile = chain->app->DrainFile;
  if (!drainFile.empty()) {
    struct stat sb {};
    chain->out.drainFilePresent = ::stat(drainFile.c_str(), &sb) == 0;
  }
  auto done = std::move(chain->done);
  loop_.Post(
      [done = std::move(done), out = std::move(chain->out)]() mutable { done(std::move(out)); });
}

CheckResult MonitorMgr::probeSync(const App& app, const Monitor& m) {
  switch (m.Type) {
    case Monitor_PORT:
      return deps_.portMonitor(m.Protocol, m.Port);  // in its port's turn (probeNext)
    case Monitor_EXEC:
      // The command may run for at most one monitor interval.
      return deps_.execMonitor(m.Cmd, config_.Agent.MonitorInterval);
    case Monitor_CONSUL:
      if (!deps_.healthCheck)
        return CheckResult::Fail("no Consul link (agent.consul_addr unset or not usable)");
      if (auto h = deps_.healthCheck(app.Name); !h) {
        LOG_ERROR("Failed to perform consul healthcheck for {}: {}", app.Name, h.error());
        return CheckResult::Fail(fmt::format("Consul: {}", h.error()));
      } else {
        return std::move(*h);
      }
    case Monitor_HTTP:
    case Monitor_DNS:
      return CheckResult::Fail("no network prober: URL monitors cannot be checked");
    default:
      return CheckResult::Fail("unknown monitor kind: always fails");
  }
}

std::string MonitorMgr::failureText(const App& app, const std::vector<ProbeResult>& probes) {
  // The chain stops at the first failing monitor: the last result is the failing one (a
  // degraded monitor's failure is not a failed check and is written where it is found).
  const std::size_t i = probes.size() - 1;
  const Monitor& def = *app.Monitors[i];
  return fmt::format("{} monitor {}: {}", KindName(def.Type), def.String(),
                     probes[i].result.reason);
}

CheckResult MonitorMgr::recordProbes(appMon& am, std::vector<ProbeResult>& probes,
                                     std::optional<std::string>& degraded) {
  const App& app = *am.app;
  const std::size_t n = app.Monitors.size();
  for (std::size_t i = 0; i < probes.size(); ++i) {
    auto& p = probes[i];
    auto& st = am.status.Edit();
    auto& ms = i < n ? st.monitors[i] : st.degradedMonitors[i - n];
    ms.checked = true;
    ms.pass = p.result.pass;
    if (ms.reason != p.result.reason) ms.reason = reasons_.Intern(p.result.reason);
    ms.lastCheck = p.at;
    ms.lastDuration = p.took;
    const Monitor& def = i < n ? *app.Monitors[i] : *app.DegradedMonitors[i - n];
    const std::string_view kind = KindName(def.Type);
    auto& counters = st.counters.checksByKind[kind];
    ++(p.result.pass ? counters.pass : counters.fail);
    if (config_.Agent.MetricsDetail) counters.Durations().Observe(p.took);
    if (!p.result.pass && i >= n) {
      degraded = fmt::format("degraded {} monitor {}: {}", kind, def.String(), p.result.reason);
      break;
    }
    if (!p.result.pass) return CheckResult::Fail({});  // failureText says why, when asked
  }
  if (app.Monitors.empty()) return CheckResult::Pass("no monitor: always passes");
  if (app.Monitors.size() == 1) return std::move(probes.front().result);
  return CheckResult::Pass(fmt::format("all {} monitors pass", app.Monitors.size()));
}

}  // namespace controller
