#pragma once
// What a session agreed with its peer in the two OPENs. One record serves the UPDATE codec
// (AS width, iBGP), the UPDATE builder (family, next hops) and the session's timers.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "speaker/wire/family.h"
#include "speaker/wire/open.h"

namespace speaker::wire {

struct Negotiated {
  // The families both sides offered, in our order: routes of these may be announced.
  std::vector<Family> families{kIPv4Unicast};
  std::uint32_t localAs = 0;
  bool internal = false;         // iBGP: empty AS_PATH and LOCAL_PREF 100 out, LOCAL_PREF in
  bool fourOctetAs = true;       // both OPENs carried capability 65
  bool extendedNextHop = false;  // IPv4 routes may carry IPv6 next hops [RFC 8950]
  std::uint16_t holdTime = 0;    // the smaller offer; 0: no hold timer and no keepalives
  std::uint16_t keepalive = 0;   // the interval in use, 0 with a hold time of 0
  bool operator==(const Negotiated&) const = default;

  bool Carries(Family f) const {
    return std::find(families.begin(), families.end(), f) != families.end();
  }
};

// Our side of the OPEN exchange.
struct LocalOffer {
  std::vector<Family> families{kIPv4Unicast};
  bool extendedNextHop = false;  // we offered <1,1,2>
  std::uint32_t as = 0;
  std::uint16_t holdTime = 0;
  std::uint16_t keepalive = 0;  // configured; used unchanged when the peer takes our hold time
};

// The facts of a session from our offer and the peer's validated OPEN. A peer that offers
// less than our hold time gets a keepalive of a third of it (at least 1 s).
Negotiated Negotiate(const LocalOffer& ours, const PeerOpen& peer);

}  // namespace speaker::wire
