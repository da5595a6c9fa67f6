// Which settings a reloaded file changes. The apps are compared by the monitor manager,
// which applies them; every other key only takes effect at the next start.
#include <utility>

#include "config/config.h"

namespace config {

std::vector<std::string> ChangedSettings(const Config& a, const Config& b) {
  const auto &x = a.Agent, &y = b.Agent;
  const auto &p = a.Bgp, &q = b.Bgp;
  // All comparisons run while this table is built, and its order is the order of the result. The
  // top-level peer keys share one entry: a changed hold_time shows as "bgp peer settings", whereas
  // a change inside any listed peer shows as "bgp.peers".
  const std::pair<const char*, bool> keys[] = {
      {"agent.listen_addr", x.ListenAddr != y.ListenAddr},
      {"agent.monitor_interval", x.MonitorInterval != y.MonitorInterval},
      {"agent.cleanup_timer", x.CleanupTimer != y.CleanupTimer},
      {"agent.shutdown_timeout", x.ShutdownTimeout != y.ShutdownTimeout},
      {"agent.consul_addr", x.ConsulAddr != y.ConsulAddr},
      {"agent.consul_query_interval", x.ConsulQueryInterval != y.ConsulQueryInterval},
      {"agent.enable_remote_exec_monitors",
       x.EnableRemoteExecMonitors != y.EnableRemoteExecMonitors},
      {"agent.allow_remote_check_targets", x.AllowRemoteCheckTargets != y.AllowRemoteCheckTargets},
      {"agent.rise", x.Rise != y.Rise},
      {"agent.fall", x.Fall != y.Fall},
      {"agent.drain_period", x.DrainPeriod != y.DrainPeriod},
      {"agent.linger", x.Linger != y.Linger},
      {"agent.on_change", x.OnChange != y.OnChange},
      {"agent.on_change_timeout", x.OnChangeTimeout != y.OnChangeTimeout},
      {"bgp.local_as", p.LocalAS != q.LocalAS},
      {"bgp.peer_as", p.PeerAS != q.PeerAS},
      {"bgp.local_ip", p.LocalIP != q.LocalIP},
      {"bgp.peer_ip", p.PeerIP != q.PeerIP},
      {"bgp.communities", p.Communities != q.Communities},
      {"bgp.large_communities", p.LargeCommunities != q.LargeCommunities},
      {"bgp.origin", p.Origin != q.Origin},
      {"bgp.route", p.Route != q.Route},
      {"bgp peer settings", !(p.Settings == q.Settings)},
      {"bgp.peers", p.Peers != q.Peers},
  };
  // Stays empty when no compared value differs. If only monitor_interval and peer_ip changed, the
  // result is "agent.monitor_interval", "bgp.peer_ip". The test is plain inequality, so swapping
  // the two arguments gives the same list.
  std::vector<std::string> out;
  for (const auto& [key, changed] : keys)
    if (changed) out.emplace_back(key);
  // The names were copied into strings, so the result does not depend on the local table.
  return out;
}

}  // namespace config
