/*
 * Stands in for the host and network that a MonitorMgr acts on, and builds the apps, monitors and
 * config its tests feed it. Deps hands the manager a set of callbacks bound to one FakeWorld; the
 * setters choose what they answer, and those that probe or change something also append a text
 * event. Tests then read that event log back by prefix or block on it until enough events have
 * come. Settings and log share mu_, since callbacks may run on other threads than the test. The
 * clock and a health answer must be set before Deps is called, and the world must outlive the
 * manager using it.
 */
#include "fake_world.h"

#include <fmt/format.h>

namespace testworld {

FakeWorld::FakeWorld()
    : peers_{base::ParseIP(kPeerIP)},
      hostNetworks_(Networks({fmt::format("eth0 {}/24", kHostIP)})) {}

// Takes effect at the next peerAddresses or hostNetworks call, so a running manager can be given a
// collision midway.
void FakeWorld::SetHost(std::vector<base::IPAddr> peers, controller::HostNetworksPtr networks) {
  std::lock_guard lock(mu_);
  peers_ = std::move(peers);
  hostNetworks_ = std::move(networks);
}

// Addresses read "name ip/length" and hops "prefix via ip", and the separators must be present.
controller::HostNetworksPtr Networks(std::vector<std::string> addresses,
                                     std::vector<std::string> hops) {
  auto n = std::make_shared<controller::HostNetworks>();
  for (const auto& a : addresses) {
    auto space = a.find(' ');
    auto slash = a.find('/');
    auto addr = base::ParseIP(a.substr(space + 1, slash - space - 1));
    auto net = base::IPPrefix::FromLength(addr, std::stoi(a.substr(slash + 1)));
    n->addresses.push_back({a.substr(0, space), addr, net.Network()});
  }
  for (const auto& h : hops) {
    auto space = h.find(" via ");
    auto route = base::ParseCIDR(h.substr(0, space));
    // The separator is five characters long, hence the offset. A left side that doesn't parse as a
    // prefix becomes an empty IPPrefix instead of failing.
    n->hops.push_back({route ? *route : base::IPPrefix{}, base::ParseIP(h.substr(space + 5))});
  }
  return n;
}

void FakeWorld::SetLocalFail(controller::AddrFamily family, std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  if (error) {
    localFailures_[family] = *error;
  } else {
    localFailures_.erase(family);
  }
}

// Sets the lasting answer for a key such as "tcp:80", used whenever no scripted answer is left. A
// port never set counts as free.
void FakeWorld::SetPort(const std::string& key, bool held) {
  std::lock_guard lock(mu_);
  ports_[key] = held;
}

// Replaces whatever is left of an earlier script for the key.
void FakeWorld::ScriptPort(const std::string& key, std::deque<bool> answers) {
  std::lock_guard lock(mu_);
  portScripts_[key] = std::move(answers);
}

void FakeWorld::SetExec(bool ok) {
  std::lock_guard lock(mu_);
  exec_ = ok;
}

// The failure repeats on every matching call until cleared with nullopt. Keys are the ones the
// callbacks pass to answer: "lo+", "lo-", "announce", "announce-gs", "withdraw", "shutdown", or
// "nat " and the operation's letter.
void FakeWorld::SetFail(const std::string& what, std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  if (error) {
    failures_[what] = *error;
  } else {
    failures_.erase(what);
  }
}

// Deps wires healthCheck only if an answer is set by then. After that the answer may be changed
// but not emptied, because the callback dereferences it.
void FakeWorld::SetHealth(std::optional<base::Result<bool>> answer) {
  std::lock_guard lock(mu_);
  health_ = std::move(answer);
}

void FakeWorld::SetPortHook(std::function<void(int)> hook) {
  std::lock_guard lock(mu_);
  portHook_ = std::move(hook);
}

// Takes mu_ itself, so callers must not hold it.
void FakeWorld::record(std::string text) {
  {
    std::lock_guard lock(mu_);
    events_.push_back({std::move(text), clock_ ? clock_->Now() : Clock::now()});
  }
  cv_.notify_all();
}

base::Result<void> FakeWorld::answer(const std::string& what) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(what);
  if (it == failures_.end()) return base::Ok();
  // The text goes in as an argument, so braces in it are not read as format fields.
  return base::Fail("{}", it->second);
}

void FakeWorld::SetPortKeyHook(std::function<void(const std::string& key)> hook) {
  std::lock_guard lock(mu_);
  portKeyHook_ = std::move(hook);
}

