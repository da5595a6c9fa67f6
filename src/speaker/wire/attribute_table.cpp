/*
 * Holds, for each path attribute handled here, one table row that joins its flags, length, error
 * action and scope to the functions that decode and encode its value. FindAttribute leads from a
 * received type octet to the row. A decoder fills its field of PathAttributes or returns an
 * UpdateProblem, whose action says whether the attribute, the routes or the session is lost; an
 * encoder appends the value and returns false when there is nothing to send. Decoders of
 * fixed-length attributes dereference their reads unchecked, so the row's length must have been
 * enforced before they run.
 */
#include "speaker/wire/attribute_table.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/bytes.h"

namespace speaker::wire {

using base::ByteReader;
using base::ByteWriter;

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

// For the MP attributes, which hold prefixes: once their layout cannot be read, the routes to
// withdraw are not known either, so the session ends [RFC 7606].
UpdateProblem Reset(UpdateSubcode sub, std::string why, const AttributeValue& v) {
  return Problem(SessionReset, sub, std::move(why), v.raw);
}

// Segments of AS_PATH or AS4_PATH with ASNs of `width` octets.
std::optional<std::vector<AsPathSegment>> ReadSegments(ByteReader r, int width, std::string& why) {
  // An empty attribute skips the loop and yields an empty path, which is valid. On failure the
  // segments read so far are dropped and why says what broke.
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
      // Each read checks the remainder, so a count too large for the attribute is caught: count 3
      // with width 4 needs 12 octets, and with 8 left the third read fails.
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

void WriteSegments(ByteWriter& w, const std::vector<AsPathSegment>& segs, bool fourOctet) {
  for (const auto& s : segs) {
    // A segment holds at most 255 ASNs; longer lists are split into several segments.
    for (std::size_t i = 0; i < s.asns.size() || (i == 0 && s.asns.empty()); i += 255) {
      std::size_t n = std::min<std::size_t>(255, s.asns.size() - i);
      // Reached only by a segment with no ASNs, which is therefore not written: ReadSegments
      // rejects count 0. With 300 ASNs the loop writes segments of 255 and 45, both with the same
      // type.
      if (n == 0) break;
      w.u8(std::uint8_t(s.type));
      w.u8(std::uint8_t(n));
      for (std::size_t k = i; k < i + n; ++k) {
        if (fourOctet) {
          w.u32(s.asns[k]);
        } else {
          // A 2-octet peer cannot be sent AS 70000, so the placeholder goes here and the real
          // number in AS4_PATH; 65535 still fits.
          w.u16(s.asns[k] > 0xffff ? kAsTrans : std::uint16_t(s.asns[k]));
        }
      }
    }
  }
}

bool NeedsAs4Path(const std::vector<AsPathSegment>& segs) {
  for (const auto& s : segs) {
    for (auto a : s.asns) {
      if (a > 0xffff) return true;
    }
  }
  return false;
}

void WriteMpFamily(ByteWriter& w, Family f) {
  w.u16(f.afi);
  w.u8(f.safi);
}

// 32 octets are a global address followed by a link-local one. The IPv4 family takes 16 and 32 as
// well, since an IPv4 route may have an IPv6 next hop.
bool ValidNextHopLength(Family f, std::size_t n) {
  if (f.afi == std::uint16_t(Afi::IPv6)) return n == 16 || n == 32;
  return n == 4 || n == 16 || n == 32;
}

// Decides whether the MP decoders read the prefixes: any other pair, such as IPv4 multicast, gives
// nullopt and its NLRI stays unparsed.
std::optional<Afi> UnicastAfi(Family f) {
  if (f == kIPv4Unicast) return Afi::IPv4;
  if (f == kIPv6Unicast) return Afi::IPv6;
  return std::nullopt;
}

std::optional<UpdateProblem> ReadOrigin(AttributeValue v, PathAttributes& out) {
  // The dereference relies on the row's FixedLength{1}; changing the row means adding a check
  // here.
  std::uint8_t o = *v.value.u8();
  if (o > 2) return Withdraw(InvalidOriginAttribute, fmt::format("ORIGIN value {}", o), v);
  out.origin = o;
  return std::nullopt;
}

bool WriteOrigin(const PathAttributes& a, const Negotiated&, ByteWriter& w) {
  if (!a.origin) return false;
  w.u8(*a.origin);
  return true;
}

std::optional<UpdateProblem> ReadAsPath(AttributeValue v, PathAttributes& out) {
  std::string why;
  // The width is the session's, not the attribute's: nothing in the octets tells 2-octet ASNs from
  // 4-octet ones, so a wrong flag would misread a valid path.
  auto segs = ReadSegments(v.value, v.session.fourOctetAs ? 4 : 2, why);
  if (!segs) return Withdraw(MalformedAsPath, "AS_PATH: " + why, v);
  bool sets = std::any_of(segs->begin(), segs->end(), [](const AsPathSegment& s) {
    return s.type == AsPathSegmentType::Set || s.type == AsPathSegmentType::ConfedSet;
  });
  if (sets) return Withdraw(MalformedAsPath, "AS_PATH holds an AS_SET", v);  // RFC 9774
  out.asPath = std::move(*segs);
  return std::nullopt;
}

bool WriteAsPath(const PathAttributes& a, const Negotiated& session, ByteWriter& w) {
  if (!a.asPath) return false;
  WriteSegments(w, *a.asPath, session.fourOctetAs);
  return true;
}

std::optional<UpdateProblem> ReadNextHop(AttributeValue v, PathAttributes& out) {
  auto b = *v.value.bytes(4);
  out.nextHop = base::IPAddr::V4({b[0], b[1], b[2], b[3]});
  return std::nullopt;
}

bool WriteNextHop(const PathAttributes& a, const Negotiated&, ByteWriter& w) {
  if (!a.nextHop) return false;
  auto v4 = a.nextHop->To4();
  w.bytes(v4 ? *v4 : std::array<std::uint8_t, 4>{});
  return true;
}

std::optional<UpdateProblem> ReadMed(AttributeValue v, PathAttributes& out) {
  out.med = *v.value.u32();
  return std::nullopt;
}

bool WriteMed(const PathAttributes& a, const Negotiated&, ByteWriter& w) {
  if (!a.med) return false;
  w.u32(*a.med);
  return true;
}

std::optional<UpdateProblem> ReadLocalPref(AttributeValue v, PathAttributes& out) {
  out.localPref = *v.value.u32();
  return std::nullopt;
}

bool WriteLocalPref(const PathAttributes& a, const Negotiated&, ByteWriter& w) {
  if (!a.localPref) return false;
  w.u32(*a.localPref);
  return true;
}

std::optional<UpdateProblem> ReadCommunities(AttributeValue v, PathAttributes& out) {
  std::size_t n = v.value.remaining();
  // The multiple of 4 is what allows the unchecked u32 reads below; a length of 6 would leave 2
  // octets for the second read.
  if (n == 0 || n % 4 != 0) {
    return Withdraw(OptionalAttributeError, fmt::format("COMMUNITIES length {}", n), v);
  }
  std::vector<std::uint32_t> cs;
  while (!v.value.empty()) cs.push_back(*v.value.u32());
  out.communities = std::move(cs);
  return std::nullopt;
}

// An empty list is left out: a COMMUNITIES attribute of length 0 is malformed.
bool WriteCommunities(const PathAttributes& a, const Negotiated&, ByteWriter& w) {
  if (!a.communities || a.communities->empty()) return false;
  for (auto c : *a.communities) w.u32(c);
  return true;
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
  // The reads are sequential, so a next hop length that is present means AFI and SAFI are too, and
  // one test covers all three.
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
    // r now stands at the first prefix, 21 octets in for a 16-octet next hop (2+1+1+16+1), and
    // whatever is left of the attribute is NLRI.
    auto prefixes = DecodePrefixes(r, *family);
    if (!prefixes) return fail(prefixes.error().what);
    mp.nlri = std::move(*prefixes);
  }
  // Families this speaker does not know are kept without their NLRI.
  out.mpReach = std::move(mp);
  return std::nullopt;
}

bool WriteMpReachNlri(const PathAttributes& a, const Negotiated&, ByteWriter& w) {
  if (!a.mpReach) return false;
  WriteMpFamily(w, a.mpReach->family);
  w.u8(std::uint8_t(a.mpReach->nextHop.size()));
  w.bytes(a.mpReach->nextHop);
  w.u8(0);  // reserved
  for (const auto& p : a.mpReach->nlri) EncodePrefix(w, p);
  return true;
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
  // Three octets alone are valid: IPv6 unicast with no prefixes is that family's End-of-RIB marker
  // [RFC 4724 2], and mpUnreach is still set so that the caller can tell it from an absent
  // attribute.
  if (auto family = UnicastAfi(mp.family)) {
    auto prefixes = DecodePrefixes(r, *family);
    if (!prefixes) return fail(prefixes.error().what);
    mp.withdrawn = std::move(*prefixes);
  }
  out.mpUnreach = std::move(mp);
  return std::nullopt;
}

bool WriteMpUnreachNlri(const PathAttributes& a, const Negotiated&, ByteWriter& w) {
  // Tests presence, not emptiness, unlike the community encoders: an attribute without prefixes is
  // written, as BuildWithdrawals needs when it measures its base message.
  if (!a.mpUnreach) return false;
  WriteMpFamily(w, a.mpUnreach->family);
  for (const auto& p : a.mpUnreach->withdrawn) EncodePrefix(w, p);
  return true;
}

// Errors in AS4_PATH are attribute discard [RFC 6793 6].
std::optional<UpdateProblem> ReadAs4Path(AttributeValue v, PathAttributes& out) {
  std::string why;
  // Always 4 octets per ASN, whatever the session uses for AS_PATH.
  auto segs = ReadSegments(v.value, 4, why);
  if (!segs) return Discard("AS4_PATH: " + why);
  out.as4Path = std::move(*segs);
  return std::nullopt;
}

// Built from AS_PATH, only towards a 2-octet peer and only when some AS was replaced
// [RFC 6793 4.2.2]; a received AS4_PATH is never sent on.
bool WriteAs4Path(const PathAttributes& a, const Negotiated& session, ByteWriter& w) {
  // Towards a 2-octet peer, path 70000 65001 goes out whole here and with the placeholder for
  // 70000 in AS_PATH; path 65001 alone loses nothing there and needs no AS4_PATH.
  if (!a.asPath || session.fourOctetAs || !NeedsAs4Path(*a.asPath)) return false;
  WriteSegments(w, *a.asPath, true);
  return true;
}

//  Global Administrator (4) | Local Data 1 (4) | Local Data 2 (4), repeated   [RFC 8092 3]
// Repeated values are removed silently [RFC 8092 5]; a length that is not a non-zero multiple
// of 12 is treat-as-withdraw [RFC 8092 6].
std::optional<UpdateProblem> ReadLargeCommunities(AttributeValue v, PathAttributes& out) {
  std::size_t n = v.value.remaining();
  if (n == 0 || n % 12 != 0) {
    return Withdraw(OptionalAttributeError, fmt::format("LARGE_COMMUNITY length {}", n), v);
  }
  std::vector<base::LargeCommunity> cs;
  cs.reserve(n / 12);
  while (!v.value.empty()) {
    // Braces evaluate their elements left to right, so the three reads land in wire order; call
    // parentheses would not guarantee that order.
    base::LargeCommunity c{*v.value.u32(), *v.value.u32(), *v.value.u32()};
    if (std::find(cs.begin(), cs.end(), c) == cs.end()) cs.push_back(c);
  }
  out.largeCommunities = std::move(cs);
  return std::nullopt;
}

bool WriteLargeCommunities(const PathAttributes& a, const Negotiated&, ByteWriter& w) {
  if (!a.largeCommunities || a.largeCommunities->empty()) return false;
  for (const auto& c : *a.largeCommunities) {
    w.u32(c.global);
    w.u32(c.local1);
    w.u32(c.local2);
  }
  return true;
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
  // type, name, flags, fixed length, action on a bad header, scope, required, carries NLRI, decoder, encoder
  {Origin,          "ORIGIN",           kWellKnown,             FixedLength{1},    kWithdraw,  Any,        WithNlri,     false, ReadOrigin,        WriteOrigin},
  {AsPath,          "AS_PATH",          kWellKnown,             kVariable,         kWithdraw,  Any,        WithNlri,     false, ReadAsPath,        WriteAsPath},
  {NextHop,         "NEXT_HOP",         kWellKnown,             FixedLength{4},    kWithdraw,  Any,        WithIPv4Nlri, false, ReadNextHop,       WriteNextHop},
  {MultiExitDisc,   "MULTI_EXIT_DISC",  kOptionalNonTransitive, FixedLength{4},    kWithdraw,  Any,        No,           false, ReadMed,           WriteMed},
  {LocalPref,       "LOCAL_PREF",       kWellKnown,             FixedLength{4},    kWithdraw,  Internal,   No,           false, ReadLocalPref,     WriteLocalPref},
  {AtomicAggregate, "ATOMIC_AGGREGATE", kWellKnown,             FixedLength{0},    kDiscard,   Any,        No,           false, nullptr,           nullptr},
  {Aggregator,      "AGGREGATOR",       kOptionalTransitive,    FixedLength{4, 1}, kDiscard,   Any,        No,           false, nullptr,           nullptr},
  {Communities,     "COMMUNITIES",      kOptionalTransitive,    kVariable,         kWithdraw,  Any,        No,           false, ReadCommunities,   WriteCommunities},
  {MpReachNlri,     "MP_REACH_NLRI",    kOptionalNonTransitive, kVariable,         kReset,     Any,        No,           true,  ReadMpReachNlri,   WriteMpReachNlri},
  {MpUnreachNlri,   "MP_UNREACH_NLRI",  kOptionalNonTransitive, kVariable,         kReset,     Any,        No,           true,  ReadMpUnreachNlri, WriteMpUnreachNlri},
  {As4Path,         "AS4_PATH",         kOptionalTransitive,    kVariable,         kDiscard,   TwoOctetAs, No,           false, ReadAs4Path,       WriteAs4Path},
  {As4Aggregator,   "AS4_AGGREGATOR",   kOptionalTransitive,    FixedLength{8},    kDiscard,   TwoOctetAs, No,           false, nullptr,           nullptr},
  {LargeCommunities, "LARGE_COMMUNITY", kOptionalTransitive,    kVariable,         kWithdraw,  Any,        No,           false, ReadLargeCommunities, WriteLargeCommunities},
};
// clang-format on

// Type code to row, for the lookup of every received attribute.
constexpr auto kIndex = [] {
  // Signed, so that -1 can mark a type with no row; int8 limits the table to 128 rows.
  // Communities, type 8, is the eighth row and maps to 7.
  std::array<std::int8_t, 256> index{};
  index.fill(-1);
  for (std::size_t i = 0; i < std::size(kTable); ++i) {
    index[std::uint8_t(kTable[i].type)] = std::int8_t(i);
  }
  return index;
}();

}  // namespace

// The span views a constant with static lifetime, so it may be kept. ATOMIC_AGGREGATE, AGGREGATOR
// and AS4_AGGREGATOR have null functions, so test the pointers before calling.
std::span<const AttributeRule> AttributeTable() {
  return kTable;
}

// The index has an entry for all 256 values of the octet, so no bounds check is needed; nullptr
// means a type with no row, and a row pointer stays valid for the whole run.
const AttributeRule* FindAttribute(std::uint8_t type) {
  return kIndex[type] < 0 ? nullptr : &kTable[std::size_t(kIndex[type])];
}

UpdateProblem Problem(UpdateAction action, UpdateSubcode sub, std::string why,
                      std::span<const std::uint8_t> data) {
  return {action,
          {MakeNotification(ErrorCode::UpdateMessage, sub,
                            std::vector<std::uint8_t>(data.begin(), data.end())),
           std::move(why)}};
}

// Carries a default notification and no data, since a discarded attribute ends neither the routes
// nor the session.
UpdateProblem Discard(std::string why) {
  return {AttributeDiscard, {{}, std::move(why)}};
}

}  // namespace speaker::wire
