#pragma once
// Builds the monitor manager of the running agent: the BGP controller with its speaker, the
// Consul link, the timer defaults, the configured apps and the Consul poller.
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "controller/bgp/bgp_restart.h"
#include "controller/host/host_state.h"
#include "controller/monitor/monitor_mgr.h"

namespace controller {

// What a restart in place carries into the new process's monitor and BGP controller.
struct Resume {
  BgpResume bgp;
  std::vector<std::string> drainRequests;  // apps drained through /drain, by name
};

// Fills the defaults into `config`. A BGP controller that cannot start ends the process
// (FATAL "Failed to start BGP controller: %v"). Loopback addresses and NAT rules go through
// `host`, which journals them. `resume` after a restart in place (see NewController; its drain
// requests hold before the first app enters); `hooks`, when given, receives the BGP side's
// restart calls.
std::unique_ptr<MonitorMgr> NewMonitor(config::Config& config, std::shared_ptr<HostState> host,
                                       const Resume* resume = nullptr,
                                       BgpRestartHooks* hooks = nullptr);

}  // namespace controller