controller::MonitorDeps FakeWorld::Deps() {
  controller::MonitorDeps d;
  d.clock = clock_;
  d.portMonitor = [this](const std::string& proto, const std::string& port) {
    std::function<void(int)> hook;
    std::function<void(const std::string&)> keyHook;
    int call;
    {
      std::lock_guard lock(mu_);
      // Hooks are copied under the lock and run outside it, so a hook may block or call the
      // setters without deadlocking.
      hook = portHook_;
      keyHook = portKeyHook_;
      call = ++portCalls_;
    }
    if (hook) hook(call);
    std::string key = proto + ":" + port;
    if (keyHook) keyHook(key);
    bool held;
    {
      std::lock_guard lock(mu_);
      auto& script = portScripts_[key];
      // Scripted answers are used up first: {true, false} on a held port gives held, free, then
      // held for good.
      if (!script.empty()) {
        held = script.front();
        script.pop_front();
      } else {
        held = ports_[key];
      }
    }
    // Recorded once the answer is taken but before it is returned, so a test that sees the event
    // can't assume the manager has handled the result.
    record(fmt::format("port {} {}", proto, port));
    return held ? controller::CheckResult::Pass(fmt::format("{} port {} is held", proto, port))
                : controller::CheckResult::Fail(
                      fmt::format("{} port {} is free (nothing listens)", proto, port));
  };
  d.execMonitor = [this](const std::string& cmd, std::chrono::nanoseconds limit) {
    record(fmt::format("exec {} {}ms", cmd,
                       std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    std::lock_guard lock(mu_);
    return exec_ ? controller::CheckResult::Pass("exit status 0 after 1 ms")
                 : controller::CheckResult::Fail("exit status 1 after 1 ms");
  };
  d.addLoopback = [this](const std::string& name, const base::IPPrefix& addr) {
    // Recorded before the outcome is chosen, so counts include failed attempts, here and in the
    // callbacks below.
    record(fmt::format("lo+ {} {}", name, addr.String()));
    return answer("lo+");
  };
  d.deleteLoopback = [this](const base::IPPrefix& addr) {
    record(fmt::format("lo- {}", addr.String()));
    return answer("lo-");
  };
  d.natRule = [this](controller::NatOp op, const controller::NatRuleSpec& r) {
    const std::string letter(controller::NatOpLetter(op));
    record(fmt::format("nat {} {} {} {} {} {}", letter, r.vip.String(), r.localAddr.String(),
                       r.protocol, r.lport, r.dport));
    return answer("nat " + letter);
  };
  // The batches record each item as the single call does, and one "batch" event each.
  d.deleteLoopbacks = [this, d](const std::vector<base::IPPrefix>& addrs) {
    record(fmt::format("batch lo- {}", addrs.size()));
    std::vector<base::Result<void>> out;
    // The captured copy of d already holds the single calls. Two addresses give "batch lo- 2" and
    // then two "lo-" events, and one failing doesn't stop the rest.
    for (const auto& a : addrs) out.push_back(d.deleteLoopback(a));
    return out;
  };
  d.addLoopbacks = [this, d](const std::vector<std::pair<std::string, base::IPPrefix>>& items) {
    record(fmt::format("batch lo+ {}", items.size()));
    std::vector<base::Result<void>> out;
    for (const auto& [name, addr] : items) out.push_back(d.addLoopback(name, addr));
    return out;
  };
  d.addNatRules = [this, d](const std::vector<controller::NatRuleSpec>& rules) {
    record(fmt::format("batch nat A {}", rules.size()));
    std::vector<base::Result<void>> out;
    for (const auto& r : rules) out.push_back(d.natRule(controller::NatOp::Append, r));
    return out;
  };
  d.deleteNatRules = [this, d](const std::vector<controller::NatRuleSpec>& rules) {
    record(fmt::format("batch nat D {}", rules.size()));
    std::vector<base::Result<void>> out;
    for (const auto& r : rules) out.push_back(d.natRule(controller::NatOp::Delete, r));
    return out;
  };
  // The up state's attributes go unnamed; the others are named after the prefix.
  auto routeText = [](const controller::VipRoute& r, controller::RouteState s) {
    using controller::RouteState;
    return r.Net.String() + (s == RouteState::Degraded ? " degraded"
                             : s == RouteState::Down   ? " down"
                                                       : "");
  };
  d.announce = [this, routeText](const controller::VipRoute& r, controller::RouteState s) {
    record("announce " + routeText(r, s));
    return answer("announce");
  };
  d.announceDraining = [this, routeText](const controller::VipRoute& r, controller::RouteState s) {
    record("announce-gs " + routeText(r, s));
    return answer("announce-gs");
  };
  d.withdraw = [this](const controller::VipRoute& r) {
    record(fmt::format("withdraw {}", r.Net.String()));
    return answer("withdraw");
  };
  d.peerInfo = [this]() -> base::Result<std::optional<speaker::PeerRecord>> {
    record("peerInfo");
    return base::Fail("no speaker here");
  };
  d.shutdown = [this] {
    record("shutdown");
    return answer("shutdown");
  };
  d.localIP = [this](controller::AddrFamily family) -> base::Result<base::IPAddr> {
    // This and the two lookups below leave no event.
    std::lock_guard lock(mu_);
    if (auto it = localFailures_.find(family); it != localFailures_.end())
      return base::Fail("{}", it->second);
    return base::ParseIP(family == controller::AddrFamily::IPv4 ? kLocalIP : kLocalIP6);
  };
  d.peerAddresses = [this] {
    std::lock_guard lock(mu_);
    return peers_;
  };
  d.hostNetworks = [this] {
    std::lock_guard lock(mu_);
    return hostNetworks_;
  };
  std::lock_guard lock(mu_);
  if (health_) {
    d.healthCheck = [this](const std::string& service) -> base::Result<controller::CheckResult> {
      record("health " + service);
      std::lock_guard lock(mu_);
      // An error means the check itself could not be answered; a false value is an answer that
      // fails.
      if (!*health_) return base::Fail(health_->error());
      return **health_
                 ? controller::CheckResult::Pass("Consul: 1 check of " + service + " passing")
                 : controller::CheckResult::Fail("Consul: check " + service + "-http is critical");
    };
  }
  return d;
}

std::vector<Event> FakeWorld::Events() {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> FakeWorld::Texts(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : Events())
    if (e.text.starts_with(prefix)) out.push_back(e.text);
  return out;
}

int FakeWorld::Count(const std::string& prefix) {
  return int(Texts(prefix).size());
}

// Counts from the start of the log, so earlier events count too. The limit is real time even under
// a manual clock.
bool FakeWorld::WaitCount(const std::string& prefix, int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    int c = 0;
    // Walks events_ directly because mu_ is held here and Count would lock it again.
    for (const auto& e : events_)
      if (e.text.starts_with(prefix)) ++c;
    return c >= n;
  });
}

