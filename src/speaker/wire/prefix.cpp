/*
 * Converts between addresses, prefixes and their wire form of a length octet and the fewest octets
 * that hold it. Building and decoding both check the length against the family before masking host
 * bits, so the defaulted comparison sees one form per network. Encoding does no checks and relies
 * on that.
 */
#include "speaker/wire/prefix.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/bytes.h"

namespace speaker::wire {

using base::ByteReader;
using base::ByteWriter;

namespace {

int MaxLength(Afi afi) {
  return afi == Afi::IPv4 ? 32 : 128;
}

void ClearHostBits(Prefix& p) {
  for (int i = 0; i < 16; ++i) {
    // For /20, octets 0 and 1 keep 8 bits, octet 2 keeps 4 (mask 0xf0), and the rest keep none.
    int keep = std::clamp(int(p.length) - i * 8, 0, 8);
    p.bytes[i] &= std::uint8_t(0xff00 >> keep);
  }
}

}  // namespace

base::IPAddr Prefix::Addr() const {
  if (afi == Afi::IPv4) return base::IPAddr::V4({bytes[0], bytes[1], bytes[2], bytes[3]});
  return base::IPAddr::V6(bytes);
}

std::string Prefix::String() const {
  return fmt::format("{}/{}", Addr().String(), length);
}

std::optional<Prefix> MakePrefix(const base::IPAddr& addr, int length) {
  Prefix p;
  if (auto v4 = addr.To4()) {
    p.afi = Afi::IPv4;
    std::copy(v4->begin(), v4->end(), p.bytes.begin());
  } else if (addr.IsSet()) {
    p.afi = Afi::IPv6;
    p.bytes = addr.To16();
  } else {
    return std::nullopt;
  }
  // Must precede the narrowing below, where 256 would become 0.
  if (length < 0 || length > MaxLength(p.afi)) return std::nullopt;
  p.length = std::uint8_t(length);
  ClearHostBits(p);
  return p;
}

// A /20 takes 4 octets, a /0 just 1.
std::size_t EncodedSize(const Prefix& p) {
  return 1 + (p.length + 7) / 8;
}

void EncodePrefix(ByteWriter& w, const Prefix& p) {
  w.u8(p.length);
  w.bytes(std::span(p.bytes).first((p.length + 7) / 8));
}

std::expected<std::vector<Prefix>, PrefixError> DecodePrefixes(ByteReader r, Afi afi) {
  std::vector<Prefix> out;
  while (!r.empty()) {
    std::size_t at = r.offset();
    std::uint8_t len = *r.u8();
    // Also bounds the copy below: 128 bits fill exactly the 16 octets of the array.
    if (len > MaxLength(afi)) {
      return std::unexpected(PrefixError{at, fmt::format("prefix length {}", len)});
    }
    auto b = r.bytes((len + 7) / 8);
    if (!b) {
      return std::unexpected(
          PrefixError{at, fmt::format("prefix of length {} runs past the field", len)});
    }
    Prefix p;
    p.afi = afi;
    p.length = len;
    std::copy(b->begin(), b->end(), p.bytes.begin());
    ClearHostBits(p);  // trailing bits are irrelevant; mask rather than refuse
    out.push_back(p);
  }
  return out;
}

}  // namespace speaker::wire
