#pragma once
// NLRI prefixes: Length (1, in bits) | the leading ceil(Length/8) octets    [RFC 4271 4.3]
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/ip.h"
#include "speaker/wire/iana.h"

namespace speaker::wire {

struct Prefix {
  Afi afi = Afi::IPv4;
  std::uint8_t length = 0;
  std::array<std::uint8_t, 16> bytes{};  // host bits cleared; IPv4 uses the first four

  auto operator<=>(const Prefix&) const = default;
  base::IPAddr Addr() const;
  std::string String() const;  // address/length
};

// A prefix from an address and a length, host bits cleared; nullopt when the length does not
// fit the address family.
std::optional<Prefix> MakePrefix(const base::IPAddr& addr, int length);

void EncodePrefix(base::ByteWriter& w, const Prefix& p);
// The octets EncodePrefix writes for p.
std::size_t EncodedSize(const Prefix& p);

// Reads prefixes until the reader is empty. Fails, with the offending offset in `error`, on a
// length beyond the family's maximum or a prefix that runs past the end.
struct PrefixError {
  std::size_t offset = 0;
  std::string what;
};
std::expected<std::vector<Prefix>, PrefixError> DecodePrefixes(base::ByteReader r, Afi afi);

}  // namespace speaker::wire
