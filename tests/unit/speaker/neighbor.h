#pragma once
// A neighbour's configuration for tests: address and AS, everything else the default (set
// further fields on the result).
#include <cstdint>

#include "base/ip.h"
#include "speaker/speaker.h"

namespace speaker::test {

inline NeighborConfig Neighbor(const char* address, std::uint32_t peerAs = 65000) {
  NeighborConfig n;
  n.address = base::ParseIP(address);
  n.peerAs = peerAs;
  return n;
}

}  // namespace speaker::test
