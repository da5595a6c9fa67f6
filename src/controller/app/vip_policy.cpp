/*
 * Decides whether a prefix may serve as a VIP and finds VIPs that clash with the host's networks.
 * CheckVip goes from rules that need only the prefix, through the configured list and the peers,
 * to the host's state, and the first broken rule supplies the message. HostCollision holds the
 * host part, which CollidingVips runs again for prefixes already announced. Prefixes are brought
 * to their own family's form before their lengths or bits are compared. Nothing is kept between
 * calls: the caller passes in the host's networks.
 */
#include "controller/app/vip_policy.h"

#include <array>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace controller {
namespace {

// The prefix in its own family's form: IPv4-mapped networks become 4-byte prefixes.
base::IPPrefix Canonical(const base::IPPrefix& p) {
  const auto& addr = p.Addr();
  // A 16-byte mask also counts the 96 mapping bits, so /120 becomes /24; the length test keeps the
  // result from going negative.
  if (addr.Is4() && p.Mask().Len() == 16 && p.PrefixLen() >= 96)
    return base::IPPrefix::FromLength(base::IPAddr::V4(*addr.To4()), p.PrefixLen() - 96);
  return p;
}

// Compares the leading bits, highest bit of each byte first. In the 16-byte form an IPv4 address
// fills the last four bytes, so its bit 0 is bit 96. Zero bits always match.
bool SameBits(const base::IPAddr& a, const base::IPAddr& b, int bits) {
  auto x = a.To16();
  auto y = b.To16();
  int offset = a.Is4() ? 96 : 0;  // both of one family here
  for (int i = offset; i < offset + bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((x[std::size_t(i / 8)] & mask) != (y[std::size_t(i / 8)] & mask)) return false;
  }
  return true;
}

struct SpecialRange {
  std::string_view prefix;
  std::string_view what;
};

constexpr std::array<SpecialRange, 5> kSpecialV4 = {{
    {"0.0.0.0/8", "the unspecified range"},
    {"127.0.0.0/8", "the loopback range"},
    {"169.254.0.0/16", "the link-local range"},
    {"224.0.0.0/4", "the multicast range"},
    {"255.255.255.255/32", "the broadcast address"},
}};

constexpr std::array<SpecialRange, 4> kSpecialV6 = {{
    {"::/128", "the unspecified address"},
    {"::1/128", "the loopback address"},
    {"fe80::/10", "the link-local range"},
    {"ff00::/8", "the multicast range"},
}};

}  // namespace

bool Overlaps(const base::IPPrefix& a, const base::IPPrefix& b) {
  auto x = Canonical(a);
  auto y = Canonical(b);
  // SameBits takes its offset from the first address alone, so mixed families must stop here.
  if (x.Addr().Is4() != y.Addr().Is4()) return false;
  return SameBits(x.Addr(), y.Addr(), std::min(x.PrefixLen(), y.PrefixLen()));
}

std::optional<std::string> HostCollision(const base::IPPrefix& given, const HostNetworks& host) {
  const base::IPPrefix vip = Canonical(given);
  for (const auto& a : host.addresses)
    if (vip.Contains(a.address))
      return fmt::format("contains the address {} of interface {}", a.address.String(), a.device);
  for (const auto& a : host.addresses)
    if (Overlaps(vip, a.network))
      return fmt::format("overlaps the connected network {} of {}", a.network.String(), a.device);
  for (const auto& h : host.hops) {
    if (!vip.Contains(h.hop)) continue;
    if (h.route.PrefixLen() == 0)
      return fmt::format("contains {}, the gateway of the default route {}", h.hop.String(),
                         h.route.String());
    return fmt::format("contains {}, the next hop of the route {}", h.hop.String(),
                       h.route.String());
  }
  return std::nullopt;
}

base::Result<void> CheckVip(const base::IPPrefix& given, const VipRules& rules,
                            std::span<const base::IPAddr> peers, const HostNetworks& host) {
  const base::IPPrefix vip = Canonical(given);
  const bool v4 = vip.Addr().Is4();
  const int len = vip.PrefixLen();
  const std::string text = given.String();
  // Tested before allowShort, so that setting cannot admit it.
  if (len == 0)
    return base::Fail("VIP {} refused: a prefix length of 0 covers every address", text);
  const int shortest = v4 ? 8 : 16;
  if (len < shortest && !rules.allowShort)
    return base::Fail("VIP {} refused: {} VIPs shorter than /{} need agent.allow_short_vips: true",
                      text, v4 ? "IPv4" : "IPv6", shortest);
  for (const auto& r :
       v4 ? std::span<const SpecialRange>(kSpecialV4) : std::span<const SpecialRange>(kSpecialV6)) {
    auto range = base::ParseCIDR(r.prefix);
    if (range && Overlaps(vip, *range))
      return base::Fail("VIP {} refused: it overlaps {} {}", text, r.what, r.prefix);
  }
  if (!rules.allowed.empty()) {
    bool inside = false;
    std::vector<std::string> texts;
    for (const auto& a : rules.allowed) {
      auto c = Canonical(a);
      inside = inside || (c.Addr().Is4() == v4 && c.PrefixLen() <= len && Overlaps(c, vip));
      texts.push_back(a.String());
    }
    if (!inside)
      return base::Fail("VIP {} refused: it is not inside agent.allowed_vips [{}]", text,
                        fmt::join(texts, " "));
  }
  for (const auto& p : peers)
    if (p.IsSet() && vip.Contains(p))
      return base::Fail("VIP {} refused: it contains the BGP peer address {}", text, p.String());
  if (auto collision = HostCollision(vip, host))
    return base::Fail("VIP {} refused: it {}", text, *collision);
  return base::Ok();
}

std::vector<VipCollision> CollidingVips(const HostNetworks& host,
                                        std::span<const base::IPPrefix> announced) {
  std::vector<VipCollision> out;
  // Only the host's state is checked again here, not the length, range or allowed-list rules.
  for (const auto& vip : announced)
    if (auto collision = HostCollision(vip, host))
      out.push_back({vip, fmt::format("VIP {} {}", vip.String(), *collision)});
  return out;
}

}  // namespace controller
