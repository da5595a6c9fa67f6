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

// Graceful Restart [RFC 4724 3]: Restart Flags (4 bits: R 0x8, N 0x4 [RFC 8538]) and Restart
// Time (12 bits, seconds), then AFI (2), SAFI (1) and flags (1, F 0x80) per family.
struct GracefulRestartOffer {
  bool restarting = false;    // R: the sender has just restarted
  bool notification = false;  // N: graceful restart applies after a NOTIFICATION too
  std::uint16_t restartTime = 0;
  std::vector<Family> families;    // those it keeps state for through a restart
  std::vector<Family> forwarding;  // those whose forwarding state was kept (F)
  bool operator==(const GracefulRestartOffer&) const = default;
};
inline constexpr std::uint16_t kMaxRestartTime = 4095;

// The value of capability 64 for `offer` (its restart time cut to 4095 s).
Capability GracefulRestartCapability(const GracefulRestartOffer& offer);

// What a peer's capabilities mean to this speaker.
struct PeerCapabilities {
  std::vector<Family> multiprotocol;
  bool routeRefresh = false;
  std::optional<std::uint32_t> fourOctetAs;
  std::vector<ExtendedNextHopTuple> extendedNextHop;
  std::optional<std::string> hostname;
  std::optional<std::string> domain;
  std::optional<GracefulRestartOffer> gracefulRestart;  // a malformed one is ignored

  bool HasFamily(Family f) const;
  // A peer without any MP capability is taken to speak IPv4 unicast only [RFC 4760 8].
  bool Carries(Family f) const;
};

// The capabilities this speaker offers, in its order: Route Refresh, FQDN (hostname cut to
// 64 bytes, empty domain), Multiprotocol for each of `families`, 4-octet AS, and Extended Next
// Hop <1,1,2> when `extendedNextHop` (IPv4 routes with IPv6 next hops, on an IPv6 session).
std::vector<Capability> OurCapabilities(std::string_view hostname, std::uint32_t localAs,
                                        std::span<const Family> families, bool extendedNextHop);

// Interprets capabilities 1, 2, 5, 64, 65 and 73; others are ignored [RFC 5492 3]. A wrong length
// of 1, 2, 5 or 65 is OPEN error 2/0; a malformed FQDN is ignored (display only).
std::expected<PeerCapabilities, DecodeError> InterpretCapabilities(
    const std::vector<Capability>& caps);

}  // namespace speaker::wire
