/*
 * Combines our offer with the peer's validated OPEN into one session record, settling the families
 * first because the extended next hop test depends on them.
 */
#include "speaker/wire/negotiated.h"

#include <algorithm>

namespace speaker::wire {

Negotiated Negotiate(const LocalOffer& ours, const PeerOpen& peer) {
  Negotiated n;
  // The default IPv4 unicast entry must go, or it would survive unshared or appear twice.
  n.families.clear();
  for (const Family& f : ours.families)
    if (peer.caps.Carries(f)) n.families.push_back(f);
  n.localAs = ours.as;
  n.internal = peer.as == ours.as;
  n.fourOctetAs = peer.caps.fourOctetAs.has_value();
  // IPv4 unicast with IPv6 next hops, offered by both, with IPv4 unicast itself shared.
  for (const auto& t : peer.caps.extendedNextHop) {
    if (ours.extendedNextHop && n.Carries(kIPv4Unicast) && t == ExtendedNextHopTuple{1, 1, 2})
      n.extendedNextHop = true;
  }
  n.holdTime = std::min(ours.holdTime, peer.holdTime);
  if (n.holdTime == 0) {
    n.keepalive = 0;
  } else if (n.holdTime < ours.holdTime) {
    // An offer of 90 against our 180 gives 30.
    n.keepalive = std::max<std::uint16_t>(1, n.holdTime / 3);
  } else {
    n.keepalive = ours.keepalive;
  }
  return n;
}

}  // namespace speaker::wire
