#include "controller/new_monitor.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "controller/bgp/controller.h"
#include "controller/consul/consul.h"
#include "controller/consul/consul_poller.h"
#include "controller/host/host_networks.h"
#include "controller/host/host_state.h"
#include "controller/host/nat_rule.h"
#include "controller/host/route_lookup.h"
#include "controller/probes/exec_environment.h"
#include "controller/probes/exec_prober.h"
#include "controller/probes/network_prober.h"
#include "controller/probes/on_change.h"
#include "controller/probes/port_probe_pool.h"
#include "controller/probes/probes.h"
#include "logging/logging.h"

namespace controller {

namespace {

// An address found for a family, kept while the host's networks are the snapshot it was
// found under (an address or route change publishes a new one). Errors are not kept.
class LocalAddressMemo {
 public:
  base::Result<base::IPAddr> Get(AddrFamily family, const HostNetworksPtr& now,
                                 const std::function<base::Result<base::IPAddr>()>& find) {
    {
      std::lock_guard lock(mu_);
      if (auto it = found_.find(family); it != found_.end() && it->second.first == now)
        return it->second.second;
    }
    auto addr = find();  // without the lock: it lists the host's addresses
    if (addr) {
      std::lock_guard lock(mu_);
      found_[family] = {now, *addr};
    }
    return addr;
  }

 private:
  std::mutex mu_;
  std::map<AddrFamily, std::pair<HostNetworksPtr, base::IPAddr>> found_;
};

// Who exec monitors run as, and in what environment: with agent.exec_user a clean one
// (exec_environment.h) plus the names in agent.exec_env; else the agent's own. on_change
// commands run as the same user, always in a clean environment (the agent's own user's when
// there is no exec_user), so the agent's secrets never reach them.
struct ExecIdentity {
  std::optional<base::Credentials> runAs;
  std::optional<std::vector<std::string>> environment;
  std::vector<std::string> onChangeEnvironment;
};

// The network prober and its thread come with the first URL monitor: an agent without one
// runs no thread for them.
class LazyNetworkProber {
 public:
  void Start(const Monitor& m, std::chrono::nanoseconds limit, ProbeDone done) {
    NetworkProber* p = Get(true);
    if (m.Http) return p->Start(m.Http, limit, std::move(done));
    if (m.Dns) return p->Start(m.Dns, limit, std::move(done));
    done(CheckResult::Fail("not a URL monitor"));
  }
  void CancelAll() {
    if (NetworkProber* p = Get(false)) p->CancelAll();
  }

