#pragma once
// IP addresses and prefixes with the agent's text forms: dotted decimal for IPv4 (also for the
// IPv4-mapped IPv6 form), RFC 5952 for IPv6, "<nil>" for an unset address.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class IPAddr {
 public:
  IPAddr() = default;  // unset
  static IPAddr V4(std::array<std::uint8_t, 4> b);
  static IPAddr V6(std::array<std::uint8_t, 16> b);
  // 0, 4 or 16 bytes; anything else gives an unset address.
  static IPAddr FromBytes(std::span<const std::uint8_t> b);

  bool IsSet() const { return len_ != 0; }
  // 4-byte form, or the IPv4-mapped 16-byte form.
  bool Is4() const;
  bool Is6() const { return IsSet() && !Is4(); }
  std::optional<std::array<std::uint8_t, 4>> To4() const;
  // The 16-byte form (IPv4 is mapped); unset gives all zeros.
  std::array<std::uint8_t, 16> To16() const;
  std::size_t Len() const { return len_; }
  std::span<const std::uint8_t> Bytes() const { return {bytes_.data(), len_}; }
  std::string String() const;

  // Same address, whatever its length form.
  bool Equal(const IPAddr& o) const;
  bool operator==(const IPAddr& o) const { return Equal(o); }
  // Consistent with Equal (an IPv4 address and its mapped form are one key), for maps.
  std::strong_ordering operator<=>(const IPAddr& o) const {
    if (auto c = IsSet() <=> o.IsSet(); c != 0) return c;
    return To16() <=> o.To16();
  }

 private:
  std::array<std::uint8_t, 16> bytes_{};
  std::size_t len_ = 0;
};

// Exactly one address text, else an unset address.
IPAddr ParseIP(std::string_view text);

// An address with a mask of the same length.
class IPPrefix {
 public:
  IPPrefix() = default;
  IPPrefix(IPAddr addr, IPAddr mask) : addr_(addr), mask_(mask) {}
  // A prefix from an address and a length; the address is kept as given.
  static IPPrefix FromLength(IPAddr addr, int length);

  const IPAddr& Addr() const { return addr_; }
  const IPAddr& Mask() const { return mask_; }
  // Leading one bits of the mask; a mask that is not contiguous counts as 0.
  int PrefixLen() const;
  // The address with its host bits cleared.
  IPPrefix Network() const;
  // True when `ip` is of the same family and equals the network under the mask.
  bool Contains(const IPAddr& ip) const;
  // address "/" length, e.g. 10.1.1.0/24.
  std::string String() const;

 private:
  IPAddr addr_;
  IPAddr mask_;
};

// CIDR text "address/length" with a decimal length within the family's bounds (no sign, no
// leading zeros). Returns the normalised network; IPv4 is held in its 4-byte form.
Result<IPPrefix> ParseCIDR(std::string_view text);

}  // namespace base
