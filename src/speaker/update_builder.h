#pragma once
// Our routes as UPDATE messages for one session, following what it negotiated.
#include <cstdint>
#include <span>
#include <vector>

#include "speaker/peer_record.h"
#include "speaker/route.h"

namespace speaker {

struct SessionFacts {
  Family family = kIPv4Unicast;  // the one family the session carries
  std::uint32_t localAs = 0;
  bool internal = false;         // iBGP: empty AS_PATH and LOCAL_PREF 100
  bool fourOctetAs = true;       // both OPENs carried capability 65
  bool extendedNextHop = false;  // the peer takes IPv4 routes with IPv6 next hops
};

// Announcements of the routes of the session's family. Routes with equal attributes share
// UPDATEs, each at most 4096 octets. IPv4 goes as NLRI with NEXT_HOP (or, with an IPv6 next
// hop, in MP_REACH when the peer offered extended next hop, else not at all); IPv6 goes in
// MP_REACH_NLRI with a 16-octet next hop.
std::vector<std::vector<std::uint8_t>> BuildAnnouncements(std::span<const Route> routes,
                                                          const SessionFacts& facts);

// Withdrawals of prefixes of the session's family: the withdrawn-routes field for IPv4,
// MP_UNREACH_NLRI for IPv6.
std::vector<std::vector<std::uint8_t>> BuildWithdrawals(std::span<const wire::Prefix> prefixes,
                                                        const SessionFacts& facts);

}  // namespace speaker
