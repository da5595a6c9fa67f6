/*
 * Packs one BGP capability into a type URL and a protobuf record. PackCapability hands the
 * capability to Known, which picks a decoder by code; the decoder reads the value through a Reader
 * and writes fields through a ProtoWriter. Nested records are built in their own writer first and
 * then copied into the parent, because a length goes ahead of their bytes. A decoder that finds
 * too few or too many bytes returns nullopt, and PackCapability then packs the code and raw value
 * instead.
 */
#include "controller/bgp/capability_any.h"

#include <optional>

namespace controller {

// Emits seven bits per byte, lowest group first, with the top bit set on every byte but the last.
// 300 (0x12C) gives 0xAC, then 300 >> 7 = 2 gives 0x02. Zero still produces one byte, which the
// length of an empty nested message relies on.
void ProtoWriter::RawVarint(std::uint64_t value) {
  while (value >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(value));
}

// The key is the field number shifted left by three with the wire type in the low bits: field 1
// with type 2 gives 0x0A. Widening before the shift keeps the top bits of a large field number.
void ProtoWriter::Tag(std::uint32_t field, std::uint32_t wireType) {
  RawVarint((static_cast<std::uint64_t>(field) << 3) | wireType);
}

void ProtoWriter::Varint(std::uint32_t field, std::uint64_t value) {
  if (value == 0) return;
  Tag(field, 0);
  RawVarint(value);
}

void ProtoWriter::Bytes(std::uint32_t field, std::span<const std::uint8_t> value) {
  if (value.empty()) return;
  Tag(field, 2);
  RawVarint(value.size());
  out_.insert(out_.end(), value.begin(), value.end());
}

void ProtoWriter::String(std::uint32_t field, std::string_view value) {
  Bytes(field, {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
}

// Unlike Bytes, this has no early return on empty: a nested record without fields still gives its
// key and a zero length, so repeated entries keep their count.
void ProtoWriter::Message(std::uint32_t field, const ProtoWriter& nested) {
  Tag(field, 2);
  RawVarint(nested.out_.size());
  out_.insert(out_.end(), nested.out_.begin(), nested.out_.end());
}

namespace {

// Bounds-checked big-endian reads over a capability value that came from the peer.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  bool empty() const { return pos_ == b_.size(); }
  std::size_t left() const { return b_.size() - pos_; }
  // Reads n bytes, highest first: 0x12 0x34 gives 0x1234. A short read returns nullopt and leaves
  // the position alone, so a later, smaller read may still succeed; callers therefore test every
  // result before using any. n must be at most 8, or the leading bytes are shifted out.
  std::optional<std::uint64_t> Uint(std::size_t n) {
    if (left() < n) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b_[pos_++];
    return v;
  }
  // The span points into the capability's own bytes, so it must be copied before that capability
  // goes away. Taking 0 bytes succeeds even at the end.
  std::optional<std::span<const std::uint8_t>> Take(std::size_t n) {
    if (left() < n) return std::nullopt;
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// A zero AFI or SAFI is left out of the record, as Varint skips zeros.
ProtoWriter FamilyRecord(std::uint64_t afi, std::uint64_t safi) {
  ProtoWriter f;
  f.Varint(1, afi);
  f.Varint(2, safi);
  return f;
}

struct Packed {
  // A view of a string literal in the decoders, so it outlives the record.
  std::string_view name;
  ProtoWriter record;
};

using Packing = std::optional<Packed>;

// Capabilities whose record has no fields; any value bytes make them malformed.
Packing Empty(std::string_view name, Reader& r) {
  if (!r.empty()) return std::nullopt;
  return Packed{name, {}};
}

Packing Multiprotocol(Reader& r) {
  // Declarators of one declaration are initialised left to right, so the reads follow the wire
  // order. The value 00 02 00 01 gives AFI 2, SAFI 1 and the record 0A 04 08 02 10 01. The
  // reserved byte must be present, but its value is ignored.
  auto afi = r.Uint(2), reserved = r.Uint(1), safi = r.Uint(1);
  if (!afi || !reserved || !safi || !r.empty()) return std::nullopt;
  Packed p{"Multiprotocol", {}};
  p.record.Message(1, FamilyRecord(*afi, *safi));
  return p;
}

// Triples of NLRI AFI, NLRI SAFI (both 2 octets) and next-hop AFI; the next-hop family is
// unicast, the only kind of address a next hop is.
Packing ExtendedNextHop(Reader& r) {
  Packed p{"ExtendedNextHop", {}};
  // An empty value gives a record without tuples. A partial triple at the end rejects the whole
  // value, including the triples already read.
  while (!r.empty()) {
    auto afi = r.Uint(2), safi = r.Uint(2), nhAfi = r.Uint(2);
    if (!afi || !safi || !nhAfi) return std::nullopt;
    ProtoWriter tuple;
    tuple.Message(1, FamilyRecord(*afi, *safi));
    tuple.Message(2, FamilyRecord(*nhAfi, 1));
    p.record.Message(1, tuple);
  }
  return p;
}

// Restart flags (4 bits) and time (12 bits), then AFI, SAFI, flags per family.
Packing GracefulRestart(Reader& r) {
  auto head = r.Uint(2);
  if (!head) return std::nullopt;
  Packed p{"GracefulRestart", {}};
  // A head of 0x4078 splits into flags 4 and time 0x078 = 120. Either part is left out of the
  // record when it is zero.
  p.record.Varint(1, *head >> 12);
  p.record.Varint(2, *head & 0x0fff);
  while (!r.empty()) {
    auto afi = r.Uint(2), safi = r.Uint(1), flags = r.Uint(1);
    if (!afi || !safi || !flags) return std::nullopt;
    ProtoWriter tuple;
    tuple.Message(1, FamilyRecord(*afi, *safi));
    tuple.Varint(2, *flags);
    p.record.Message(3, tuple);
  }
  return p;
}

Packing FourOctetAS(Reader& r) {
  auto as = r.Uint(4);
  if (!as || !r.empty()) return std::nullopt;
  Packed p{"FourOctetAS", {}};
  p.record.Varint(1, *as);
  return p;
}

Packing AddPath(Reader& r) {
  Packed p{"AddPath", {}};
  while (!r.empty()) {
    auto afi = r.Uint(2), safi = r.Uint(1), mode = r.Uint(1);
    if (!afi || !safi || !mode) return std::nullopt;
    ProtoWriter tuple;
    tuple.Message(1, FamilyRecord(*afi, *safi));
    tuple.Varint(2, *mode);
    p.record.Message(1, tuple);
  }
  return p;
}

// AFI, SAFI, flags and a 24-bit stale time per family.
Packing LongLivedGracefulRestart(Reader& r) {
  Packed p{"LongLivedGracefulRestart", {}};
  while (!r.empty()) {
    auto afi = r.Uint(2), safi = r.Uint(1), flags = r.Uint(1), time = r.Uint(3);
    if (!afi || !safi || !flags || !time) return std::nullopt;
    ProtoWriter tuple;
    tuple.Message(1, FamilyRecord(*afi, *safi));
    tuple.Varint(2, *flags);
    tuple.Varint(3, *time);
    p.record.Message(1, tuple);
  }
  return p;
}

// Both length bytes are required, even for an empty name: 01 61 00 is host "a" with no domain,
// while 01 61 alone is rejected. Bytes left after the domain are rejected too.
Packing Fqdn(Reader& r) {
  auto hostLen = r.Uint(1);
  if (!hostLen) return std::nullopt;
  auto host = r.Take(*hostLen);
  if (!host) return std::nullopt;
  auto domainLen = r.Uint(1);
  if (!domainLen) return std::nullopt;
  auto domain = r.Take(*domainLen);
  if (!domain || !r.empty()) return std::nullopt;
  Packed p{"Fqdn", {}};
  p.record.Varint(1, *hostLen);
  p.record.Bytes(2, *host);
  p.record.Varint(3, *domainLen);
  p.record.Bytes(4, *domain);
  return p;
}

// An unlisted code and a malformed value both end as nullopt, so the caller needs just one
// fallback.
Packing Known(const speaker::Capability& cap) {
  Reader r(cap.value);
  switch (cap.code) {
    case 1:
      return Multiprotocol(r);
    case 2:
      return Empty("RouteRefresh", r);
    case 4:
      return Empty("CarryingLabelInfo", r);
    case 5:
      return ExtendedNextHop(r);
    case 64:
      return GracefulRestart(r);
    case 65:
      return FourOctetAS(r);
    case 69:
      return AddPath(r);
    case 70:
      return Empty("EnhancedRouteRefresh", r);
    case 71:
      return LongLivedGracefulRestart(r);
    case 73:
      return Fqdn(r);
    case 128:
      return Empty("RouteRefreshPrestandard", r);
    default:
      return std::nullopt;
  }
}

}  // namespace

PackedCapability PackCapability(const speaker::Capability& cap) {
  auto known = Known(cap);
  // Known returns no partial record, so the fallback starts from an empty writer and keeps the
  // value bytes exactly as they came.
  if (!known) {
    known = Packed{"Unknown", {}};
    known->record.Varint(1, cap.code);
    known->record.Bytes(2, cap.value);
  }
  return {std::string(kCapabilityTypePrefix) + std::string(known->name) + "Capability",
          known->record.data()};
}

}  // namespace controller
