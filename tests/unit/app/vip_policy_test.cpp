// The rules for VIP prefixes, as a table of prefixes that must never be announced and of those
// that may.
#include "controller/app/vip_policy.h"

#include <gtest/gtest.h>

namespace controller {
namespace {

// A mistyped literal fails the test and names its text, and the empty prefix returned then avoids
// reading an empty result.
base::IPPrefix P(const char* text) {
  auto p = base::ParseCIDR(text);
  EXPECT_TRUE(p) << text;
  return p ? *p : base::IPPrefix{};
}

const std::vector<base::IPAddr> kPeers = {base::ParseIP("192.0.2.1"), base::ParseIP("2001:db8::1")};
// An interface's own address with its mask (not the network).
InterfaceAddress If(const char* name, const char* addr, int len) {
  return {name, base::IPPrefix::FromLength(base::ParseIP(addr), len)};
}

const std::vector<InterfaceAddress> kHost = {
    If("lo", "127.0.0.1", 8),       If("lo:web", "10.77.0.1", 32),  If("eth0", "192.0.2.10", 24),
    If("eth0", "2001:db8::10", 64), If("eth1", "198.51.100.7", 24), If("eth0", "fe80::1", 64),
};

// Folds the result into one string so that tables can compare it. The default rules refuse short
// prefixes and, with no allowed list, set no limit on where a VIP lies.
std::string Check(const char* vip, const VipRules& rules = {}) {
  auto r = CheckVip(P(vip), rules, kPeers, kHost);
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

TEST(CheckVip, OrdinaryPrefixesAndTheirSwitches) {
  // Addresses on lo are the VIPs themselves, bound earlier.
  for (const char* vip : {"10.77.0.1/32", "10.0.0.0/8", "203.0.113.0/24", "2001:db8:aa::/48",
                          "2a00::/16", "192.0.3.0/24", "::ffff:10.1.1.0/120", "223.255.255.0/24"})
    EXPECT_EQ(Check(vip), "ok") << vip;

  VipRules shortOk;
  // The switch lifts only the minimum lengths of /8 and /16; the other rules still run.
  shortOk.allowShort = true;
  EXPECT_EQ(Check("10.0.0.0/7", shortOk), "ok");
  EXPECT_EQ(Check("2a00::/15", shortOk), "ok");
  // Short prefixes still may not cover the special ranges or the peer.
  EXPECT_EQ(Check("0.0.0.0/1", shortOk),
            "VIP 0.0.0.0/1 refused: it overlaps the unspecified range 0.0.0.0/8");
  EXPECT_EQ(Check("192.0.0.0/4", shortOk),
            "VIP 192.0.0.0/4 refused: it contains the BGP peer address 192.0.2.1");
  // Length 0 is refused whatever the switch says.
  EXPECT_EQ(Check("0.0.0.0/0", shortOk),
            "VIP 0.0.0.0/0 refused: a prefix length of 0 covers every address");

  VipRules scoped;
  // A VIP must lie wholly inside one entry; being equal to the entry counts as inside. Entries of
  // both families can share the list.
  scoped.allowed = {P("10.77.0.0/16"), P("2001:db8:aa::/48")};
  EXPECT_EQ(Check("10.77.3.0/24", scoped), "ok");
  EXPECT_EQ(Check("10.77.0.0/16", scoped), "ok");
  EXPECT_EQ(Check("2001:db8:aa:1::/64", scoped), "ok");
  EXPECT_EQ(Check("10.78.0.0/24", scoped),
            "VIP 10.78.0.0/24 refused: it is not inside agent.allowed_vips [10.77.0.0/16 "
            "2001:db8:aa::/48]");
  // Covering an allowed prefix is not lying inside it.
  EXPECT_EQ(Check("10.76.0.0/15", scoped),
            "VIP 10.76.0.0/15 refused: it is not inside agent.allowed_vips [10.77.0.0/16 "
            "2001:db8:aa::/48]");
}

// The answer must not depend on the order of the arguments, since a VIP may be wider or narrower
// than the range it is held against.
TEST(Overlaps, EitherContainsTheOther) {
  EXPECT_TRUE(Overlaps(P("10.0.0.0/8"), P("10.1.0.0/16")));
  EXPECT_TRUE(Overlaps(P("10.1.0.0/16"), P("10.0.0.0/8")));
  EXPECT_FALSE(Overlaps(P("10.0.0.0/8"), P("11.0.0.0/8")));
  // Prefixes of different families never overlap, even when one of them is ::/0.
  EXPECT_FALSE(Overlaps(P("10.0.0.0/8"), P("::/0")));
  EXPECT_TRUE(Overlaps(P("::ffff:10.0.0.0/104"), P("10.0.0.0/8")));
}

}  // namespace
}  // namespace controller
