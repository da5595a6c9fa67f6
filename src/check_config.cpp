/*
 * Loads a configuration file and runs its agent, peer and app parts through checks that append
 * messages to one shared list, so one refusal does not hide the next. A file that cannot be loaded
 * ends the run with that single message. The controller built from the peers is passed on to the
 * app checks, which ask it for peer addresses and whether a VIP can be carried; it is null when it
 * could not be built, and those questions are then skipped. The list decides the exit status: 0
 * when empty, else 1.
 */
#include "check_config.h"

#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "base/credentials.h"
#include "config/config.h"
#include "controller/app/app.h"
#include "controller/app/vip_policy.h"
#include "controller/bgp/controller.h"
#include "controller/bgp/peer_bfd.h"
#include "controller/host/host_networks.h"
#include "controller/host/interface_addresses.h"
#include "controller/host/route_lookup.h"
#include "logging/logging.h"
#include "server/listen_addr.h"
#include "server/server.h"

namespace vipagent {
namespace {

using Refusals = std::vector<std::string>;

void CheckAgent(const config::AgentConfig& agent, Refusals& out) {
  if (!server::UnixSocketPath(agent.ListenAddr))
    if (auto t = server::ResolveListenAddr(agent.ListenAddr); !t)
      out.push_back(fmt::format("agent.listen_addr: {}", t.error()));
  // The token file is read as a start reads it: present, one token, a mode others cannot read.
  if (auto api = server::ApiOptionsFrom(agent); !api)
    out.push_back(fmt::format("Control API: {}", api.error()));
  if (!agent.ExecUser.empty())
    if (auto c = base::LookUpCredentials(agent.ExecUser, agent.ExecGroup); !c)
      out.push_back(fmt::format("Unable to run exec monitors as agent.exec_user: {}", c.error()));
}

// The peers as a start builds them. BFD's sessions are judged by their parameters, without
// opening its sockets, which the running agent holds.
std::unique_ptr<controller::Controller> CheckPeers(const config::BgpConfig& bgp, Refusals& out) {
  if (bgp.LocalAS == 0) {
    out.push_back("bgp.local_as is missing or 0: the agent needs its own AS number");
    return nullptr;
  }
  // NewController gets a copy with BFD off at both levels, the top settings and the listed peers,
  // since either can be the source of the effective peers. The caller's record stays as it was for
  // the parameter check below.
  config::BgpConfig noBfd = bgp;
  noBfd.Settings.Bfd.Enabled = false;
  for (auto& p : noBfd.Peers) p.Settings.Bfd.Enabled = false;
  auto ctrl = controller::NewController(noBfd);
  if (!ctrl) {
    out.push_back(fmt::format("Failed to start BGP controller: {}", ctrl.error()));
    return nullptr;
  }
  // Taken from the untouched record, so Enabled still says what the file says. The loop pairs
  // these with the controller's peers by index, which relies on both lists having the same order.
  const auto configured = config::EffectivePeers(bgp);
  const auto discovery = controller::Discovery::Host();
  const auto& peers = (*ctrl)->peers();
  for (std::size_t i = 0; i < peers.size() && i < configured.size(); ++i) {
    if (!configured[i].Settings.Bfd.Enabled) continue;
    auto params = controller::BfdParams(configured[i].Settings.Bfd, peers[i].peerIP,
                                        peers[i].localIP, discovery);
    if (!params)
      out.push_back(fmt::format("Unable to start bfd: {}.bfd: {}", peers[i].where, params.error()));
  }
  return std::move(*ctrl);
}

// With a null ctrl the peer list stays empty and the carrying and NAT checks are skipped; grammar,
// VIP rules, duplicates and the app count are still judged.
void CheckApps(const config::Config& conf, const controller::Controller* ctrl, Refusals& out) {
  std::vector<base::IPAddr> peerIPs;
  if (ctrl)
    for (const auto& p : ctrl->peers()) peerIPs.push_back(p.peerIP);
  auto host = controller::ReadHostNetworks();
  // Reported once here rather than for each app; CheckVip is then skipped for all of them.
  if (!host && !conf.Apps.empty())
    out.push_back(fmt::format("Unable to read the host's addresses: {}", host.error()));
  const controller::VipRules rules{conf.Agent.AllowShortVips, conf.Agent.AllowedVips};
  const auto maxApps = conf.Agent.MaxApps > 0 ? conf.Agent.MaxApps : config::defaultMaxApps;
  std::map<std::string, std::string> vipOwners;
  std::map<std::string, int> names;
  for (const auto& a : conf.Apps) {
    auto refuse = [&](const auto& why) {
      out.push_back(fmt::format("Failed to add configured app {}: {}", a.Name, why));
    };
    auto app = controller::NewApp(a.Name, a.Vip, a.VipConfig, a.Monitors, a.Nats, "config");
    if (app) app = controller::WithDegradedMonitors(*app, a.DegradedMonitors);
    if (!app) {
      refuse(app.error());
      // An app that could not be built claims no VIP and does not count towards the maximum.
      continue;
    }
    const controller::App& def = **app;
    if (ctrl)
      if (auto carried = ctrl->CanCarry(def.Vip->Net); !carried) refuse(carried.error());
    if (host)
      if (auto ok = controller::CheckVip(def.Vip->Net, rules, peerIPs, **host); !ok)
        refuse(ok.error());
    if (!def.NatEntries.empty() && ctrl) {
      const auto family = controller::FamilyOf(def.Vip->Net.Addr());
      // One peer with a set local address of the VIP's family is enough; otherwise an address
      // towards the peer has to be found.
      bool local = false;
      for (const auto& p : ctrl->peers())
        local = local || (p.localIP.IsSet() && controller::FamilyOf(p.localIP) == family);
      if (!local)
        if (auto found = controller::globalAddressTowards(family, ctrl->peerIP()); !found)
          refuse(fmt::format("NAT entries of {} VIP {} cannot be served: {}",
                             controller::FamilyName(family), def.VipText(), found.error()));
    }
    if (++names[a.Name] == 2) continue;  // a later definition replaces an earlier one
    // emplace keeps the first owner: when web and then mail name one VIP, mail is refused and the
    // message names web.
    auto [owner, fresh] = vipOwners.emplace(def.VipText(), a.Name);
    if (!fresh && owner->second != a.Name)
      refuse(fmt::format("Vip {} is already being announced by app: {}", def.VipText(),
                         owner->second));
  }
  // The map holds distinct names, so entries web, web and mail count as 2.
  if (std::int64_t(names.size()) > maxApps)
    out.push_back(fmt::format("{} apps, more than agent.max_apps ({})", names.size(), maxApps));
}

}  // namespace

std::vector<std::string> CheckConfig(const std::string& file) {
  auto conf = config::LoadConfig(file);
  if (!conf) return {conf.error().message()};
  Refusals out;
  CheckAgent(conf->Agent, out);
  auto ctrl = CheckPeers(conf->Bgp, out);
  CheckApps(*conf, ctrl.get(), out);
  return out;
}

int RunCheckConfig(const std::string& file) {
  // The speaker's INFO lines (a server added) are not findings.
  logging::speaker::SetLevel(logging::speaker::Level::Warning);
  auto refusals = CheckConfig(file);
  if (refusals.empty()) {
    std::printf("%s: ok\n", file.c_str());
    return 0;
  }
  for (const auto& r : refusals) std::fprintf(stderr, "%s\n", r.c_str());
  // A load failure is one entry however many lines its message has, so the count is then 1.
  std::fprintf(stderr, "%s: %zu refused\n", file.c_str(), refusals.size());
  return 1;
}

}  // namespace vipagent
