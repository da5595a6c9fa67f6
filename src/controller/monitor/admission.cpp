// What may enter the registry, whatever the source (file, API, Consul): the checks every app
// passes before Add looks at the table.
#include <fmt/format.h>

#include "controller/app/vip_policy.h"
#include "controller/monitor/monitor_mgr.h"

namespace controller {

base::Result<void> MonitorMgr::mayEnter(const App& app, LocalIPs* locals) {
  // Exec monitors run shell commands as the agent's user: from other sources than the
  // configuration file only when the operator allows it.
  if (auto allowed = CheckExecMonitorAllowed(app, config_.Agent.EnableRemoteExecMonitors); !allowed)
    return allowed;
  // The BGP side's own conditions (a VIP of a family no session carries, say).
  if (deps_.admit)
    if (auto admitted = deps_.admit(app); !admitted) return admitted;

  std::vector<base::IPAddr> peers;
  if (deps_.peerAddresses) peers = deps_.peerAddresses();
  HostNetworksPtr host = std::make_shared<const HostNetworks>();
  if (deps_.hostNetworks) {
    host = deps_.hostNetworks();
    // Without the host's networks the VIP cannot be judged: refused, not waved through.
    if (!host)
      return base::Fail(
          "Unable to read the host's addresses: the host's networks are not known (see the "
          "log)");
  }
  const VipRules rules{config_.Agent.AllowShortVips, config_.Agent.AllowedVips};
  if (auto ok = CheckVip(app.Vip->Net, rules, peers, *host); !ok) return ok;
  // HTTP, HTTPS and DNS monitors send requests: to this host only, unless allowed.
  auto isLocal = [&host](const base::IPAddr& a) {
    for (const auto& h : host->addresses)
      if (h.address == a) return true;
    return false;
  };
  if (auto ok = CheckMonitorTargetsAllowed(app, config_.Agent.AllowRemoteCheckTargets, isLocal);
      !ok)
    return ok;

  // NAT entries need a local address and a nat table of the VIP's family.
  if (app.NatEntries.empty()) return base::Ok();
  const AddrFamily family = FamilyOf(app.Vip->Net.Addr());
  auto refuse = [&](const base::Error& why) {
    return base::Fail("NAT entries of {} VIP {} cannot be served: {}", FamilyName(family),
                      app.VipText(), why);
  };
  if (locals) {
    if (const auto& local = locals->Of(family); !local) return refuse(local.error());
  } else if (auto local = deps_.localIP(family); !local) {
    return refuse(local.error());
  }
  if (deps_.natTableReady)
    if (auto ready = deps_.natTableReady(family); !ready) return refuse(ready.error());
  return base::Ok();
}

}  // namespace controller
