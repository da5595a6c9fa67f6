// The rules for VIP prefixes, as a table of prefixes that must never be announced and of those
// that may.
#include "controller/app/vip_policy.h"

#include <gtest/gtest.h>

namespace controller {
namespace {

// A text that does not parse fails the running test with that text in the message, then gives a
// default prefix, so the remaining cases still run.
base::IPPrefix P(const char* text) {
  auto p = base::ParseCIDR(text);
  EXPECT_TRUE(p) << text;
  return p ? *p : base::IPPrefix{};
}

const std::vector<base::IPAddr> kPeers = {base::ParseIP("192.0.2.1"), base::ParseIP("2001:db8::1")};
// An interface's own address with its length; the connected network is the address's.
HostAddress If(const char* name, const char* addr, int len) {
  auto a = base::ParseIP(addr);
  return {name, a, base::IPPrefix::FromLength(a, len).Network()};
}

// The first argument is the route's destination, the second the address it is sent through. Only
// the second makes a VIP collide; the destination appears in the message.
RouteHop Hop(const char* route, const char* hop) {
  return {P(route), base::ParseIP(hop)};
}

// lo's addresses are never in the snapshot. tun0 is point-to-point: its connected network is
// the peer's. 203.0.113.0/24 is a multipath route; the hops lie outside every connected
// network (onlink).
const HostNetworks kHost = {
    .addresses = {If("eth0", "192.0.2.10", 24),
                  If("eth0", "2001:db8::10", 64),
                  If("eth1", "198.51.100.7", 24),
                  If("eth0", "fe80::1", 64),
                  {"tun0", base::ParseIP("172.31.0.1"), P("172.31.1.0/31")}},
    .hops = {Hop("0.0.0.0/0", "192.0.2.1"), Hop("::/0", "2001:db8:ffff::1"),
             Hop("203.0.113.0/24", "100.64.7.1"), Hop("203.0.113.0/24", "100.64.8.1"),
             Hop("2001:db8:aa::/48", "2001:db8:fe::98")},
};

// Turns a CheckVip result into one comparable string, "ok" or the whole refusal text. The host is
// kHost in every call; rules and peers can be replaced by the caller.
std::string Check(const char* vip, const VipRules& rules = {},
                  std::span<const base::IPAddr> peers = kPeers) {
  auto r = CheckVip(P(vip), rules, peers, kHost);
  return r ? "ok" : r.error().message();
}

TEST(CheckVip, DangerousPrefixes) {
  struct Case {
    const char* vip;
    const char* error;
  } cases[] = {
      {"0.0.0.0/0", "VIP 0.0.0.0/0 refused: a prefix length of 0 covers every address"},
      {"::/0", "VIP ::/0 refused: a prefix length of 0 covers every address"},
      {"10.0.0.0/7",
       "VIP 10.0.0.0/7 refused: IPv4 VIPs shorter than /8 need agent.allow_short_vips: true"},
      {"2a00::/15",
       "VIP 2a00::/15 refused: IPv6 VIPs shorter than /16 need agent.allow_short_vips: true"},
      {"0.0.0.0/32", "VIP 0.0.0.0/32 refused: it overlaps the unspecified range 0.0.0.0/8"},
      {"127.0.0.0/8", "VIP 127.0.0.0/8 refused: it overlaps the loopback range 127.0.0.0/8"},
      {"127.0.0.53/32", "VIP 127.0.0.53/32 refused: it overlaps the loopback range 127.0.0.0/8"},
      {"169.254.169.254/32",
       "VIP 169.254.169.254/32 refused: it overlaps the link-local range 169.254.0.0/16"},
      {"224.0.0.5/32", "VIP 224.0.0.5/32 refused: it overlaps the multicast range 224.0.0.0/4"},
      {"239.1.0.0/16", "VIP 239.1.0.0/16 refused: it overlaps the multicast range 224.0.0.0/4"},
      {"255.255.255.255/32",
       "VIP 255.255.255.255/32 refused: it overlaps the broadcast address 255.255.255.255/32"},
      {"::/128", "VIP ::/128 refused: it overlaps the unspecified address ::/128"},
      {"::1/128", "VIP ::1/128 refused: it overlaps the loopback address ::1/128"},
      {"::/96", "VIP ::/96 refused: it overlaps the unspecified address ::/128"},
      {"fe80::1/128", "VIP fe80::1/128 refused: it overlaps the link-local range fe80::/10"},
      {"ff02::5/128", "VIP ff02::5/128 refused: it overlaps the multicast range ff00::/8"},
      {"::ffff:127.0.0.1/128",
       "VIP 127.0.0.1/32 refused: it overlaps the loopback range 127.0.0.0/8"},
      {"192.0.2.1/32", "VIP 192.0.2.1/32 refused: it contains the BGP peer address 192.0.2.1"},
      {"192.0.2.0/24", "VIP 192.0.2.0/24 refused: it contains the BGP peer address 192.0.2.1"},
      {"2001:db8::/64", "VIP 2001:db8::/64 refused: it contains the BGP peer address 2001:db8::1"},
      {"192.0.2.10/32",
       "VIP 192.0.2.10/32 refused: it contains the address 192.0.2.10 of interface eth0"},
      {"198.51.100.0/24",
       "VIP 198.51.100.0/24 refused: it contains the address 198.51.100.7 of interface eth1"},
      {"2001:db8::10/128",
       "VIP 2001:db8::10/128 refused: it contains the address 2001:db8::10 of interface eth0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.vip), c.error) << c.vip;
}

// Prefixes that would pull the host's own traffic: a connected network (inside or containing,
// its network and broadcast addresses included), a gateway or next hop, both families, on a
// peering of one family only.
TEST(CheckVip, HostNetworksAndNextHops) {
  // Without the IPv6 peer, 2001:db8::1/128 gets past the peer check and is refused for eth0's
  // network instead, which shows that IPv6 host networks count on an IPv4 peering too.
  const std::vector<base::IPAddr> v4Peer = {base::ParseIP("192.0.2.1")};
  struct Case {
    const char* vip;
    const char* error;
  } cases[] = {
      {"192.0.2.128/25",
       "VIP 192.0.2.128/25 refused: it overlaps the connected network 192.0.2.0/24 of eth0"},
      {"192.0.2.0/32",
       "VIP 192.0.2.0/32 refused: it overlaps the connected network 192.0.2.0/24 of eth0"},
      {"192.0.2.255/32",
       "VIP 192.0.2.255/32 refused: it overlaps the connected network 192.0.2.0/24 of eth0"},
      {"192.0.2.98/32",
       "VIP 192.0.2.98/32 refused: it overlaps the connected network 192.0.2.0/24 of eth0"},
      {"::ffff:192.0.2.200/128",
       "VIP 192.0.2.200/32 refused: it overlaps the connected network 192.0.2.0/24 of eth0"},
      {"198.51.0.0/16",
       "VIP 198.51.0.0/16 refused: it contains the address 198.51.100.7 of interface eth1"},
      {"172.31.1.1/32",
       "VIP 172.31.1.1/32 refused: it overlaps the connected network 172.31.1.0/31 of tun0"},
      {"172.31.0.0/16",
       "VIP 172.31.0.0/16 refused: it contains the address 172.31.0.1 of interface tun0"},
      {"2001:db8::1/128",
       "VIP 2001:db8::1/128 refused: it overlaps the connected network 2001:db8::/64 of eth0"},
      {"2001:db8::/48",
       "VIP 2001:db8::/48 refused: it contains the address 2001:db8::10 of interface eth0"},
      {"2001:db8::ffff/128",
       "VIP 2001:db8::ffff/128 refused: it overlaps the connected network 2001:db8::/64 of eth0"},
      {"100.64.8.0/24",
       "VIP 100.64.8.0/24 refused: it contains 100.64.8.1, the next hop of the route "
       "203.0.113.0/24"},
      {"100.64.7.1/32",
       "VIP 100.64.7.1/32 refused: it contains 100.64.7.1, the next hop of the route "
       "203.0.113.0/24"},
      {"2001:db8:ffff::/48",
       "VIP 2001:db8:ffff::/48 refused: it contains 2001:db8:ffff::1, the gateway of the default "
       "route ::/0"},
      {"2001:db8:fe::98/128",
       "VIP 2001:db8:fe::98/128 refused: it contains 2001:db8:fe::98, the next hop of the route "
       "2001:db8:aa::/48"},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.vip, {}, v4Peer), c.error) << c.vip;
  // Beside them, and a route's destination itself, VIPs stay allowed.
  for (const char* vip : {"192.0.3.0/24", "100.64.9.0/24", "172.31.2.0/31", "2001:db8:1::/64",
                          "203.0.113.0/24", "2001:db8:aa::/48", "2001:db8:fffe::/48"})
    EXPECT_EQ(Check(vip, {}, v4Peer), "ok") << vip;
}

TEST(CollidingVips, NamesEachAnnouncedVipAndWhatItMeets) {
  // A copy, because the unchanged kHost is needed again at the end for the comparison.
  HostNetworks later = kHost;
  later.addresses.push_back(If("eth2", "10.1.1.7", 24));
  later.hops.push_back(Hop("198.18.0.0/15", "10.3.0.1"));
  const std::vector<base::IPPrefix> announced = {P("10.1.0.0/16"), P("10.2.0.0/24"),
                                                 P("10.3.0.0/30"), P("10.1.1.128/25")};
  auto found = CollidingVips(later, announced);
  std::vector<std::string> messages;
  for (const auto& c : found) messages.push_back(c.vip.String() + ": " + c.message);
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "10.1.0.0/16: VIP 10.1.0.0/16 contains the address 10.1.1.7 of interface eth2",
                "10.3.0.0/30: VIP 10.3.0.0/30 contains 10.3.0.1, the next hop of the route "
                "198.18.0.0/15",
                "10.1.1.128/25: VIP 10.1.1.128/25 overlaps the connected network 10.1.1.0/24 of "
                "eth2"}));
  // The same VIPs against the host before the change: the collisions come only from eth2 and the
  // new route.
  EXPECT_TRUE(CollidingVips(kHost, announced).empty());
}

