#pragma once
// Capabilities of an OPEN [RFC 5492]: Code (1) | Length (1) | Value. Kept as code + value
// bytes; the ones this speaker acts on are interpreted, with strict lengths.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speaker/wire/family.h"
#include "speaker/wire/notification.h"

namespace speaker {

// One BGP capability as seen in an OPEN: its code and value bytes.
struct Capability {
  std::uint8_t code = 0;
  std::vector<std::uint8_t> value;
  bool operator==(const Capability&) const = default;
};

}  // namespace speaker

namespace speaker::wire {

struct ExtendedNextHopTuple {
  std::uint16_t nlriAfi = 0;
  std::uint16_t nlriSafi = 0;
  std::uint16_t nextHopAfi = 0;
  bool operator==(const ExtendedNextHopTuple&) const = default;
};

// What a peer's capabilities mean to this speaker.
struct PeerCapabilities {
  std::vector<Family> multiprotocol;
  bool routeRefresh = false;
  std::optional<std::uint32_t> fourOctetAs;
  std::vector<ExtendedNextHopTuple> extendedNextHop;
  std::optional<std::string> hostname;
  std::optional<std::string> domain;

  bool HasFamily(Family f) const;
  // A peer without any MP capability is taken to speak IPv4 unicast only [RFC 4760 8].
  bool Carries(Family f) const;
};

// The capabilities this speaker offers, in its order: Route Refresh, FQDN (hostname cut to
// 64 bytes, empty domain), Multiprotocol for each of `families`, 4-octet AS, and Extended Next
// Hop <1,1,2> when `extendedNextHop` (IPv4 routes with IPv6 next hops, on an IPv6 session).
std::vector<Capability> OurCapabilities(std::string_view hostname, std::uint32_t localAs,
                                        std::span<const Family> families, bool extendedNextHop);

// Interprets capabilities 1, 2, 5, 65 and 73; others are ignored [RFC 5492 3]. A wrong length
// of 1, 2, 5 or 65 is OPEN error 2/0; a malformed FQDN is ignored (display only).
std::expected<PeerCapabilities, DecodeError> InterpretCapabilities(
    const std::vector<Capability>& caps);

}  // namespace speaker::wire
