#include "controller/new_monitor.h"

#include "controller/bgp/controller.h"
#include "controller/consul/consul.h"
#include "controller/consul/consul_poller.h"
#include "controller/host/loopback.h"
#include "controller/host/nat_batch.h"
#include "controller/host/nat_rule.h"
#include "controller/probes/probes.h"
#include "logging/logging.h"

namespace controller {

namespace {

MonitorDeps RealDeps(std::shared_ptr<Controller> ctrl, std::shared_ptr<ConsulMon> consul) {
  MonitorDeps d;
  d.portMonitor = portMonitor;
  auto cancel = std::make_shared<ProbeCancel>();
  d.execMonitor = [cancel](const std::string& cmd, std::chrono::nanoseconds limit) {
    return execMonitor(cmd, limit, cancel.get());
  };
  d.cancelProbes = [cancel, consul] {
    cancel->Cancel();
    if (consul) consul->cancel();
  };
  d.addLoopback = addLoopback;
  d.deleteLoopback = deleteLoopback;
  d.natRule = natRule;
  // Shutdown's batches; where a journal layer wraps the single calls, these must go through
  // it as well.
  d.deleteLoopbacks = deleteLoopbacks;
  d.deleteNatRules = deleteNatRules;
  d.announce = [ctrl](const VipRoute& r) { return ctrl->Announce(r); };
  d.announceDraining = [ctrl](const VipRoute& r) { return ctrl->AnnounceDraining(r); };
  d.withdraw = [ctrl](const VipRoute& r) { return ctrl->Withdraw(r); };
  d.peerAddresses = [ctrl] {
    std::vector<std::string> out;
    for (const auto& p : ctrl->peers()) out.push_back(p.peerIP.String());
    return out;
  };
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
  d.admit = [ctrl](const App& app) { return ctrl->CanCarry(app.Vip->Net); };
  d.shutdown = [ctrl] { return ctrl->Shutdown(); };
  d.localIP = [ctrl] { return ctrl->localIP(); };
  if (consul) {
    d.healthCheck = [consul](const std::string& service) { return consul->healthCheck(service); };
  }
  return d;
}

// The Consul poller, on the manager's background thread once the manager is complete; it
// stops when CloseAll begins.
void StartConsulPoller(MonitorMgr& mgr, std::shared_ptr<ConsulMon> consul) {
  mgr.StartBackground([&mgr, consul](const base::StopSignal& stop) {
    consulMon(
        *consul, mgr, [&mgr] { return mgr.Config().Agent.ConsulQueryInterval; }, stop);
  });
}

}  // namespace

std::unique_ptr<MonitorMgr> NewMonitor(config::Config& config) {
  auto ctrl = NewController(config.Bgp);
  if (!ctrl) LOG_FATAL("Failed to start BGP controller: {}", ctrl.error());
  std::shared_ptr<Controller> shared = std::move(*ctrl);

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
  auto mgr = std::make_unique<MonitorMgr>(config, RealDeps(shared, consul));
  AddConfiguredApps(*mgr, config);
  if (consul) StartConsulPoller(*mgr, consul);
  return mgr;
}

}  // namespace controller
