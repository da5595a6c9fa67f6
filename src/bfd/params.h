#pragma once
// What a BFD session is asked to be: its peer, its hop kind and its timers.
#include <cstdint>

#include "base/ip.h"
#include "bfd/session.h"

namespace bfd {

using SessionId = std::uint32_t;  // the session's local discriminator

struct SessionParams {
  base::IPAddr peer;
  base::IPAddr local;     // unset: the kernel picks the source address
  bool multihop = false;  // the kind it starts with
  // Auto mode: packets of the peer that arrive on the other kind's port, while the session is
  // not Up, move the session to that kind (the router decides whether it is multi-hop).
  bool followPeer = false;
  // Multi-hop: the lowest TTL / hop limit accepted (the BGP session's GTSM minimum); 0: any.
  int minTtl = 0;
  Micros minTx{300'000};
  Micros minRx{300'000};
  std::uint8_t multiplier = 3;
};

}  // namespace bfd
