/*
 * Assembles a monitor manager from the configuration. NewMonitor creates the BGP controller and,
 * if an address is set, the Consul client, then RealDeps wraps them and the host functions as the
 * callbacks the manager works through. Configured apps are added last, once the manager exists.
 */
#include "controller/monitor_factory.h"

#include "controller/bgp.h"
#include "controller/consul.h"
#include "controller/probes.h"
#include "controller/system.h"
#include "logging/logging.h"

namespace controller {

namespace {

MonitorDeps RealDeps(std::shared_ptr<Controller> ctrl, std::shared_ptr<ConsulMon> consul) {
  MonitorDeps d;
  d.portMonitor = portMonitor;
  d.execMonitor = execMonitor;
  d.addLoopback = addLoopback;
  d.deleteLoopback = deleteLoopback;
  d.natRule = natRule;
  // The callbacks hold shared ownership, so the controller lives as long as the manager keeps one
  // of them.
  d.announce = [ctrl](const Route& r) { return ctrl->Announce(r); };
  d.withdraw = [ctrl](const Route& r) { return ctrl->Withdraw(r); };
  d.peerInfo = [ctrl] { return ctrl->PeerInfo(); };
  d.shutdown = [ctrl] { return ctrl->Shutdown(); };
  d.localIP = [ctrl] { return ctrl->localIP(); };
  if (consul) {
    d.healthCheck = [consul](const std::string& service) { return consul->healthCheck(service); };
  }
  return d;
}

// The Consul poller is started here once the manager is complete. It is a function over the
// registry and the link; this hook is where it is called.
void StartConsulPoller(MonitorMgr& mgr, std::shared_ptr<ConsulMon> consul) {
  (void)mgr;
  (void)consul;
  LOG_WARNING("Consul poller not available in this build: consul apps are not discovered");
}

}  // namespace

std::unique_ptr<MonitorMgr> NewMonitor(config::Config& config) {
  auto ctrl = NewController(config.Bgp);
  if (!ctrl) LOG_FATAL("Failed to start BGP controller: {}", ctrl.error());
  std::shared_ptr<Controller> shared = std::move(*ctrl);

  std::shared_ptr<ConsulMon> consul;
  if (!config.Agent.ConsulAddr.empty()) {
    auto c = NewConsulMon(config.Agent.ConsulAddr, config.Agent.EnableRemoteExecMonitors);
    if (!c) {
      // Consul is optional: after a failure the pointer stays null, healthCheck is not assigned
      // and startup goes on with the configured apps.
      LOG_ERROR("Failed to start consul monitor: {}", c.error());
    } else {
      consul = std::move(*c);
    }
  }

  // Must come before the manager and the configured apps, which both take their settings from
  // config.
  FillDefaults(config);
  auto mgr = std::make_unique<MonitorMgr>(config, RealDeps(shared, consul));
  AddConfiguredApps(*mgr, config);
  if (consul) StartConsulPoller(*mgr, consul);
  return mgr;
}

}  // namespace controller
