#include "speaker/wire/negotiated.h"

#include <algorithm>

namespace speaker::wire {

Negotiated Negotiate(const LocalOffer& ours, const PeerOpen& peer) {
  Negotiated n;
  n.family = ours.family;
  n.familyShared = peer.caps.Carries(ours.family);
  n.localAs = ours.as;
  n.internal = peer.as == ours.as;
  n.fourOctetAs = peer.caps.fourOctetAs.has_value();
  // We offer extended next hop for IPv4 unicast only, with IPv6 next hops.
  for (const auto& t : peer.caps.extendedNextHop) {
    if (ours.family == kIPv4Unicast && t == ExtendedNextHopTuple{1, 1, 2}) n.extendedNextHop = true;
  }
  n.holdTime = std::min(ours.holdTime, peer.holdTime);
  if (n.holdTime == 0) {
    n.keepalive = 0;
  } else if (n.holdTime < ours.holdTime) {
    n.keepalive = std::max<std::uint16_t>(1, n.holdTime / 3);
  } else {
    n.keepalive = ours.keepalive;
  }
  return n;
}

}  // namespace speaker::wire
