// The controller over the embedded speaker: start-up with discovery of a missing peer or
// local address, the neighbours added on first announcement, routes, the peer records,
// shutdown.
#include "controller/bgp/controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>
#include <utility>

#include "base/community.h"
#include "base/errno_text.h"
#include "base/fd.h"
#include "base/quote.h"
#include "base/secret_file.h"
#include "controller/bgp/attributes.h"
#include "controller/bgp/peer_bfd.h"
#include "controller/bgp/peer_options.h"
#include "controller/bgp/peer_timing.h"
#include "logging/logging.h"
#include "speaker/transport.h"

namespace controller {
namespace {

// The addresses of one peer: given, or discovered through the host's routes. A text that
// does not parse leaves the address unset; the speaker refuses it later.
base::Result<void> SettleAddresses(const config::PeerConfig& cfg, const Discovery& discovery,
                                   BgpPeer& p) {
  if (!cfg.PeerIP.empty()) {
    p.peerIP = base::ParseIP(cfg.PeerIP);
  } else {
    auto gw = discovery.gateway();
    if (!gw) return base::Fail("Unable to get gw ip: {}", gw.error());
    p.peerIP = *gw;
  }
  if (!cfg.LocalIP.empty()) {
    p.localIP = base::ParseIP(cfg.LocalIP);
  } else {
    auto hop = discovery.via(p.peerIP);
    if (!hop) return base::Fail("Unable to get gw ip: {}", hop.error());
    auto local = discovery.localAddress(*hop);
    if (!local) return base::Fail(local.error());
    p.localIP = *local;
  }
  return base::Ok();
}

// The TCP-MD5 key of a peer, read once at start: the file without its trailing line ends.
// Messages name the file, never its content.
base::Result<std::string> ReadPassword(const std::string& path) {
  auto key = base::ReadSecretFile(path, 2 * speaker::kMaxMd5Key);
  if (!key) return key;
  if (key->empty()) return base::Fail("{} holds no password", path);
  if (key->size() > speaker::kMaxMd5Key)
    return base::Fail("the password in {} is longer than {} bytes", path, speaker::kMaxMd5Key);
  return key;
}

// TCP-MD5, GTSM and the prefix limit of one peer.
base::Result<void> SessionGuards(const config::PeerSettings& s, const std::string& where,
                                 speaker::NeighborConfig& n) {
  if (!s.PasswordFile.empty()) {
    auto key = ReadPassword(s.PasswordFile);
    if (!key) return base::Fail("{}.password_file: {}", where, key.error());
    n.md5Key = std::move(*key);
  }
  // The agent peers with the router it is wired to: one link, so the peer's 255 arrives as 255.
  if (s.TtlSecurity) n.ttlSecurityHops = 1;
  if (s.MaxPrefixes) {
    if (*s.MaxPrefixes < 1 || *s.MaxPrefixes > std::int64_t(UINT32_MAX))
      return base::Fail("{}.max_prefixes: {} is not between 1 and {}", where, *s.MaxPrefixes,
                        UINT32_MAX);
    n.maxPrefixes = static_cast<std::uint32_t>(*s.MaxPrefixes);
  }
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<Controller>> NewController(const config::BgpConfig& cfg,
                                                        const Discovery& discovery,
                                                        speaker::Timing timing,
                                                        SpeakerFactory makeSpeaker,
                                                        const BgpResume* resume) {
  auto c = std::make_unique<Controller>();
  const auto configured = config::EffectivePeers(cfg);
  std::set<base::IPAddr> seen;
  for (std::size_t i = 0; i < configured.size(); ++i) {
    const auto& pc = configured[i];
    BgpPeer p;
    p.where = cfg.Peers.empty() ? "bgp" : fmt::format("bgp.peers[{}]", i);
    if (auto r = SettleAddresses(pc, discovery, p); !r) return base::Fail(r.error());
    if (p.peerIP.IsSet() && !seen.insert(p.peerIP).second)
      return base::Fail("{}: peer {} is listed twice", p.where, p.peerIP.String());
    p.settings = pc.Settings;
    auto& n = p.neighbor;
    n.address = p.peerIP;
    // AS numbers are taken as unsigned 32-bit values, as the wire carries them.
    n.peerAs = static_cast<std::uint32_t>(pc.PeerAS);
    if (cfg.LocalAS != pc.PeerAS) {  // external: multi-hop with TTL 255
      n.ebgpMultihop = true;
      n.multihopTtl = 255;
    }
    // Next hops: configured, else the local address where its family fits.
    n.nextHopIPv4 = base::ParseIP(pc.Settings.NextHopIPv4);
    n.nextHopIPv6 = base::ParseIP(pc.Settings.NextHopIPv6);
    if (!pc.Settings.NextHopIPv4.empty() && !n.nextHopIPv4.Is4())
      return base::Fail("{}.next_hop_ipv4: {} is not an IPv4 address", p.where,
                        pc.Settings.NextHopIPv4);
    if (!pc.Settings.NextHopIPv6.empty() && !n.nextHopIPv6.Is6())
      return base::Fail("{}.next_hop_ipv6: {} is not an IPv6 address", p.where,
                        pc.Settings.NextHopIPv6);
    if (!n.nextHopIPv4.IsSet() && p.localIP.Is4()) n.nextHopIPv4 = p.localIP;
    if (!n.nextHopIPv6.IsSet() && p.localIP.Is6()) n.nextHopIPv6 = p.localIP;
    // The other family's next hop: the host's address of it towards the peer, when it has
    // one. A session with a next hop of each family carries both.
    for (base::IPAddr* hop : {&n.nextHopIPv4, &n.nextHopIPv6}) {
      if (hop->IsSet() || !discovery.globalAddressTowards || !p.peerIP.IsSet()) continue;
      if (auto a = discovery.globalAddressTowards(hop == &n.nextHopIPv6, p.peerIP)) *hop = *a;
    }
    // The peer's own connections, on port 179 of the configured local address or of all.
    n.acceptIncoming = pc.Settings.AcceptIncoming;
    if (!pc.LocalIP.empty()) n.listenAddress = p.localIP;
    auto peerTiming = PeerTiming(pc.Settings, timing, p.where);
    if (!peerTiming) return base::Fail(peerTiming.error());
    n.timing = *peerTiming;
    if (auto r = SessionGuards(pc.Settings, p.where, n); !r) return base::Fail(r.error());
    if (auto r = ApplyPeerOptions(pc.Settings, p.where, n); !r) return base::Fail(r.error());
    if (resume) {
      auto kept = resume->forwardingKept.find(p.peerIP);
      n.restarted = speaker::RestartedSession{
          kept == resume->forwardingKept.end() ? std::vector<speaker::Family>{} : kept->second,
          resume->connectAtOnce};
    }
    c->neighbors_.push_back(n);
    c->peers_.push_back(std::move(p));
  }

  for (const auto& text : cfg.Communities) c->communities_.push_back(base::convertCommunity(text));
  auto large = base::ParseLargeCommunities(cfg.LargeCommunities);
  if (!large) return base::Fail("bgp.large_communities: {}", large.error());
  c->largeCommunities_ = std::move(*large);
  auto defaults = BuildRoutePolicy(cfg.Route);
  if (!defaults) return base::Fail("bgp.route: {}", defaults.error());
  c->routeDefaults_ = std::move(*defaults);
  if (!cfg.Origin.empty() && !knownOriginCode(cfg.Origin))
    LOG_WARNING("bgp.origin {} is not igp, egp, unknown or incomplete: IGP is used",
                base::GoQuote(cfg.Origin));
  c->origin_ = static_cast<std::uint8_t>(originCode(cfg.Origin));

  std::unique_ptr<speaker::BgpSpeaker> s =
      makeSpeaker ? makeSpeaker(timing) : std::make_unique<speaker::Speaker>(timing);
  const auto localAS = static_cast<std::uint32_t>(cfg.LocalAS);
  // The router ID is the first peer's local address.
  if (auto r = s->Start({.as = localAS,
                         .routerId = c->localIP(),
                         .listenPort = -1,
                         .holdEndOfRib = resume != nullptr});
      !r) {
    return base::Fail("Unable to start bgp: {}", r.error());
  }
  // After a restart the routers hold our routes stale for the restart time: connect now.
  if (resume) {
    for (const auto& n : c->neighbors_)
      if (auto r = s->AddNeighbor(n); !r) return base::Fail("Unable to start bgp: {}", r.error());
  }
  c->s_ = std::move(s);
  if (auto r = c->StartBfd(discovery, resume ? resume->bfd : nullptr); !r)
    return base::Fail(r.error());
  return c;
}

std::chrono::seconds Controller::RestartTime() const {
  std::chrono::seconds shortest{0};
  for (const auto& n : neighbors_) {
    if (!n.gracefulRestart) continue;
    std::chrono::seconds t{
        std::min(n.gracefulRestart->restartTime, speaker::wire::kMaxRestartTime)};
    if (shortest.count() == 0 || t < shortest) shortest = t;
  }
  return shortest;
}

Controller::~Controller() {
  if (bfd_) bfd_->OnDown({});
}

base::Result<void> Controller::StartBfd(const Discovery& discovery,
                                        std::shared_ptr<bfd::Service> resumed) {
  // The resumed service serves the configured peers; a Down it saw before this point reaches
  // the speaker now.
  const bool wasResumed = resumed != nullptr;
  if (resumed) {
    bfd_ = std::move(resumed);
    bfd_->OnDown(CloseOnBfdDown(s_.get()));
  }
  for (std::size_t i = 0; i < peers_.size(); ++i) {
    auto& p = peers_[i];
    if (!p.settings.Bfd.Enabled) continue;
    // Multi-hop BFD keeps the BGP session's TTL rule: GTSM's minimum when it is on.
    const int minTtl = p.neighbor.ttlSecurityHops ? 256 - p.neighbor.ttlSecurityHops : 0;
    auto params = BfdParams(p.settings.Bfd, p.peerIP, p.localIP, discovery, minTtl);
    if (!params) return base::Fail("Unable to start bfd: {}.bfd: {}", p.where, params.error());
    if (!bfd_) {
      bfd::ServiceOptions opts;
      opts.onDown = CloseOnBfdDown(s_.get());
      bfd_ = std::make_shared<bfd::Service>(std::move(opts));
    }
    auto id = bfd_->Add(*params);
    if (!id) return base::Fail("Unable to start bfd: {}.bfd: {}", p.where, id.error());
    p.bfdSession = *id;
    bfdParams_.emplace_back(i, *params);
  }
  // Resumed sessions of peers no longer configured end with AdminDown; a service left
  // without sessions (no peer has BFD now) goes.
  if (wasResumed) {
    bfd_->RemoveUnclaimed();
    if (bfdParams_.empty()) {
      bfd_->OnDown({});
      bfd_.reset();
    }
  }
  return base::Ok();
}

std::optional<bfd::SessionId> Controller::bfdSessionOf(const BgpPeer& p) const {
  std::lock_guard lock(bfdIdsMu_);
  return p.bfdSession;
}

bfd::Handover Controller::ExportBfd() {
  return bfd_ ? bfd_->Export() : bfd::Handover{};
}

void Controller::CancelRestart() {
  s_->CancelRestart();
  if (!bfd_) return;
  // The exported sessions are gone from the service: they start again (new discriminators).
  for (const auto& [i, params] : bfdParams_) {
    auto id = bfd_->Add(params);
    if (!id) {
      LOG_ERROR("BFD session of {} not started again after the failed restart: {}",
                peers_[i].peerIP.String(), id.error());
      continue;
    }
    std::lock_guard lock(bfdIdsMu_);
    peers_[i].bfdSession = *id;
  }
}

std::optional<speaker::PeerRecord> Controller::WithBfd(const BgpPeer& p,
                                                       std::optional<speaker::PeerRecord> rec) {
  if (!rec) return rec;
  if (auto id = bfdSessionOf(p)) {
    if (auto snap = bfd_->Snapshot(*id)) rec->bfd = BfdStatusOf(*snap);
  }
  return rec;
}

std::optional<speaker::wire::Prefix> PrefixOf(const base::IPPrefix& net) {
  const base::IPAddr& addr = net.Addr();
  int length = net.PrefixLen();
  if (addr.Is4() && net.Mask().Len() == 16 && length >= 96) length -= 96;
  return speaker::wire::MakePrefix(addr, length);
}

speaker::Route Controller::routeOf(const VipRoute& route, RouteState state) const {
  speaker::Route r;
  if (auto p = PrefixOf(route.Net)) r.prefix = *p;
  r.origin = origin_;
  // The first peer whose local address has the VIP's family gives the next hop.
  r.nextHop = localIP();
  for (const auto& p : peers_) {
    if (p.localIP.Is4() == route.Net.Addr().Is4()) {
      r.nextHop = p.localIP;
      break;
    }
  }
  const RouteAttributes attrs = ResolveRoute(*route.Policy, routeDefaults_, state);
  r.communities.reserve(communities_.size() + route.Communities.size() + attrs.Communities.size());
  r.communities.insert(r.communities.end(), communities_.begin(), communities_.end());
  r.communities.insert(r.communities.end(), route.Communities.begin(), route.Communities.end());
  r.communities.insert(r.communities.end(), attrs.Communities.begin(), attrs.Communities.end());
  // Large communities: the agent's, the app's, the state's, sent sorted and each once.
  r.largeCommunities = largeCommunities_;
  r.largeCommunities.insert(r.largeCommunities.end(), route.LargeCommunities.begin(),
                            route.LargeCommunities.end());
  r.largeCommunities.insert(r.largeCommunities.end(), attrs.LargeCommunities.begin(),
                            attrs.LargeCommunities.end());
  base::SortUnique(r.largeCommunities);
  r.med = attrs.Med;
  r.prepend = std::uint8_t(attrs.AsPathPrepend.value_or(0));
  r.localPref = attrs.LocalPref;
  return r;
}

bool Controller::AnnouncedWhenDown(const VipRoute& route) const {
  return controller::AnnouncedWhenDown(*route.Policy, routeDefaults_);
}

base::Result<void> Controller::Announce(const VipRoute& route, RouteState state) {
  return s_->AddPath(routeOf(route, state), neighbors_);
}

base::Result<void> Controller::AnnounceDraining(const VipRoute& route, RouteState state) {
  constexpr std::uint32_t kGracefulShutdown = 0xFFFF0000;  // 65535:0
  auto r = routeOf(route, state);
  if (std::find(r.communities.begin(), r.communities.end(), kGracefulShutdown) ==
      r.communities.end())
    r.communities.push_back(kGracefulShutdown);
  r.localPref = 0;  // sent on iBGP sessions only
  return s_->AddPath(r, neighbors_);
}

base::Result<void> Controller::Withdraw(const VipRoute& route) {
  return s_->DeletePath(routeOf(route).prefix);
}

base::Result<void> Controller::CanCarry(const base::IPPrefix& vip) const {
  const bool v4 = vip.Addr().Is4();
  const speaker::Family f = v4 ? speaker::kIPv4Unicast : speaker::kIPv6Unicast;
  for (const auto& n : neighbors_) {
    if (!n.address.IsSet()) continue;
    const auto offered = speaker::OfferedFamilies(n);
    if (std::find(offered.begin(), offered.end(), f) != offered.end()) return base::Ok();
  }
  return base::Fail("no BGP session carries {} routes (peers: {})", v4 ? "IPv4" : "IPv6", [&] {
    std::string list;
    for (const auto& p : peers_) list += (list.empty() ? "" : ", ") + p.peerIP.String();
    return list;
  }());
}

base::Result<std::optional<speaker::PeerRecord>> Controller::PeerInfo() {
  auto rec = s_->Neighbor(peerIP());
  if (!rec) return rec;
  if (*rec) ShowConfiguredTimers(peers_.front().settings, **rec);
  return WithBfd(peers_.front(), std::move(*rec));
}

base::Result<std::vector<std::optional<speaker::PeerRecord>>> Controller::PeerInfos() {
  auto all = s_->Neighbors();  // one call for every peer
  if (!all) return base::Fail(all.error());
  std::vector<std::optional<speaker::PeerRecord>> out(peers_.size());
  for (std::size_t i = 0; i < peers_.size(); ++i) {
    const std::string address = peers_[i].peerIP.String();
    for (const auto& rec : *all)
      if (rec.neighborAddress == address) {
        out[i] = rec;
        ShowConfiguredTimers(peers_[i].settings, *out[i]);
      }
    out[i] = WithBfd(peers_[i], std::move(out[i]));
  }
  return out;
}

base::Result<void> Controller::Shutdown() {
  // A refused shutdown leaves the speaker running; the process ends soon after anyway. Every
  // peer is told before the first refusal is reported.
  std::optional<base::Error> first;
  for (const auto& p : peers_) {
    if (auto r = s_->ShutdownNeighbor(p.peerIP); !r && !first) first = r.error();
  }
  if (first) return base::Fail(*first);
  // AdminDown tells the routers that the end of BFD is no failure.
  for (const auto& p : peers_)
    if (auto id = bfdSessionOf(p)) (void)bfd_->Remove(*id);
  return s_->Stop();
}

}  // namespace controller
