#pragma once
// Our routes as UPDATE messages for one session, following what it negotiated.
#include <cstdint>
#include <span>
#include <vector>

#include "speaker/peer_record.h"
#include "speaker/route.h"
#include "speaker/wire/negotiated.h"

namespace speaker {

// Announcements of the routes of the session's families. Routes with equal attributes share
// UPDATEs, each at most 4096 octets. IPv4 goes as NLRI with NEXT_HOP (or, with an IPv6 next
// hop, in MP_REACH when extended next hop was negotiated, else not at all); IPv6 goes in
// MP_REACH_NLRI with a 16-octet next hop.
std::vector<std::vector<std::uint8_t>> BuildAnnouncements(std::span<const Route> routes,
                                                          const wire::Negotiated& session);

// Withdrawals of prefixes of the session's families: the withdrawn-routes field for IPv4,
// MP_UNREACH_NLRI for IPv6.
std::vector<std::vector<std::uint8_t>> BuildWithdrawals(std::span<const wire::Prefix> prefixes,
                                                        const wire::Negotiated& session);

}  // namespace speaker
