// The controller over the embedded speaker: start-up with discovery of a missing peer or
// local address, the neighbour added on first announcement, routes, the peer record, shutdown.
#include "controller/bgp/controller.h"

#include <utility>

#include "controller/bgp/attributes.h"
#include "controller/bgp/peer_bfd.h"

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

  for (const auto& text : cfg.Communities) c->communities_.push_back(convertCommunity(text));
  c->origin_ = static_cast<std::uint8_t>(originCode(cfg.Origin));

  auto s = std::make_unique<speaker::Speaker>(timing);
  // AS numbers are taken as unsigned 32-bit values, as the wire carries them.
  const auto localAS = static_cast<std::uint32_t>(cfg.LocalAS);
  if (auto r = s->Start({.as = localAS, .routerId = c->localIP_, .listenPort = -1}); !r) {
    return base::Fail("Unable to start bgp: {}", r.error());
  }
  c->s_ = std::move(s);

  auto& n = c->neighbor_;
  n.address = c->peerIP_;
  n.peerAs = static_cast<std::uint32_t>(cfg.PeerAS);
  if (cfg.LocalAS != cfg.PeerAS) {  // external: multi-hop with TTL 255
    n.ebgpMultihop = true;
    n.multihopTtl = 255;
  }

  if (cfg.Bfd.Enabled) {
    auto params = BfdParams(cfg.Bfd, c->peerIP_, c->localIP_, discovery);
    if (!params) return base::Fail("Unable to start bfd: {}", params.error());
    bfd::ServiceOptions opts;
    opts.onDown = CloseOnBfdDown(c->s_.get(), c->peerIP_);
    c->bfd_ = std::make_unique<bfd::Service>(std::move(opts));
    auto id = c->bfd_->Add(*params);
    if (!id) return base::Fail("Unable to start bfd: {}", id.error());
    c->bfdSession_ = *id;
  }
  return c;
}

std::optional<speaker::wire::Prefix> PrefixOf(const base::IPPrefix& net) {
  const base::IPAddr& addr = net.Addr();
  int length = net.PrefixLen();
  if (addr.Is4() && net.Mask().Len() == 16 && length >= 96) length -= 96;
  return speaker::wire::MakePrefix(addr, length);
}

speaker::Route Controller::routeOf(const VipRoute& route) const {
  speaker::Route r;
  if (auto p = PrefixOf(route.Net)) r.prefix = *p;
  r.origin = origin_;
  r.nextHop = localIP_;
  r.communities.reserve(communities_.size() + route.Communities.size());
  r.communities.insert(r.communities.end(), communities_.begin(), communities_.end());
  r.communities.insert(r.communities.end(), route.Communities.begin(), route.Communities.end());
  return r;
}

base::Result<void> Controller::Announce(const VipRoute& route) {
  return s_->AddPath(routeOf(route), std::span(&neighbor_, 1));
}

base::Result<void> Controller::Withdraw(const VipRoute& route) {
  return s_->DeletePath(routeOf(route).prefix);
}

base::Result<std::optional<speaker::PeerRecord>> Controller::PeerInfo() {
  auto rec = s_->Neighbor(peerIP_);
  if (rec && *rec && bfd_) {
    if (auto snap = bfd_->Snapshot(bfdSession_)) (*rec)->bfd = BfdStatusOf(*snap);
  }
  return rec;
}

base::Result<void> Controller::Shutdown() {
  // A refused shutdown leaves the speaker running; the process ends soon after anyway.
  if (auto r = s_->ShutdownNeighbor(peerIP_); !r) return r;
  // AdminDown tells the router that the end of BFD is no failure.
  if (bfd_) (void)bfd_->Remove(bfdSession_);
  return s_->Stop();
}

}  // namespace controller
