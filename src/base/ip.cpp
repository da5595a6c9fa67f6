/*
 * Parses, prints and compares IPv4 and IPv6 addresses and the prefixes built from them. An address
 * is 4 or 16 bytes at the front of one array plus a length, and a 16-byte IPv4-mapped address
 * counts as IPv4 in Is4 and To4. ParseIP picks the parser by the presence of a colon and returns
 * an unset address on failure. ParseCIDR builds on it, makes a mask from the length and clears the
 * host bits. A prefix stores the mask bytes, not the length, which is counted from them on
 * request.
 */
#include "base/ip.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace base {
namespace {

constexpr std::array<std::uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted decimal, four octets, no leading zeros.
std::optional<std::array<std::uint8_t, 4>> ParseV4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t i = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && IsDigit(s[i])) {
      value = value * 10 + unsigned(s[i] - '0');
      // Stopping past 255 also keeps a long run of digits from overflowing value.
      if (value > 255) return std::nullopt;
      ++i;
    }
    std::size_t n = i - start;
    if (n == 0 || n > 3) return std::nullopt;
    if (n > 1 && s[start] == '0') return std::nullopt;
    out[octet] = std::uint8_t(value);
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 16>> ParseV6(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  // Byte offset in out where "::" stood, or -1 while none was seen.
  int ellipsis = -1;
  std::size_t i = 0;
  int j = 0;  // bytes filled
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return out;
  }
  while (j < 16) {
    // A hex group, or an embedded IPv4 address in the last 32 bits.
    std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && HexValue(s[i]) >= 0 && i - start < 4) {
      value = value * 16 + unsigned(HexValue(s[i]));
      ++i;
    }
    if (i == start) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      // Without "::" the groups before the IPv4 part must have filled exactly 12 bytes.
      if (ellipsis < 0 && j != 12) return std::nullopt;
      if (j + 4 > 16) return std::nullopt;
      // Parsed again from start, since the loop above has already consumed the first octet's
      // digits as hex.
      auto v4 = ParseV4(s.substr(start));
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), out.begin() + j);
      j += 4;
      i = s.size();
      break;
    }
    if (i < s.size() && HexValue(s[i]) >= 0) return std::nullopt;  // more than 4 digits
    out[j] = std::uint8_t(value >> 8);
    out[j + 1] = std::uint8_t(value);
    j += 2;
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == ':') {
      // A second "::" would leave the split of the zero groups ambiguous.
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = j;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return std::nullopt;  // trailing single colon
    }
  }
  if (i != s.size()) return std::nullopt;
  if (j < 16) {
    if (ellipsis < 0) return std::nullopt;
    int n = 16 - j;
    // Moves the groups after "::" to the end, then zeroes the gap. "fe80::1" fills 4 bytes with
    // ellipsis at 2, so n is 12 and bytes 2 and 3 go to 14 and 15. Copying from the top down keeps
    // overlapping bytes from being overwritten before they are moved.
    for (int k = j - 1; k >= ellipsis; --k) out[k + n] = out[k];
    for (int k = ellipsis + n - 1; k >= ellipsis; --k) out[k] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return out;
}

}  // namespace

IPAddr IPAddr::V4(std::array<std::uint8_t, 4> b) {
  IPAddr a;
  std::copy(b.begin(), b.end(), a.bytes_.begin());
  a.len_ = 4;
  return a;
}

IPAddr IPAddr::V6(std::array<std::uint8_t, 16> b) {
  IPAddr a;
  a.bytes_ = b;
  a.len_ = 16;
  return a;
}

// A size other than 4 or 16 yields a default address instead of an error.
IPAddr IPAddr::FromBytes(std::span<const std::uint8_t> b) {
  IPAddr a;
  if (b.size() != 4 && b.size() != 16) return a;
  std::copy(b.begin(), b.end(), a.bytes_.begin());
  a.len_ = b.size();
  return a;
}

bool IPAddr::Is4() const {
  if (len_ == 4) return true;
  return len_ == 16 && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes_.begin());
}

std::optional<std::array<std::uint8_t, 4>> IPAddr::To4() const {
  if (!Is4()) return std::nullopt;
  // The mapped form keeps its IPv4 bytes after the 12-byte prefix.
  std::size_t off = len_ == 4 ? 0 : 12;
  return std::array<std::uint8_t, 4>{bytes_[off], bytes_[off + 1], bytes_[off + 2],
                                     bytes_[off + 3]};
}

std::array<std::uint8_t, 16> IPAddr::To16() const {
  std::array<std::uint8_t, 16> out{};
  if (len_ == 16) return bytes_;
  if (len_ == 4) {
    std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), out.begin());
    std::copy(bytes_.begin(), bytes_.begin() + 4, out.begin() + 12);
  }
  return out;
}

// An IPv4 address equals its own mapped form. Two addresses of length 0 are equal, and an unset
// one never equals a set one.
bool IPAddr::Equal(const IPAddr& o) const {
  if (len_ == o.len_) return std::equal(bytes_.begin(), bytes_.begin() + len_, o.bytes_.begin());
  if (!IsSet() || !o.IsSet()) return false;
  return To16() == o.To16();
}

