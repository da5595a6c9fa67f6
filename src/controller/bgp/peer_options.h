#pragma once
// A peer's Graceful Restart and families from its settings, checked against what its session
// can carry.
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "speaker/speaker.h"

namespace controller {

// Sets n.gracefulRestart and n.families from `s`. Refuses a restart time outside 1s-4095s, a
// family other than ipv4 or ipv6 (or one listed twice), and a family the session has no next
// hop for. Errors name the key under `where` ("bgp.peers[0].families: ...").
base::Result<void> ApplyPeerOptions(const config::PeerSettings& s, std::string_view where,
                                    speaker::NeighborConfig& n);

}  // namespace controller
