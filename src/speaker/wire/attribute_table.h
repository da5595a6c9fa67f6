#pragma once
// The path attributes this speaker interprets, one constant row each: the flags they must
// carry, their fixed length if they have one, what a wrong flag or length means, on which
// sessions they count, when an UPDATE must carry them, and the decoder and encoder of their
// value. DecodeUpdate runs the generic checks of a row before its decoder sees the value;
// EncodeUpdate runs the rows' encoders and writes each header with the row's flags.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.h"
#include "speaker/wire/iana.h"
#include "speaker/wire/negotiated.h"
#include "speaker/wire/update.h"

namespace speaker::wire {

// A fixed value length: `octets` plus `asns` AS numbers of the session's width.
struct FixedLength {
  std::uint8_t octets = 0;
  std::uint8_t asns = 0;
  std::size_t For(const Negotiated& n) const {
    return octets + std::size_t(asns) * (n.fourOctetAs ? 4 : 2);
  }
};

// The sessions on which an attribute counts; on others it is discarded unread [RFC 7606 7.5,
// RFC 6793 6].
enum class Scope : std::uint8_t {
  Any,
  Internal,    // LOCAL_PREF
  TwoOctetAs,  // AS4_PATH, AS4_AGGREGATOR: a 4-octet speaker must not send them
};

// When an UPDATE that announces routes must carry an attribute [RFC 4271 5, RFC 4760 3].
enum class Required : std::uint8_t {
  No,
  WithNlri,      // any announcement, in the NLRI field or in MP_REACH_NLRI
  WithIPv4Nlri,  // announcements in the NLRI field
};

// An attribute's value once its header passed the generic checks.
struct AttributeValue {
  base::ByteReader value;
  std::span<const std::uint8_t> raw;  // flags to value: the data of a NOTIFICATION about it
  const Negotiated& session;
};

// Reads a value into `out`, or names the problem with it.
using AttributeDecoder = std::optional<UpdateProblem> (*)(AttributeValue v, PathAttributes& out);
// Writes the value of the attribute that `a` holds into `value`; false when `a` holds none
// (nothing is written then).
using AttributeEncoder = bool (*)(const PathAttributes& a, const Negotiated& session,
                                  base::ByteWriter& value);

struct AttributeRule {
  AttrType type;
  const char* name;
  std::uint8_t flags;                 // the Optional and Transitive bits it must carry
  std::optional<FixedLength> length;  // none: the decoder checks the length
  UpdateAction onBadHeader;           // wrong flags (subcode 4) or length (subcode 5)
  Scope scope;
  Required required;
  // MP_REACH_NLRI and MP_UNREACH_NLRI: without all of it the NLRI cannot be known, so a
  // duplicate or an overrun resets the session [RFC 7606 3(g), 3(j)].
  bool carriesNlri;
  AttributeDecoder decode;  // null: checked, then dropped
  AttributeEncoder encode;  // null: never sent
};

// The table in type-code order.
std::span<const AttributeRule> AttributeTable();
// The row of a type code, or null for a type this speaker passes over.
const AttributeRule* FindAttribute(std::uint8_t type);

UpdateProblem Problem(UpdateAction action, UpdateSubcode sub, std::string why,
                      std::span<const std::uint8_t> data);
UpdateProblem Discard(std::string why);

}  // namespace speaker::wire