std::string IPAddr::String() const {
  if (len_ == 0) return "<nil>";
  if (auto v4 = To4()) return fmt::format("{}.{}.{}.{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  // RFC 5952: the longest run of two or more zero groups becomes "::" (the first on a tie).
  std::array<unsigned, 8> g{};
  for (int k = 0; k < 8; ++k) g[k] = unsigned(bytes_[2 * k]) << 8 | bytes_[2 * k + 1];
  int best = -1, bestLen = 0;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int e = k;
    while (e < 8 && g[e] == 0) ++e;
    if (e - k > bestLen && e - k >= 2) {
      best = k;
      bestLen = e - k;
    }
    k = e;
  }
  // Groups 2001:db8:0:0:1:0:0:1 hold two zero runs of length two; the first is replaced, giving
  // "2001:db8::1:0:0:1".
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      out += "::";
      // The loop's own ++k steps over the last group of the run.
      k += bestLen - 1;
      continue;
    }
    // No separator is needed at the start or right after "::".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[k]);
  }
  return out;
}

IPAddr ParseIP(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    if (auto v4 = ParseV4(text)) return IPAddr::V4(*v4);
    return {};
  }
  if (auto v6 = ParseV6(text)) return IPAddr::V6(*v6);
  return {};
}

// The mask gets the address's own byte count, and a length outside that range is clamped. Host
// bits of addr stay until Network is called.
IPPrefix IPPrefix::FromLength(IPAddr addr, int length) {
  std::size_t n = addr.Len();
  std::array<std::uint8_t, 16> m{};
  int bits = std::clamp(length, 0, int(n * 8));
  for (std::size_t k = 0; k < n; ++k) {
    int take = std::clamp(bits - int(k * 8), 0, 8);
    // For /20 the third byte takes 4 bits: 0xff << 4, cut to a byte, is 0xf0.
    m[k] = take == 0 ? 0 : std::uint8_t(0xff << (8 - take));
  }
  return IPPrefix(addr, IPAddr::FromBytes(std::span(m.data(), n)));
}

int IPPrefix::PrefixLen() const {
  auto m = mask_.Bytes();
  int ones = 0;
  std::size_t k = 0;
  for (; k < m.size() && m[k] == 0xff; ++k) ones += 8;
  if (k < m.size()) {
    std::uint8_t b = m[k];
    while (b & 0x80) {
      ++ones;
      b = std::uint8_t(b << 1);
    }
    if (b != 0) return 0;
    for (++k; k < m.size(); ++k)
      if (m[k] != 0) return 0;
  }
  return ones;
}

IPPrefix IPPrefix::Network() const {
  auto a = addr_.Bytes();
  auto m = mask_.Bytes();
  std::array<std::uint8_t, 16> out{};
  std::size_t n = std::min(a.size(), m.size());
  // A 16-byte address with a 4-byte mask: mask the IPv4 part.
  if (a.size() == 16 && m.size() == 4 && addr_.Is4()) {
    auto v4 = *addr_.To4();
    for (int k = 0; k < 4; ++k) out[k] = v4[k] & m[k];
    return IPPrefix(IPAddr::FromBytes(std::span(out.data(), 4)), mask_);
  }
  for (std::size_t k = 0; k < n; ++k) out[k] = a[k] & m[k];
  return IPPrefix(IPAddr::FromBytes(std::span(out.data(), n)), mask_);
}

bool IPPrefix::Contains(const IPAddr& ip) const {
  if (!ip.IsSet() || !addr_.IsSet()) return false;
  std::span<const std::uint8_t> m = mask_.Bytes();
  std::array<std::uint8_t, 16> net{}, x{};
  std::size_t n = 0;
  // A 4-byte mask compares the IPv4 forms, so a mapped address can match too.
  if (m.size() == 4) {
    auto a4 = addr_.To4();
    auto x4 = ip.To4();
    if (!a4 || !x4) return false;
    std::copy(a4->begin(), a4->end(), net.begin());
    std::copy(x4->begin(), x4->end(), x.begin());
    n = 4;
  } else if (m.size() == 16) {
    // Keeps the families apart: without this, ::/0 would also contain IPv4 addresses.
    if (addr_.Is4() != ip.Is4()) return false;
    net = addr_.To16();
    x = ip.To16();
    n = 16;
  } else {
    return false;
  }
  for (std::size_t k = 0; k < n; ++k)
    if ((net[k] & m[k]) != (x[k] & m[k])) return false;
  return true;
}

std::string IPPrefix::String() const { return fmt::format("{}/{}", addr_.String(), PrefixLen()); }

Result<IPPrefix> ParseCIDR(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return Fail("invalid CIDR address: {}", text);
  std::string_view addrText = text.substr(0, slash);
  std::string_view lenText = text.substr(slash + 1);
  IPAddr addr = ParseIP(addrText);
  if (!addr.IsSet()) return Fail("invalid CIDR address: {}", text);
  if (addr.Len() == 16 && addrText.find(':') == std::string_view::npos) addr = IPAddr::V4(*addr.To4());
  int maxLen = addr.Len() == 4 ? 32 : 128;
  // At most three digits, so length cannot overflow below.
  if (lenText.empty() || lenText.size() > 3) return Fail("invalid CIDR address: {}", text);
  if (lenText.size() > 1 && lenText[0] == '0') return Fail("invalid CIDR address: {}", text);
  int length = 0;
  for (char c : lenText) {
    if (!IsDigit(c)) return Fail("invalid CIDR address: {}", text);
    length = length * 10 + (c - '0');
  }
  if (length > maxLen) return Fail("invalid CIDR address: {}", text);
  // An IPv4-mapped address whose mask covers the mapping prefix is an IPv4 network.
  if (addr.Len() == 16 && addr.Is4() && length >= 96) {
    addr = IPAddr::V4(*addr.To4());
    length -= 96;
  }
  return IPPrefix::FromLength(addr, length).Network();
}

}  // namespace base