std::vector<Clock::time_point> FakeWorld::Times(const std::string& prefix) {
  std::vector<Clock::time_point> out;
  for (const auto& e : Events())
    if (e.text.starts_with(prefix)) out.push_back(e.at);
  return out;
}

controller::AppPtr MakeApp(const std::string& name, const std::string& vip,
                           std::vector<controller::Monitor> monitors, std::vector<std::string> nats,
                           const std::string& source) {
  auto app = std::make_shared<controller::App>();
  app->Name = name;
  auto route = std::make_shared<controller::VipRoute>();
  route->Net = base::ParseCIDR(vip).value();
  app->Vip = route;
  for (auto& m : monitors) app->Monitors.push_back(std::make_shared<controller::Monitor>(m));
  // Text that doesn't parse is left out of NatEntries but stays in Nats. The loop must come before
  // the move below.
  for (const auto& text : nats)
    if (auto nat = controller::ParseNat(text)) app->NatEntries.push_back(*nat);
  app->Nats = std::move(nats);
  app->Source = source;
  return app;
}

controller::Monitor Port(const std::string& proto, const std::string& port) {
  controller::Monitor m;
  m.Type = controller::Monitor_PORT;
  m.Protocol = proto;
  m.Port = port;
  return m;
}

controller::Monitor Exec(const std::string& cmd) {
  controller::Monitor m;
  m.Type = controller::Monitor_EXEC;
  m.Cmd = cmd;
  return m;
}

controller::Monitor Consul() {
  controller::Monitor m;
  m.Type = controller::Monitor_CONSUL;
  return m;
}

bool RunFor(controller::MonitorMgr& mgr, base::ManualClock& clock, std::chrono::nanoseconds d,
            std::chrono::nanoseconds step) {
  // Lets pending work finish first, so that it happens at the current time and not after the first
  // step.
  if (!mgr.WaitIdle()) return false;
  for (auto left = d; left > std::chrono::nanoseconds::zero(); left -= step) {
    // Small steps let timers fire one after another near their due times; the last is cut to fit,
    // so 25 ms in steps of 10 advances 10, 10 and 5.
    clock.Advance(std::min(step, left));
    if (!mgr.WaitIdle()) return false;
  }
  return true;
}

config::Config TestConfig(std::chrono::milliseconds interval, std::chrono::milliseconds cleanup) {
  config::Config c;
  c.Agent.MonitorInterval = interval;
  c.Agent.CleanupTimer = cleanup;
  return c;
}

}  // namespace testworld
