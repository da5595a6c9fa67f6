// The speaker's API without a peer: refusals, the community limit, and the BGP identifier.
// Every neighbour here keeps the default timing, so no connect is attempted while the test runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "neighbor.h"

#include "speaker/bgp_identifier.h"
#include "speaker/route.h"
#include "speaker/speaker.h"
#include "speaker/update_builder.h"
#include "speaker/wire/message.h"

namespace speaker {
namespace {

Route MakeRoute(const char* prefix, int len, const char* nextHop,
                std::vector<std::uint32_t> comms = {}) {
  return Route{*wire::MakePrefix(base::ParseIP(prefix), len), 0, base::ParseIP(nextHop),
               std::move(comms)};
}
Route V4Path(const char* prefix, int len, std::vector<std::uint32_t> comms = {}) {
  return MakeRoute(prefix, len, "192.0.2.10", std::move(comms));
}

TEST(Speaker, Refusals) {
  Speaker s;
  auto err = [](const base::Result<void>& r) {
    return r ? std::string("ok") : r.error().message();
  };
  const auto peer = base::ParseIP("192.0.2.1");
  NeighborConfig n = test::Neighbor("192.0.2.1");
  Route p = V4Path("198.51.100.0", 24);
  EXPECT_EQ(err(s.AddNeighbor(n)), "bgp server hasn't started yet");
  EXPECT_EQ(err(s.Start({65001, base::IPAddr{}, -1})), "invalid router-id format: <nil>");
  ASSERT_EQ(err(s.Start({0, base::ParseIP("192.0.2.10"), -1})), "ok");
  EXPECT_EQ(err(s.AddNeighbor(n)), "bgp server hasn't started yet");
  EXPECT_EQ(err(s.AddPath(p)), "bgp server hasn't started yet");
  EXPECT_EQ(err(s.DeletePath(p.prefix)), "bgp server hasn't started yet");
  EXPECT_EQ(err(s.ShutdownNeighbor(peer)), "bgp server hasn't started yet");
  EXPECT_TRUE(s.Neighbors());
  EXPECT_EQ(err(s.Stop()), "ok");

  Speaker t;
  ASSERT_EQ(err(t.Start({65001, base::ParseIP("192.0.2.10"), -1})), "ok");
  EXPECT_EQ(err(t.ShutdownNeighbor(peer)), "neighbor that has 192.0.2.1 doesn't exist");
  EXPECT_EQ(err(t.AddNeighbor(test::Neighbor("<nil>"))), "invalid neighbor address: <nil>");
  EXPECT_EQ(err(t.AddNeighbor(n)), "ok");
  EXPECT_EQ(err(t.AddNeighbor(n)), "can't overwrite the existing peer: 192.0.2.1");
  Route noHop = p;
  noHop.nextHop = {};
  EXPECT_EQ(err(t.AddPath(noHop)), "invalid nexthop: <nil>");
  EXPECT_EQ(err(t.AddPath(MakeRoute("2001:db8::", 64, "192.0.2.10"))), "ok");
  // A neighbour to ensure is added once, before the route; a refused one stops the call.
  NeighborConfig other = test::Neighbor("192.0.2.2");
  EXPECT_EQ(err(t.AddPath(p, std::span(&other, 1))), "ok");
  EXPECT_EQ(err(t.AddPath(p, std::span(&other, 1))), "ok");
  EXPECT_EQ(t.Neighbors()->size(), 2u);
  NeighborConfig noAs = test::Neighbor("192.0.2.3", 0);
  EXPECT_EQ(err(t.AddPath(V4Path("203.0.113.0", 24), std::span(&noAs, 1))),
            "invalid peer AS 0 for neighbor 192.0.2.3");
  auto one = t.Neighbor(base::ParseIP("192.0.2.2"));
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->neighborAddress, "192.0.2.2");
  auto none = t.Neighbor(base::ParseIP("192.0.2.3"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Calls from several threads wait for the serve loop side by side; a Stop among them ends
// none of them unanswered, and every call after it is refused.
TEST(Speaker, CallsRacingStopAreAllAnswered) {
  Speaker s;
  ASSERT_TRUE(s.Start({65001, base::ParseIP("192.0.2.10"), -1}));
  ASSERT_TRUE(s.AddNeighbor(test::Neighbor("192.0.2.1")));
  const Route route = V4Path("198.51.100.0", 24);
  std::atomic<int> answered{0}, refused{0};
  std::atomic<bool> stopped{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    // Each caller goes on until it is refused (bounded: a Stop that never took would end it).
    callers.emplace_back([&, t] {
      for (int i = 0; i < 1000000; ++i) {
        const bool after = stopped.load();
        auto r = (i + t) % 2 ? s.AddPath(route) : s.DeletePath(route.prefix);
        if (!r) {
          EXPECT_EQ(r.error().message(), "bgp server has been stopped");
          ++refused;
          return;
        }
        EXPECT_FALSE(after) << "a call after Stop returned was carried out";
        ++answered;
      }
    });
  }
  for (int i = 0; i < 10000 && answered.load() < 100; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(s.Stop());
  stopped = true;
  for (auto& c : callers) c.join();
  EXPECT_GE(answered.load(), 100);
  EXPECT_EQ(refused.load(), 4);
}

// The longest community list AddPath takes still fits one UPDATE with the largest other
// attributes; one more is refused rather than sent in a message the peer must reject.
TEST(Speaker, CommunityListsFitAnUpdate) {
  std::vector<std::uint32_t> comms(kMaxCommunities, 4259840100u);
  Route v6{*wire::MakePrefix(base::ParseIP("2001:db8::1"), 128), 2, base::ParseIP("2001:db8::10"),
           comms};
  Route v4{*wire::MakePrefix(base::ParseIP("198.51.100.1"), 32), 2, base::ParseIP("192.0.2.10"),
           comms};
  // Large communities share the room, three standard ones each.
  Route mixed = v6;
  mixed.communities.assign(kMaxCommunities % 3 + 3, 4259840100u);
  mixed.largeCommunities.assign(kMaxCommunities / 3 - 1, base::LargeCommunity{65001, 1, 2});
  struct Case {
    Route route;
    wire::Negotiated session;
  };
  const std::vector<Case> cases = {
      // AS_PATH and AS4_PATH
      {v6, {.families = {kIPv6Unicast}, .localAs = 4200000000u, .fourOctetAs = false}},
      {v6, {.families = {kIPv6Unicast}, .localAs = 65001, .internal = true}},  // LOCAL_PREF
      {v4, {.families = {kIPv4Unicast}, .localAs = 4200000000u, .fourOctetAs = false}},
      {v4, {.families = {kIPv4Unicast}, .localAs = 65001, .internal = true}},
      {mixed, {.families = {kIPv6Unicast}, .localAs = 4200000000u, .fourOctetAs = false}},
      {mixed, {.families = {kIPv6Unicast}, .localAs = 65001, .internal = true}},
  };
  for (const auto& c : cases) {
    auto msgs = BuildAnnouncements(std::span(&c.route, 1), c.session);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_LE(msgs[0].size(), wire::kMaxMessageLength);
    ASSERT_TRUE(wire::DecodeHeader(std::span(msgs[0]).first(wire::kHeaderLength)));
  }

  Speaker s;
  ASSERT_TRUE(s.Start({65001, base::ParseIP("192.0.2.10"), -1}));
  Route p = V4Path("198.51.100.0", 24, comms);
  EXPECT_TRUE(s.AddPath(p));
  p.communities.push_back(1);
  auto refused = s.AddPath(p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "too many communities: 1001 (at most 1000 fit an UPDATE)");
  Route large = V4Path("198.51.100.0", 24, {1});
  large.largeCommunities.assign(333, base::LargeCommunity{65001, 1, 2});
  EXPECT_TRUE(s.AddPath(large));
  large.communities.push_back(2);
  refused = s.AddPath(large);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "too many communities: 2 and 333 large communities (at most 1000 standard ones, a "
            "large one counting as three, fit an UPDATE)");
  EXPECT_TRUE(s.DeletePath(p.prefix));
}

TEST(BgpIdentifier, Derivation) {
  EXPECT_EQ(BgpIdentifier(base::ParseIP("192.0.2.10")), 0xc000020au);
  EXPECT_EQ(BgpIdentifier(base::ParseIP("2001:db8::10")), 0x10u);
  EXPECT_EQ(IdentifierText(BgpIdentifier(base::ParseIP("2001:db8::10"))), "0.0.0.16");
  // Low 32 bits zero: FNV-1a over the 16 bytes, never 0.
  std::uint32_t h = BgpIdentifier(base::ParseIP("2001:db8::"));
  std::uint32_t want = 2166136261u;
  for (auto b : base::ParseIP("2001:db8::").To16()) {
    want ^= b;
    want *= 16777619u;
  }
  EXPECT_EQ(h, want);
  EXPECT_NE(h, 0u);
}

}  // namespace
}  // namespace speaker
