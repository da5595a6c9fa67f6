/*
 * Checks how addresses and prefixes of both families are read, printed and compared. Refused
 * address text gives an unset address, while a refused CIDR gives an empty result. IPv4-mapped
 * IPv6 input counts as IPv4 in text, equality, prefix lengths and containment.
 */
#include "base/ip.h"

#include <gtest/gtest.h>

using base::IPAddr;
using base::ParseCIDR;
using base::ParseIP;

TEST(IPAddr, TextForms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::", "fe80::"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"::1.2.3.4", "::102:304"},
  };
  for (const auto& c : cases) {
    IPAddr a = ParseIP(c.in);
    ASSERT_TRUE(a.IsSet()) << c.in;
    EXPECT_EQ(a.String(), c.out) << c.in;
  }
}

// Nothing is trimmed, and leading zeros are refused. The "<nil>" printed for an unset address does
// not read back as one.
TEST(IPAddr, RefusedTexts) {
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "256.1.1.1", "1.2.3.4 ",
                          " 1.2.3.4", "1.2.3.-4", "1::2::3", "1:2:3:4:5:6:7:8:9", "12345::1",
                          "1:2:3:4:5:6:7::8", ":1", "1:", "g::1", "<nil>", "10.1.1.1/24"}) {
    EXPECT_FALSE(ParseIP(bad).IsSet()) << bad;
  }
  EXPECT_EQ(IPAddr().String(), "<nil>");
}

TEST(IPAddr, FamilyAndEquality) {
  EXPECT_TRUE(ParseIP("::ffff:10.0.0.1").Is4());
  EXPECT_EQ(ParseIP("::ffff:10.0.0.1"), ParseIP("10.0.0.1"));
  EXPECT_TRUE(ParseIP("2001:db8::1").Is6());
  EXPECT_FALSE(IPAddr().Is4());
}

// Host bits are cleared, and a mapped length loses 96, so /120 becomes /24. The length must be
// plain decimal digits without sign or leading zero.
TEST(CIDR, NormalisedAndBounded) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"10.1.1.5/24", "10.1.1.0/24"},
      {"10.2.3.4/32", "10.2.3.4/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"2001:db8::5/64", "2001:db8::/64"},
      {"2001:db8::1/128", "2001:db8::1/128"},
      {"::ffff:10.1.1.5/120", "10.1.1.0/24"},
      {"10.1.1.1", nullptr},
      {"10.1.1.1/33", nullptr},
      {"2001:db8::/129", nullptr},
      {"10.1.1.1/024", nullptr},
      {"10.1.1.1/+24", nullptr},
      {"10.1.1.1/", nullptr},
      {"010.1.1.1/24", nullptr},
      {"/24", nullptr},
      {"x/24", nullptr},
  };
  for (const auto& c : cases) {
    auto r = ParseCIDR(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.in;
    } else {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(r->String(), c.out) << c.in;
    }
  }
  EXPECT_EQ(ParseCIDR("10.1.1.5/24")->Addr().Len(), 4u);
}

TEST(Prefix, LengthAndContainment) {
  auto mask = [](std::initializer_list<std::uint8_t> b) {
    std::vector<std::uint8_t> v(b);
    return IPAddr::FromBytes(v);
  };
  EXPECT_EQ(base::IPPrefix(ParseIP("10.0.0.0"), mask({255, 255, 0, 0})).PrefixLen(), 16);
  // A mask with a gap has no prefix length and reports 0, the same value as a real /0.
  EXPECT_EQ(base::IPPrefix(ParseIP("10.0.0.0"), mask({255, 0, 255, 0})).PrefixLen(), 0);
  auto net = base::IPPrefix::FromLength(ParseIP("192.0.2.10"), 24);
  EXPECT_TRUE(net.Contains(ParseIP("192.0.2.1")));
  EXPECT_TRUE(net.Contains(ParseIP("::ffff:192.0.2.1")));
  EXPECT_FALSE(net.Contains(ParseIP("192.0.3.1")));
  // An unset address lies in no prefix.
  EXPECT_FALSE(net.Contains(IPAddr()));
  auto net6 = base::IPPrefix::FromLength(ParseIP("2001:db8::10"), 64);
  EXPECT_TRUE(net6.Contains(ParseIP("2001:db8::1")));
  EXPECT_FALSE(net6.Contains(ParseIP("192.0.2.1")));
}
