/*
 * Pins down how community texts and origin words turn into numbers. The two community parsers
 * differ on purpose: the plain form accepts any text and reads what it cannot parse as 0, while
 * the large form refuses anything but three decimal numbers and returns an error. Each table row
 * is one input with its expected result, so a change in leniency shows up as a single failing row.
 */
#include <gtest/gtest.h>

#include <optional>

#include "base/community.h"
#include "controller/bgp/attributes.h"

namespace controller {
namespace {

TEST(ConvertCommunity, Table) {
  struct Case {
    const char* text;
    std::uint32_t want;
  };
  // The result is (first << 16) | second in 32 bits, so 65000:100 gives 65000 * 65536 + 100 =
  // 4259840100. A half with a sign or a space counts as 0 while the other half still applies:
  // "-1:2" gives 2 and "1:2 " gives 65536.
  const Case cases[] = {
      {"65000:100", 4259840100u},
      {"65000:200", 4259840200u},
      {"70000:5", 292552709u},  // high bits above the 16th are lost
      {"1:70000", 70000u},      // the low part overlaps the high half: 65536 | 70000
      {"x:5", 5u},
      {"4294967296:1", 4294901761u},  // capped at 2^32-1, then shifted
      {"1:4294967296", 4294967295u},
      {"65535:65281", 4294967041u},  // well-known values pass like any other
      {"65000", 4259840000u},        // no colon: the low part is 0
      {"", 0u},
      {":", 0u},
      {"1:2:3", 65538u},  // parts after the second are ignored
      {"+1:2", 2u},
      {"-1:2", 2u},
      {" 1:2", 2u},
      {"1:2 ", 65536u},
      {"007:008", 458760u},
  };
  for (const auto& c : cases) EXPECT_EQ(base::convertCommunity(c.text), c.want) << c.text;
}

TEST(LargeCommunity, StrictGrammar) {
  struct Case {
    const char* text;
    std::optional<base::LargeCommunity> want;
  };
  // Leading zeros are decimal padding of any length, so the limit applies to the value and not to
  // the digit count.
  const Case cases[] = {
      {"65000:1:2", base::LargeCommunity{65000, 1, 2}},
      {"0:0:0", base::LargeCommunity{0, 0, 0}},
      {"4294967295:4294967295:4294967295",
       base::LargeCommunity{4294967295u, 4294967295u, 4294967295u}},
      {"007:08:9", base::LargeCommunity{7, 8, 9}},
      {"00000000004294967295:0:1", base::LargeCommunity{4294967295u, 0, 1}},
      {"4294967296:1:2", std::nullopt},
      {"1:99999999999:2", std::nullopt},
      {"65000:1", std::nullopt},
      {"65000:1:2:3", std::nullopt},
      {"65000::2", std::nullopt},
      {":1:2", std::nullopt},
      {"1:2:", std::nullopt},
      {"", std::nullopt},
      {"+1:2:3", std::nullopt},
      {"-1:2:3", std::nullopt},
      {" 1:2:3", std::nullopt},
      {"1:2:3 ", std::nullopt},
      {"1:2:0x3", std::nullopt},
      {"1,2,3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = base::ParseLargeCommunity(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("want GA:LD1:LD2"), std::string::npos);
  }
  EXPECT_EQ((base::LargeCommunity{4294967295u, 0, 17}).String(), "4294967295:0:17");
  // One bad entry fails the whole list, and the error quotes that entry.
  auto list = base::ParseLargeCommunities({"1:2:3", "bad", "4:5:6"});
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().message().find("\"bad\""), std::string::npos) << list.error().message();
}

TEST(LargeCommunity, SortUniqueOrdersByEachNumberInTurn) {
  std::vector<base::LargeCommunity> l = {{2, 0, 0}, {1, 5, 0}, {1, 2, 9}, {2, 0, 0}, {1, 2, 3}};
  base::SortUnique(l);
  EXPECT_EQ(l, (std::vector<base::LargeCommunity>{{1, 2, 3}, {1, 2, 9}, {1, 5, 0}, {2, 0, 0}}));
}

// Matching is case-sensitive. originCode falls back to 0, the code of igp, for an unlisted word,
// whereas knownOriginCode returns no value, which lets a caller tell a typo from igp.
TEST(OriginCode, ExactWords) {
  EXPECT_EQ(originCode("igp"), 0u);
  EXPECT_EQ(originCode("egp"), 1u);
  EXPECT_EQ(originCode("unknown"), 2u);
  EXPECT_EQ(originCode("incomplete"), 2u);
  EXPECT_EQ(originCode("INCOMPLETE"), 0u);
  EXPECT_EQ(knownOriginCode("igp"), 0u);
  EXPECT_FALSE(knownOriginCode("EGP"));
  EXPECT_FALSE(knownOriginCode(""));
  EXPECT_EQ(originCode("EGP"), 0u);
  EXPECT_EQ(originCode(""), 0u);
}

}  // namespace
}  // namespace controller
