#pragma once
// BFD for the BGP peer (RFC 5882): the session's parameters from the per-peer settings, its
// status for the peer record, and the reaction to a BFD Down.
#include "base/error.h"
#include "base/ip.h"
#include "bfd/service.h"
#include "config/config.h"
#include "controller/bgp/discovery.h"
#include "speaker/peer_record.h"
#include "speaker/speaker.h"

namespace controller {

// By cfg.Mode: "single", "multi", or auto (empty too): single-hop when the peer is directly
// connected (inside the subnet of one of the host's interface addresses, the lookup
// `discovery.localAddress` makes), else multi-hop, following the peer to the port it sends to.
// Multi-hop accepts TTLs from `multihopMinTtl` up (the BGP session's GTSM rule; 0: any).
// Refuses another mode and a multiplier outside 1-255; the service refuses intervals it
// cannot carry.
base::Result<bfd::SessionParams> BfdParams(const config::BfdConfig& cfg, const base::IPAddr& peer,
                                           const base::IPAddr& local, const Discovery& discovery,
                                           int multihopMinTtl = 0);

speaker::BfdStatus BfdStatusOf(const bfd::SessionSnapshot& s);

// Runs on BFD's loop: a path failure of a session that was Up closes the BGP session at once
// with Cease/BFD Down; the peer's AdminDown, or its reset of its own session, leaves BGP alone
// (the router's BGP decides about its own BFD).
bfd::DownHandler CloseOnBfdDown(speaker::BgpSpeaker* s);

}  // namespace controller
