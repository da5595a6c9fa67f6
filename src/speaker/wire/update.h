#pragma once
// The UPDATE message and its path attributes.
//
//  Withdrawn Routes Length (2) | Withdrawn Routes | Total Path Attribute Length (2) |
//  Path Attributes | NLRI                                              [RFC 4271 4.3]
//  Attribute = Flags (1) | Type (1) | Length (1, or 2 with Extended Length) | Value
//
// Received errors follow RFC 7606: each problem is attribute discard or treat-as-withdraw,
// reported beside the decoded message; problems that need a session reset are a DecodeError
// carrying the NOTIFICATION to send.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speaker/peer_record.h"
#include "speaker/wire/iana.h"
#include "speaker/wire/notification.h"
#include "speaker/wire/prefix.h"

namespace speaker::wire {

struct AsPathSegment {
  AsPathSegmentType type = AsPathSegmentType::Sequence;
  std::vector<std::uint32_t> asns;
  bool operator==(const AsPathSegment&) const = default;
};

//  AFI (2) | SAFI (1) | Next Hop Length (1) | Next Hop | Reserved (1) | NLRI   [RFC 4760 3]
struct MpReach {
  Family family;
  std::vector<std::uint8_t> nextHop;  // 4, 16 or 32 octets
  std::vector<Prefix> nlri;
  bool operator==(const MpReach&) const = default;
};

//  AFI (2) | SAFI (1) | Withdrawn Routes                                 [RFC 4760 4]
struct MpUnreach {
  Family family;
  std::vector<Prefix> withdrawn;
  bool operator==(const MpUnreach&) const = default;
};

// An attribute this speaker does not interpret, passed over.
struct RawAttribute {
  std::uint8_t flags = 0;
  std::uint8_t type = 0;
  std::vector<std::uint8_t> value;
  bool operator==(const RawAttribute&) const = default;
};

struct PathAttributes {
  std::optional<MpReach> mpReach;
  std::optional<MpUnreach> mpUnreach;
  std::optional<std::uint8_t> origin;
  std::optional<std::vector<AsPathSegment>> asPath;  // full 32-bit ASNs, whatever the width
  std::optional<base::IPAddr> nextHop;
  std::optional<std::uint32_t> med;
  std::optional<std::uint32_t> localPref;
  // An empty list is never encoded: a COMMUNITIES attribute of length 0 is malformed.
  std::optional<std::vector<std::uint32_t>> communities;
  std::optional<std::vector<AsPathSegment>> as4Path;  // decoded only; encoded when needed
  std::vector<RawAttribute> unknown;
  bool operator==(const PathAttributes&) const = default;
};

struct Update {
  std::vector<Prefix> withdrawn;
  PathAttributes attrs;
  std::vector<Prefix> nlri;
  bool operator==(const Update&) const = default;
};

// What the session negotiated, which changes the encoding.
struct CodecContext {
  bool fourOctetAs = true;  // both OPENs carried capability 65
  bool internal = false;    // iBGP
};

// The whole UPDATE message. Attributes go out MP_REACH/MP_UNREACH first, then by type code.
// AS_PATH is 4-octet when negotiated; otherwise 2-octet with AS_TRANS for every AS above
// 65535 and an AS4_PATH holding the real path (only when one was replaced).
std::vector<std::uint8_t> EncodeUpdate(const Update& u, const CodecContext& ctx);

enum class UpdateAction : std::uint8_t {
  None = 0,
  AttributeDiscard = 1,
  TreatAsWithdraw = 2,
};

struct DecodedUpdate {
  Update update;
  UpdateAction action = UpdateAction::None;
  std::vector<std::string> problems;  // evidence of every discard or withdraw
};

// The body after the header.
std::expected<DecodedUpdate, DecodeError> DecodeUpdate(std::span<const std::uint8_t> body,
                                                       const CodecContext& ctx);

// End-of-RIB [RFC 4724 2]: an empty UPDATE for IPv4 unicast, an empty MP_UNREACH otherwise.
std::vector<std::uint8_t> EncodeEndOfRib(Family f);
bool IsEndOfRib(const Update& u);

}  // namespace speaker::wire
