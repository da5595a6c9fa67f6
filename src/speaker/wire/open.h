#pragma once
// The OPEN message and the checks a received one must pass.
//
//  Version (1) | My AS (2) | Hold Time (2) | BGP Identifier (4) | Opt Parm Len (1) | Params
//  Param = Type (1) | Length (1) | Value          classic form   [RFC 4271 4.2]
//  Opt Parm Len 255, 255, Ext Length (2), Param = Type (1) | Length (2) | Value  [RFC 9072]
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "speaker/wire/capability.h"
#include "speaker/wire/notification.h"

namespace speaker::wire {

struct Open {
  std::uint8_t version = 4;
  std::uint16_t myAs = 0;
  std::uint16_t holdTime = 0;
  std::uint32_t bgpId = 0;
  std::vector<Capability> capabilities;  // in wire order, unknown ones included
  bool operator==(const Open&) const = default;
};

// The whole OPEN message. All capabilities go in one type-2 parameter; the extended form is
// used only when the parameters would not fit 255 octets.
std::vector<std::uint8_t> EncodeOpen(const Open& open);
// The body after the header; both parameter forms are accepted.
std::expected<Open, DecodeError> DecodeOpen(std::span<const std::uint8_t> body);

struct OpenExpectations {
  std::uint32_t peerAs = 0;   // configured
  std::uint32_t localId = 0;  // our BGP identifier
  bool internal = false;      // same AS on both ends
};

// What a valid OPEN tells us.
struct PeerOpen {
  std::uint32_t as = 0;  // from capability 65 when present
  std::uint16_t holdTime = 0;
  std::uint32_t bgpId = 0;
  PeerCapabilities caps;
};

// Version (2/1), capability lengths (2/0), hold time 1 or 2 (2/6), identifier 0 or ours on
// iBGP (2/3), and the peer's AS (2/2 when 0, inconsistent, or not the configured one).
std::expected<PeerOpen, DecodeError> ValidateOpen(const Open& open, const OpenExpectations& want);

}  // namespace speaker::wire
