#pragma once
// The UPDATE message and its path attributes.
//
//  Withdrawn Routes Length (2) | Withdrawn Routes | Total Path Attribute Length (2) |
//  Path Attributes | NLRI                                              [RFC 4271 4.3]
//  Attribute = Flags (1) | Type (1) | Length (1, or 2 with Extended Length) | Value
//
// Received errors follow RFC 7606: each attribute is checked against its row of the attribute
// table (attribute_table.h), and each problem names its action. Attribute discard and
// treat-as-withdraw are reported beside the decoded message; a session reset is the error
// side of the result, carrying the NOTIFICATION to send.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/community.h"
#include "speaker/wire/family.h"
#include "speaker/wire/iana.h"
#include "speaker/wire/negotiated.h"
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
  // LARGE_COMMUNITY [RFC 8092]: sent as given (the controller sorts and dedups); decoded with
  // repeated values removed. An empty list is never encoded, like COMMUNITIES.
  std::optional<std::vector<base::LargeCommunity>> largeCommunities{};
  std::vector<RawAttribute> unknown;
  bool operator==(const PathAttributes&) const = default;
};

struct Update {
  std::vector<Prefix> withdrawn;
  PathAttributes attrs;
  std::vector<Prefix> nlri;
  bool operator==(const Update&) const = default;
};

// The whole UPDATE message. Attributes go out MP_REACH/MP_UNREACH first, then by type code.
// AS_PATH is 4-octet when negotiated; otherwise 2-octet with AS_TRANS for every AS above
// 65535 and an AS4_PATH holding the real path (only when one was replaced).
std::vector<std::uint8_t> EncodeUpdate(const Update& u, const Negotiated& session);

// What a problem in a received UPDATE makes of it [RFC 7606 2], weakest first.
enum class UpdateAction : std::uint8_t {
  None = 0,
  AttributeDiscard = 1,  // the attribute is dropped, the rest of the UPDATE is used
  TreatAsWithdraw = 2,   // the UPDATE's announcements are taken as withdrawals
  SessionReset = 3,      // the NOTIFICATION goes out and the session ends
};

// One problem and its action. A treat-as-withdraw carries its NOTIFICATION too: it is sent
// instead when the UPDATE holds nothing to withdraw [RFC 7606 5.2].
struct UpdateProblem {
  UpdateAction action = UpdateAction::None;
  DecodeError error;  // the evidence, and the NOTIFICATION of a withdraw or reset
};

struct DecodedUpdate {
  Update update;
  UpdateAction action = UpdateAction::None;  // the strongest problem's; never SessionReset
  std::vector<UpdateProblem> problems;       // every discard and withdraw, in wire order
};

// The body after the header. A session reset is the error: the NOTIFICATION to send.
std::expected<DecodedUpdate, DecodeError> DecodeUpdate(std::span<const std::uint8_t> body,
                                                       const Negotiated& session);

// End-of-RIB [RFC 4724 2]: an empty UPDATE for IPv4 unicast, an empty MP_UNREACH otherwise.
std::vector<std::uint8_t> EncodeEndOfRib(Family f);
bool IsEndOfRib(const Update& u);

}  // namespace speaker::wire