 private:
  NetworkProber* Get(bool create) {
    std::lock_guard lock(mu_);
    if (!prober_ && create) prober_ = std::make_unique<NetworkProber>();
    return prober_.get();
  }
  std::mutex mu_;
  std::unique_ptr<NetworkProber> prober_;
};

MonitorDeps RealDeps(std::shared_ptr<Controller> ctrl, std::shared_ptr<ConsulMon> consul,
                     std::shared_ptr<HostState> host, ExecIdentity exec) {
  MonitorDeps d;
  auto pool = std::make_shared<PortProbePool>();
  if (!pool->Isolated())
    LOG_WARNING(
        "Port probes share the agent's descriptor table: one may now and then take a "
        "port its own earlier probe left in a starting program for held");
  // The monitor uses the asynchronous slot; the blocking form waits for the same pool.
  d.portMonitor = [pool](const std::string& protocol, const std::string& port) {
    std::promise<CheckResult> got;
    auto answer = got.get_future();
    pool->Probe(protocol, port, [&got](CheckResult r) { got.set_value(std::move(r)); });
    return answer.get();
  };
  d.portMonitorAsync = [pool](const std::string& protocol, const std::string& port,
                              MonitorDeps::ProbeDone done) {
    pool->Probe(protocol, port, std::move(done));
  };
  auto cancel = std::make_shared<ProbeCancel>();
  d.execMonitor = [exec, cancel](const std::string& cmd, std::chrono::nanoseconds limit) {
    return execMonitor(cmd, limit, exec.runAs, cancel.get(), exec.environment);
  };
  auto execProber = std::make_shared<ExecProber>(ExecProber::Options{exec.runAs, exec.environment});
  d.execMonitorAsync = [execProber](const std::string& cmd, std::chrono::nanoseconds limit,
                                    MonitorDeps::ProbeDone done) {
    execProber->Start(cmd, limit, std::move(done));
  };
  auto onChange =
      std::make_shared<OnChangeRunner>(ExecProber::Options{exec.runAs, exec.onChangeEnvironment});
  d.onChange = [onChange](StateChangeEvent ev) { onChange->Fire(std::move(ev)); };
  auto network = std::make_shared<LazyNetworkProber>();
  d.networkMonitorAsync = [network](const Monitor& m, std::chrono::nanoseconds limit,
                                    MonitorDeps::ProbeDone done) {
    network->Start(m, limit, std::move(done));
  };
  d.cancelProbes = [pool, cancel, execProber, network, consul] {
    pool->CancelAll();
    cancel->Cancel();
    execProber->CancelAll();
    network->CancelAll();
    if (consul) consul->cancel();
  };
  d.addLoopback = [host](const std::string& name, const base::IPPrefix& addr) {
    return host->AddLoopback(name, addr);
  };
  d.deleteLoopback = [host](const base::IPPrefix& addr) { return host->DeleteLoopback(addr); };
  d.natRule = [host](NatOp op, const NatRuleSpec& rule) { return host->NatRule(op, rule); };
  d.releaseAdopted = [host](const std::string& app) { host->ReleaseAdopted(app); };
  d.addLoopbacks = [host](const std::vector<std::pair<std::string, base::IPPrefix>>& items) {
    return host->AddLoopbacks(items);
  };
  d.addNatRules = [host](const std::vector<NatRuleSpec>& rules) {
    return host->AddNatRules(rules);
  };
  // Shutdown's batches, through the journal layer as the single calls.
  d.deleteLoopbacks = [host](const std::vector<base::IPPrefix>& addrs) {
    return host->DeleteLoopbacks(addrs);
  };
  d.deleteNatRules = [host](const std::vector<NatRuleSpec>& rules) {
    return host->DeleteNatRules(rules);
  };
  d.deleteHostState = [host](const std::vector<base::IPPrefix>& addrs,
                             const std::vector<NatRuleSpec>& rules) {
    return host->DeleteLoopbacksAndNatRules(addrs, rules);
  };
  d.announce = [ctrl](const VipRoute& r, RouteState s) { return ctrl->Announce(r, s); };
  d.announceDraining = [ctrl](const VipRoute& r, RouteState s) {
    return ctrl->AnnounceDraining(r, s);
  };
  d.withdraw = [ctrl](const VipRoute& r) { return ctrl->Withdraw(r); };
  d.peerStatus = [ctrl] {
    auto infos = ctrl->PeerInfos();
    std::vector<PeerStatus> out;
    const auto& peers = ctrl->peers();
    for (std::size_t i = 0; i < peers.size(); ++i) {
      PeerStatus p;
      if (infos && i < infos->size() && (*infos)[i]) {
        p = PeerStatusOf(*(*infos)[i]);
      } else {
        p.state = infos ? "not configured" : "unknown";  // no route was announced yet
        if (!infos) p.lastError = infos.error().message();
      }
      p.address = peers[i].peerIP.String();
      p.as = peers[i].neighbor.peerAs;
      out.push_back(std::move(p));
    }
    return out;
  };
  d.peerInfo = [ctrl] { return ctrl->PeerInfo(); };
  d.peerInfos = [ctrl] { return ctrl->PeerInfos(); };
  d.onPeerChange = [ctrl](std::function<void()> fn) { ctrl->OnSessionChange(std::move(fn)); };
  d.admit = [ctrl](const App& app) { return ctrl->CanCarry(app.Vip->Net); };
  d.shutdown = [ctrl]() -> base::Result<void> {
    // Before the first announcement no neighbour is configured, so no session to end.
    auto infos = ctrl->PeerInfos();
    if (infos && std::ranges::none_of(*infos, [](const auto& i) { return i.has_value(); }))
      return base::Ok();
    return ctrl->Shutdown();
  };
  // The host's networks from one dump at start and the kernel's notifications after it: no
  // registration lists the host's addresses. Unreadable: every VIP is refused, with the
  // reason logged here.
  std::shared_ptr<HostNetworkCache> networks;
  if (auto cache = HostNetworkCache::Start(); cache) {
    networks = std::move(*cache);
  } else {
    LOG_ERROR("Unable to read the host's networks: {}", cache.error());
  }
  d.hostNetworks = [networks]() -> HostNetworksPtr {
    return networks ? networks->Snapshot() : nullptr;
  };
  d.onHostNetworksChange = [networks](std::function<void()> fn) {
    if (!networks) return;
    if (!fn) return networks->OnChange(nullptr);
    networks->OnChange([fn = std::move(fn)](const HostNetworksPtr&) { fn(); });
  };
  // A session's own local address serves its family; else NAT rules of that family go to the
  // global address of the family on the interface towards the first peer. That lookup lists
  // every address of the host (lo's VIPs too), so its answer is kept while the host's
  // networks stay the same snapshot.
  auto towards = std::make_shared<LocalAddressMemo>();
  d.localIP = [ctrl, networks, towards](AddrFamily family) -> base::Result<base::IPAddr> {
    for (const auto& p : ctrl->peers())
      if (p.localIP.IsSet() && FamilyOf(p.localIP) == family) return p.localIP;
    if (!networks) return globalAddressTowards(family, ctrl->peerIP());
    return towards->Get(family, networks->Snapshot(),
                        [&] { return globalAddressTowards(family, ctrl->peerIP()); });
  };
  d.peerAddresses = [ctrl] {
    std::vector<base::IPAddr> out;
    for (const auto& p : ctrl->peers()) out.push_back(p.peerIP);
    return out;
  };
  auto probe = std::make_shared<NatTableProbe>();
  // IPv4 rules go on as they always did; only ip6tables is asked for its nat table.
  d.natTableReady = [probe](AddrFamily family) {
    return family == AddrFamily::IPv6 ? probe->Ready(family) : base::Ok();
  };
  if (consul) {
    d.healthCheck = [consul](const std::string& service) { return consul->healthCheck(service); };
  }
  return d;
}

// The Consul poller, on the manager's background thread once the manager is complete; it
// stops when CloseAll begins.
void StartConsulPoller(MonitorMgr& mgr, std::shared_ptr<ConsulMon> consul) {
  // The manager is captured by reference, so it must outlive this background work, while the
  // client is kept alive by the copied pointer. The interval is passed as a function so that it is
  // read from the manager's configuration when asked for, not fixed here.
  mgr.StartBackground([&mgr, consul](const base::StopSignal& stop) {
    consulMon(
        *consul, mgr, [&mgr] { return mgr.Config().Agent.ConsulQueryInterval; }, stop);
  });
}

}  // namespace

std::unique_ptr<MonitorMgr> NewMonitor(config::Config& config, std::shared_ptr<HostState> host,
                                       const Resume* resume, BgpRestartHooks* hooks) {
  ExecIdentity exec;
  if (!config.Agent.ExecUser.empty()) {
    auto c = base::LookUpCredentials(config.Agent.ExecUser, config.Agent.ExecGroup);
    if (!c) LOG_FATAL("Unable to run exec monitors as agent.exec_user: {}", c.error());
    exec.runAs = *c;
    auto env = CleanExecEnvironment(config.Agent.ExecUser, config.Agent.ExecEnv);
    if (!env) LOG_FATAL("Unable to run exec monitors as agent.exec_user: {}", env.error());
    exec.environment = *env;
    exec.onChangeEnvironment = std::move(*env);
  } else {
    if (!config.Agent.ExecGroup.empty())
      LOG_WARNING("agent.exec_group is ignored without agent.exec_user");
    // Checks run as the agent's user keep its whole environment.
    if (!config.Agent.ExecEnv.empty())
      LOG_WARNING("agent.exec_env is ignored without agent.exec_user");
    // A user the user database does not know still gets the search path.
    auto env = CleanExecEnvironment(std::to_string(::geteuid()), {});
    exec.onChangeEnvironment =
        env ? std::move(*env) : std::vector<std::string>{fmt::format("PATH={}", kExecPath)};
  }
  auto ctrl = NewController(config.Bgp, Discovery::Host(), {}, {}, resume ? &resume->bgp : nullptr);
  if (!ctrl) LOG_FATAL("Failed to start BGP controller: {}", ctrl.error());
  std::shared_ptr<Controller> shared = std::move(*ctrl);
  if (hooks) {
    hooks->prepare = [shared] { return shared->PrepareRestart(); };
    hooks->cancel = [shared] { shared->CancelRestart(); };
    hooks->exportBfd = [shared] { return shared->ExportBfd(); };
    hooks->releaseEndOfRib = [shared] { shared->ReleaseEndOfRib(); };
    hooks->restartTime = shared->RestartTime();
  }

  std::shared_ptr<ConsulMon> consul;
  if (!config.Agent.ConsulAddr.empty()) {
    auto c = NewConsulMon(config.Agent.ConsulAddr);
    if (!c) {
      LOG_ERROR("Failed to start consul monitor: {}", c.error());
    } else {
      consul = std::move(*c);
    }
  }

  FillDefaults(config);
  auto mgr = std::make_unique<MonitorMgr>(
      config, RealDeps(shared, consul, std::move(host), std::move(exec)));
  if (resume) mgr->KeepDrainRequests(resume->drainRequests);
  AddConfiguredApps(*mgr, std::move(config.Apps));
  if (consul) StartConsulPoller(*mgr, consul);
  return mgr;
}

}  // namespace controller
