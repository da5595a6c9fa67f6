// The controller over the embedded speaker: start-up with discovery of a missing peer or
// local address, the neighbour added on first announcement, paths, the peer record, shutdown.
#include "controller/bgp/controller.h"

#include "controller/bgp/attributes.h"

#include <utility>

namespace controller {

base::Result<std::unique_ptr<Controller>> NewController(const config::BgpConfig& cfg,
                                                        const Discovery& discovery,
                                                        speaker::Timing timing) {
  auto c = std::make_unique<Controller>();

  // A text that does not parse leaves the address unset; the speaker refuses it later.
  if (!cfg.PeerIP.empty()) {
    c->peerIP_ = base::ParseIP(cfg.PeerIP);
  } else {
    auto gw = discovery.gateway();
    if (!gw) return base::Fail("Unable to get gw ip: {}", gw.error());
    c->peerIP_ = *gw;
  }

  if (!cfg.LocalIP.empty()) {
    c->localIP_ = base::ParseIP(cfg.LocalIP);
  } else {
    auto hop = discovery.via(c->peerIP_);
    if (!hop) return base::Fail("Unable to get gw ip: {}", hop.error());
    auto local = discovery.localAddress(*hop);
    if (!local) return base::Fail(local.error());
    c->localIP_ = *local;
  }

  c->communities_ = cfg.Communities;
  c->origin_ = originCode(cfg.Origin);

  auto s = std::make_unique<speaker::Speaker>(timing);
  // AS numbers are taken as unsigned 32-bit values, as the wire carries them.
  const auto localAS = static_cast<std::uint32_t>(cfg.LocalAS);
  if (auto r = s->Start({.as = localAS, .routerId = c->localIP_.String(), .listenPort = -1}); !r) {
    return base::Fail("Unable to start bgp: {}", r.error());
  }
  c->s_ = std::move(s);
  c->peerAS_ = cfg.PeerAS;
  c->multiHop_ = cfg.LocalAS != cfg.PeerAS;
  c->localAS_ = localAS;
  return c;
}

base::Result<void> Controller::AddPeer(const std::string& peer) {
  speaker::NeighborConfig n;
  n.address = peer;
  n.peerAs = static_cast<std::uint32_t>(peerAS_);
  if (multiHop_) {
    n.ebgpMultihop = true;
    n.multihopTtl = 255;
  }
  return s_->AddNeighbor(n);
}

base::Result<void> Controller::Announce(const Route& route) {
  const std::string peer = peerIP_.String();
  bool known = false;
  auto listed = s_->ListNeighbors(
      [&](const speaker::PeerRecord& rec) { known = known || rec.neighborAddress == peer; });
  if (!listed) return listed;
  if (!known) {
    if (auto r = AddPeer(peer); !r) return r;
  }
  return s_->AddPath(getApiPath(route));
}

base::Result<void> Controller::Withdraw(const Route& route) {
  return s_->DeletePath(getApiPath(route));
}

base::Result<std::optional<speaker::PeerRecord>> Controller::PeerInfo() {
  const std::string peer = peerIP_.String();
  std::optional<speaker::PeerRecord> found;
  auto listed = s_->ListNeighbors([&](const speaker::PeerRecord& rec) {
    if (rec.neighborAddress == peer) found = rec;  // the last match wins
  });
  if (!listed) return base::Fail(listed.error());
  return found;
}

base::Result<void> Controller::Shutdown() {
  // A refused shutdown leaves the speaker running; the process ends soon after anyway.
  if (auto r = s_->ShutdownNeighbor(peerIP_.String()); !r) return r;
  return s_->Stop();
}

speaker::Path Controller::getApiPath(const Route& route) const {
  const base::IPAddr& addr = route.Net.Addr();
  speaker::Path p;
  p.family = addr.Is4() ? speaker::kIPv4Unicast : speaker::kIPv6Unicast;
  p.prefix = addr.String();
  p.prefixLen = route.Net.PrefixLen();
  // An IPv4-mapped network with a 16-byte mask counts its length in the IPv4 space.
  if (addr.Is4() && route.Net.Mask().Len() == 16 && p.prefixLen >= 96) p.prefixLen -= 96;
  p.origin = origin_;
  p.nextHop = localIP_.String();
  p.communities.reserve(communities_.size() + route.Communities.size());
  for (const auto& c : communities_) p.communities.push_back(convertCommunity(c));
  for (const auto& c : route.Communities) p.communities.push_back(convertCommunity(c));
  return p;
}

}  // namespace controller