TEST(CheckVip, OrdinaryPrefixesAndTheirSwitches) {
  // Addresses on lo are the VIPs themselves, bound earlier.
  for (const char* vip : {"10.77.0.1/32", "10.0.0.0/8", "203.0.113.0/24", "2001:db8:aa::/48",
                          "2a00::/16", "192.0.3.0/24", "::ffff:10.1.1.0/120", "223.255.255.0/24"})
    EXPECT_EQ(Check(vip), "ok") << vip;

  VipRules shortOk;
  // Lifts the minimum lengths of both families and nothing else; length 0 stays refused.
  shortOk.allowShort = true;
  EXPECT_EQ(Check("10.0.0.0/7", shortOk), "ok");
  EXPECT_EQ(Check("2a00::/15", shortOk), "ok");
  // Short prefixes still may not cover the special ranges or the peer.
  EXPECT_EQ(Check("0.0.0.0/1", shortOk),
            "VIP 0.0.0.0/1 refused: it overlaps the unspecified range 0.0.0.0/8");
  EXPECT_EQ(Check("192.0.0.0/4", shortOk),
            "VIP 192.0.0.0/4 refused: it contains the BGP peer address 192.0.2.1");
  EXPECT_EQ(Check("0.0.0.0/0", shortOk),
            "VIP 0.0.0.0/0 refused: a prefix length of 0 covers every address");

  VipRules scoped;
  // One list serves both families, and a VIP needs to lie inside just one entry.
  scoped.allowed = {P("10.77.0.0/16"), P("2001:db8:aa::/48")};
  EXPECT_EQ(Check("10.77.3.0/24", scoped), "ok");
  // A prefix equal to an allowed one counts as inside it.
  EXPECT_EQ(Check("10.77.0.0/16", scoped), "ok");
  EXPECT_EQ(Check("2001:db8:aa:1::/64", scoped), "ok");
  // The refusal prints the whole list in its configured order, separated by spaces.
  EXPECT_EQ(Check("10.78.0.0/24", scoped),
            "VIP 10.78.0.0/24 refused: it is not inside agent.allowed_vips [10.77.0.0/16 "
            "2001:db8:aa::/48]");
  // Covering an allowed prefix is not lying inside it.
  EXPECT_EQ(Check("10.76.0.0/15", scoped),
            "VIP 10.76.0.0/15 refused: it is not inside agent.allowed_vips [10.77.0.0/16 "
            "2001:db8:aa::/48]");
}

// The first two checks swap the arguments, since the answer must not depend on which prefix is the
// wider one.
TEST(Overlaps, EitherContainsTheOther) {
  EXPECT_TRUE(Overlaps(P("10.0.0.0/8"), P("10.1.0.0/16")));
  EXPECT_TRUE(Overlaps(P("10.1.0.0/16"), P("10.0.0.0/8")));
  EXPECT_FALSE(Overlaps(P("10.0.0.0/8"), P("11.0.0.0/8")));
  // ::/0 covers every IPv6 address but no IPv4 one, so families do not mix.
  EXPECT_FALSE(Overlaps(P("10.0.0.0/8"), P("::/0")));
  EXPECT_TRUE(Overlaps(P("::ffff:10.0.0.0/104"), P("10.0.0.0/8")));
}

}  // namespace
}  // namespace controller
