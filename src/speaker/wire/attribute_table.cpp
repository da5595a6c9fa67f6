#include "speaker/wire/attribute_table.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/bytes.h"

namespace speaker::wire {

using base::ByteReader;

namespace {

using namespace attr_flag;
using enum UpdateAction;
using enum UpdateSubcode;

constexpr std::uint8_t kWellKnown = kTransitive;  // O=0 T=1
constexpr std::uint8_t kOptionalTransitive = kOptional | kTransitive;
constexpr std::uint8_t kOptionalNonTransitive = kOptional;

UpdateProblem Withdraw(UpdateSubcode sub, std::string why, const AttributeValue& v) {
  return Problem(TreatAsWithdraw, sub, std::move(why), v.raw);
}

UpdateProblem Reset(UpdateSubcode sub, std::string why, const AttributeValue& v) {
  return Problem(SessionReset, sub, std::move(why), v.raw);
}

// Segments of AS_PATH or AS4_PATH with ASNs of `width` octets.
std::optional<std::vector<AsPathSegment>> ReadSegments(ByteReader r, int width, std::string& why) {
  std::vector<AsPathSegment> out;
  while (!r.empty()) {
    auto type = r.u8();
    auto count = r.u8();
    if (!count) {
      why = "a single trailing octet";
      return std::nullopt;
    }
    if (*type < 1 || *type > 4) {
      why = fmt::format("segment type {}", *type);
      return std::nullopt;
    }
    if (*count == 0) {
      why = "segment with count 0";
      return std::nullopt;
    }
    AsPathSegment seg{AsPathSegmentType(*type), {}};
    for (int i = 0; i < *count; ++i) {
      auto as = r.uint(width);
      if (!as) {
        why = fmt::format("segment of {} ASNs overruns the attribute", int(*count));
        return std::nullopt;
      }
      seg.asns.push_back(*as);
    }
    out.push_back(std::move(seg));
  }
  return out;
}

bool ValidNextHopLength(Family f, std::size_t n) {
  if (f.afi == std::uint16_t(Afi::IPv6)) return n == 16 || n == 32;
  return n == 4 || n == 16 || n == 32;
}

std::optional<Afi> UnicastAfi(Family f) {
  if (f == kIPv4Unicast) return Afi::IPv4;
  if (f == kIPv6Unicast) return Afi::IPv6;
  return std::nullopt;
}

std::optional<UpdateProblem> ReadOrigin(AttributeValue v, PathAttributes& out) {
  std::uint8_t o = *v.value.u8();
  if (o > 2) return Withdraw(InvalidOriginAttribute, fmt::format("ORIGIN value {}", o), v);
  out.origin = o;
  return std::nullopt;
}

std::optional<UpdateProblem> ReadAsPath(AttributeValue v, PathAttributes& out) {
  std::string why;
  auto segs = ReadSegments(v.value, v.session.fourOctetAs ? 4 : 2, why);
  if (!segs) return Withdraw(MalformedAsPath, "AS_PATH: " + why, v);
  bool sets = std::any_of(segs->begin(), segs->end(), [](const AsPathSegment& s) {
    return s.type == AsPathSegmentType::Set || s.type == AsPathSegmentType::ConfedSet;
  });
  if (sets) return Withdraw(MalformedAsPath, "AS_PATH holds an AS_SET", v);  // RFC 9774
  out.asPath = std::move(*segs);
  return std::nullopt;
}

std::optional<UpdateProblem> ReadNextHop(AttributeValue v, PathAttributes& out) {
  auto b = *v.value.bytes(4);
  out.nextHop = base::IPAddr::V4({b[0], b[1], b[2], b[3]});
  return std::nullopt;
}

std::optional<UpdateProblem> ReadMed(AttributeValue v, PathAttributes& out) {
  out.med = *v.value.u32();
  return std::nullopt;
}

std::optional<UpdateProblem> ReadLocalPref(AttributeValue v, PathAttributes& out) {
  out.localPref = *v.value.u32();
  return std::nullopt;
}

std::optional<UpdateProblem> ReadCommunities(AttributeValue v, PathAttributes& out) {
  std::size_t n = v.value.remaining();
  if (n == 0 || n % 4 != 0) {
    return Withdraw(OptionalAttributeError, fmt::format("COMMUNITIES length {}", n), v);
  }
  std::vector<std::uint32_t> cs;
  while (!v.value.empty()) cs.push_back(*v.value.u32());
  out.communities = std::move(cs);
  return std::nullopt;
}

//  AFI (2) | SAFI (1) | Next Hop Length (1) | Next Hop | Reserved (1) | NLRI   [RFC 4760 3]
std::optional<UpdateProblem> ReadMpReachNlri(AttributeValue v, PathAttributes& out) {
  auto fail = [&](std::string why) {
    return Reset(OptionalAttributeError, "MP_REACH_NLRI: " + why, v);
  };
  ByteReader& r = v.value;
  auto afi = r.u16();
  auto safi = r.u8();
  auto nhlen = r.u8();
  if (!nhlen) return fail("shorter than 5 octets");
  auto nh = r.bytes(*nhlen);
  auto reserved = r.u8();
  if (!nh || !reserved) {
    return fail(fmt::format("next hop of {} octets overruns the attribute", *nhlen));
  }
  MpReach mp{{*afi, *safi}, {nh->begin(), nh->end()}, {}};
  if (auto family = UnicastAfi(mp.family)) {
    if (!ValidNextHopLength(mp.family, nh->size())) {
      return fail(fmt::format("next hop length {} for AFI {}", nh->size(), *afi));
    }
    auto prefixes = DecodePrefixes(r, *family);
    if (!prefixes) return fail(prefixes.error().what);
    mp.nlri = std::move(*prefixes);
  }
  // Families this speaker does not know are kept without their NLRI.
  out.mpReach = std::move(mp);
  return std::nullopt;
}

//  AFI (2) | SAFI (1) | Withdrawn Routes                                 [RFC 4760 4]
std::optional<UpdateProblem> ReadMpUnreachNlri(AttributeValue v, PathAttributes& out) {
  auto fail = [&](std::string why) {
    return Reset(OptionalAttributeError, "MP_UNREACH_NLRI: " + why, v);
  };
  ByteReader& r = v.value;
  auto afi = r.u16();
  auto safi = r.u8();
  if (!safi) return fail("shorter than 3 octets");
  MpUnreach mp{{*afi, *safi}, {}};
  if (auto family = UnicastAfi(mp.family)) {
    auto prefixes = DecodePrefixes(r, *family);
    if (!prefixes) return fail(prefixes.error().what);
    mp.withdrawn = std::move(*prefixes);
  }
  out.mpUnreach = std::move(mp);
  return std::nullopt;
}

// Errors in AS4_PATH are attribute discard [RFC 6793 6].
std::optional<UpdateProblem> ReadAs4Path(AttributeValue v, PathAttributes& out) {
  std::string why;
  auto segs = ReadSegments(v.value, 4, why);
  if (!segs) return Discard("AS4_PATH: " + why);
  out.as4Path = std::move(*segs);
  return std::nullopt;
}

using enum AttrType;
using enum Scope;
using enum Required;
constexpr auto kDiscard = AttributeDiscard;
constexpr auto kWithdraw = TreatAsWithdraw;
constexpr auto kReset = SessionReset;
constexpr std::optional<FixedLength> kVariable;  // the decoder checks the length

// clang-format off
constexpr AttributeRule kTable[] = {
  // type, name, flags, fixed length, action on a bad header, scope, required, carries NLRI, decoder
  {Origin,          "ORIGIN",           kWellKnown,             FixedLength{1},    kWithdraw,  Any,        WithNlri,     false, ReadOrigin},
  {AsPath,          "AS_PATH",          kWellKnown,             kVariable,         kWithdraw,  Any,        WithNlri,     false, ReadAsPath},
  {NextHop,         "NEXT_HOP",         kWellKnown,             FixedLength{4},    kWithdraw,  Any,        WithIPv4Nlri, false, ReadNextHop},
  {MultiExitDisc,   "MULTI_EXIT_DISC",  kOptionalNonTransitive, FixedLength{4},    kWithdraw,  Any,        No,           false, ReadMed},
  {LocalPref,       "LOCAL_PREF",       kWellKnown,             FixedLength{4},    kWithdraw,  Internal,   No,           false, ReadLocalPref},
  {AtomicAggregate, "ATOMIC_AGGREGATE", kWellKnown,             FixedLength{0},    kDiscard,   Any,        No,           false, nullptr},
  {Aggregator,      "AGGREGATOR",       kOptionalTransitive,    FixedLength{4, 1}, kDiscard,   Any,        No,           false, nullptr},
  {Communities,     "COMMUNITIES",      kOptionalTransitive,    kVariable,         kWithdraw,  Any,        No,           false, ReadCommunities},
  {MpReachNlri,     "MP_REACH_NLRI",    kOptionalNonTransitive, kVariable,         kReset,     Any,        No,           true,  ReadMpReachNlri},
  {MpUnreachNlri,   "MP_UNREACH_NLRI",  kOptionalNonTransitive, kVariable,         kReset,     Any,        No,           true,  ReadMpUnreachNlri},
  {As4Path,         "AS4_PATH",         kOptionalTransitive,    kVariable,         kDiscard,   TwoOctetAs, No,           false, ReadAs4Path},
  {As4Aggregator,   "AS4_AGGREGATOR",   kOptionalTransitive,    FixedLength{8},    kDiscard,   TwoOctetAs, No,           false, nullptr},
};
// clang-format on

// Type code to row, for the lookup of every received attribute.
constexpr auto kIndex = [] {
  std::array<std::int8_t, 256> index{};
  index.fill(-1);
  for (std::size_t i = 0; i < std::size(kTable); ++i) {
    index[std::uint8_t(kTable[i].type)] = std::int8_t(i);
  }
  return index;
}();

}  // namespace

std::span<const AttributeRule> AttributeTable() {
  return kTable;
}

const AttributeRule* FindAttribute(std::uint8_t type) {
  return kIndex[type] < 0 ? nullptr : &kTable[std::size_t(kIndex[type])];
}

const AttributeRule& RuleOf(AttrType type) {
  return *FindAttribute(std::uint8_t(type));
}

UpdateProblem Problem(UpdateAction action, UpdateSubcode sub, std::string why,
                      std::span<const std::uint8_t> data) {
  return {action,
          {MakeNotification(ErrorCode::UpdateMessage, sub,
                            std::vector<std::uint8_t>(data.begin(), data.end())),
           std::move(why)}};
}

UpdateProblem Discard(std::string why) {
  return {AttributeDiscard, {{}, std::move(why)}};
}

}  // namespace speaker::wire
