// The controller's own logic over a recording speaker: discovery and its failure texts, the
// path it builds, and the order of the speaker operations it asks for.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include "controller/bgp/controller.h"
#include "controller/bgp/peer_options.h"
#include "controller/bgp/peer_timing.h"
#include "fake_speaker.h"

namespace controller {
namespace {

using base::IPAddr;
using base::ParseIP;
using Strings = std::vector<std::string>;

// Host lookups answering as on a host 192.0.2.10/24 whose default gateway is 192.0.2.1;
// each records what it was asked.
struct FakeHost {
  base::Result<IPAddr> gw = ParseIP("192.0.2.1");
  // The answer to the route lookup. It is this address, not the peer's own, that is then passed to
  // localAddress, which matters when the peer is not the gateway.
  base::Result<IPAddr> hop = ParseIP("192.0.2.1");
  base::Result<IPAddr> local = ParseIP("192.0.2.10");
  // The other family's address towards the peer; no such lookup when unset.
  std::optional<base::Result<IPAddr>> global;
  Strings asked;

  // The lambdas capture this, so the FakeHost must outlive every use of the returned Discovery.
  // gw, hop and local are read when a lookup runs, but whether globalAddressTowards exists at all
  // is fixed here, so global has to be set before Get is called.
  Discovery Get() {
    return Discovery{
        .gateway =
            [this] {
              asked.push_back("gateway");
              return gw;
            },
        .via =
            [this](const IPAddr& d) {
              asked.push_back("via " + d.String());
              return hop;
            },
        .localAddress =
            [this](const IPAddr& a) {
              asked.push_back("localAddress " + a.String());
              return local;
            },
        .globalAddressTowards =
            !global ? nullptr : std::function([this](bool v6, const IPAddr& peer) {
              asked.push_back(fmt::format("global {} {}", v6 ? "IPv6" : "IPv4", peer.String()));
              return *global;
            }),
    };
  }
};

// The smallest configuration the tests start from. The two AS numbers differ, which makes the peer
// external; tests of an internal peer set PeerAS to 65001.
config::BgpConfig Cfg() {
  config::BgpConfig c;
  c.LocalAS = 65001;
  c.PeerAS = 65000;
  return c;
}

// The parse result is dereferenced unchecked, so cidr must be a valid network text.
VipRoute MakeRoute(const char* cidr, std::vector<std::uint32_t> communities = {}) {
  return VipRoute{*base::ParseCIDR(cidr), std::move(communities)};
}

// Each test gets a fresh fixture and so an empty script. Controllers are locals of the test body
// and are destroyed before script_, which their speaker writes into.
class ControllerCalls : public ::testing::Test {
 protected:
  // Tests steer the fake through fail, keyed by operation name with the error text as value, and
  // through neighbors; they read back calls, neighborConfigs and deleted.
  fake_speaker::Script& speaker() { return script_; }
  // The controller over a recording speaker that writes into this test's script.
  base::Result<std::unique_ptr<Controller>> Make(const config::BgpConfig& cfg,
                                                 const Discovery& discovery) {
    return NewController(cfg, discovery, {}, fake_speaker::Factory(script_));
  }

 private:
  fake_speaker::Script script_;
};

// With no address configured the lookups form a chain: the gateway becomes the peer, the route to
// the peer gives a hop, and the hop gives the local address. The asked list checks the order as
// well as the arguments.
TEST_F(ControllerCalls, DiscoversPeerAndLocalAddress) {
  FakeHost host;
  auto c = Make(Cfg(), host.Get());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->peerIP().String(), "192.0.2.1");
  EXPECT_EQ((*c)->localIP().String(), "192.0.2.10");
  EXPECT_EQ(host.asked, (Strings{"gateway", "via 192.0.2.1", "localAddress 192.0.2.1"}));
  // The speaker is started with the local address as router ID and no listening socket;
  // no neighbour is configured before the first announcement.
  EXPECT_EQ(speaker().calls, (Strings{"create", "Start 65001 192.0.2.10 -1"}));
}

TEST_F(ControllerCalls, ConfiguredAddressesSkipDiscovery) {
  struct Case {
    const char* peer;
    const char* local;
    Strings asked;
    const char* peerIP;
    const char* localIP;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.8", {}, "192.0.2.7", "192.0.2.8"},
      // A text that is not an address leaves it unset without complaint.
      {"not-an-ip", "192.0.2.8", {}, "<nil>", "192.0.2.8"},
      {"192.0.2.7", "", {"via 192.0.2.7", "localAddress 192.0.2.1"}, "192.0.2.7", "192.0.2.10"},
      {"", "2001:db8::10", {"gateway"}, "192.0.2.1", "2001:db8::10"},
  };
  for (const auto& tc : cases) {
    // The script is shared by all rows of the loop, so it is reset to keep calls and failures of
    // one row out of the next.
    speaker() = {};
    FakeHost host;
    auto cfg = Cfg();
    cfg.PeerIP = tc.peer;
    cfg.LocalIP = tc.local;
    auto c = Make(cfg, host.Get());
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(host.asked, tc.asked) << tc.peer << " " << tc.local;
    EXPECT_EQ((*c)->peerIP().String(), tc.peerIP);
    EXPECT_EQ((*c)->localIP().String(), tc.localIP);
  }
}

// A failed gateway lookup and a failed route lookup get the same prefix, a failed local address
// lookup is passed on bare, and a failed speaker start has a prefix of its own. The texts are
// compared whole, so rewording one breaks this test.
TEST_F(ControllerCalls, DiscoveryAndStartFailures) {
  FakeHost gwFails;
  gwFails.gw = base::Fail("no default route");
  FakeHost viaFails;
  viaFails.hop = base::Fail("exit status 1");
  FakeHost localFails;
  localFails.local = base::Fail("Unable to find local address");
  struct Case {
    FakeHost* host;
    const char* startFailure;
    const char* want;
  };
  FakeHost fine;
  const Case cases[] = {
      {&gwFails, nullptr, "Unable to get gw ip: no default route"},
      {&viaFails, nullptr, "Unable to get gw ip: exit status 1"},
      {&localFails, nullptr, "Unable to find local address"},
      {&fine, "invalid router-id format: <nil>",
       "Unable to start bgp: invalid router-id format: <nil>"},
  };
  for (const auto& tc : cases) {
    speaker() = {};
    if (tc.startFailure) speaker().fail["Start"] = tc.startFailure;
    auto c = Make(Cfg(), tc.host->Get());
    ASSERT_FALSE(c) << tc.want;
    EXPECT_EQ(c.error().message(), tc.want);
  }
  // Lookups fail before any speaker exists.
  speaker() = {};
  FakeHost h;
  h.gw = base::Fail("x");
  ASSERT_FALSE(Make(Cfg(), h.Get()));
  EXPECT_TRUE(speaker().calls.empty());
}

// routeOf is called directly, without announcing anything, so the path can be checked field by
// field.
TEST_F(ControllerCalls, PathOfAVip) {
  FakeHost host;
  auto cfg = Cfg();
  cfg.Communities = {"65000:100", "65000:300"};
  cfg.Origin = "egp";
  auto c = Make(cfg, host.Get());
  ASSERT_TRUE(c);

  // The route's own communities are given in descending order and one repeats the configured
  // 65000:100 (4259840100). The result therefore shows that plain communities are neither sorted
  // nor made unique, unlike large ones.
  auto p = (*c)->routeOf(MakeRoute("10.1.1.0/24", {4259840200u, 4259840100u}));
  EXPECT_EQ(p.prefix.String(), "10.1.1.0/24");
  EXPECT_EQ(p.origin, 1u);
  EXPECT_EQ(p.nextHop.String(), "192.0.2.10");
  // Agent-wide first, then the route's own, duplicates kept.
  EXPECT_EQ(p.communities,
            (std::vector<std::uint32_t>{4259840100u, 4259840300u, 4259840200u, 4259840100u}));

  auto v6 = (*c)->routeOf(MakeRoute("2001:db8:1::/48"));
  EXPECT_EQ(v6.prefix.afi, speaker::wire::Afi::IPv6);
  EXPECT_EQ(v6.prefix.String(), "2001:db8:1::/48");

  // An IPv4-mapped network is an IPv4 route with its length in the IPv4 space.
  VipRoute mapped{base::IPPrefix::FromLength(ParseIP("::ffff:10.2.0.0"), 112), {}};
  // The mapped prefix takes up the first 96 bits, so length 112 becomes 112 - 96 = 16.
  auto m = (*c)->routeOf(mapped);
  EXPECT_EQ(m.prefix.afi, speaker::wire::Afi::IPv4);
  EXPECT_EQ(m.prefix.String(), "10.2.0.0/16");
}

TEST_F(ControllerCalls, NoCommunitiesGiveAnEmptyList) {
  FakeHost host;
  auto c = Make(Cfg(), host.Get());
  ASSERT_TRUE(c);
  auto p = (*c)->routeOf(MakeRoute("10.1.1.7/32"));
  EXPECT_TRUE(p.communities.empty());       // the speaker then sends no COMMUNITIES attribute
  EXPECT_TRUE(p.largeCommunities.empty());  // nor LARGE_COMMUNITY
  EXPECT_EQ(p.origin, 0u);
  EXPECT_EQ(p.prefix.length, 32);
}

// Per state: the app's MED, prepends and LOCAL_PREF over bgp.route's, and the state's
// communities after the agent's and the app's.
TEST_F(ControllerCalls, RouteAttributesPerState) {
  FakeHost host;
  auto cfg = Cfg();
  cfg.Communities = {"65000:100"};
  // Up sets only a MED, so the prepend count of 0 and any LOCAL_PREF seen for this state must come
  // from elsewhere.
  cfg.Route.Up = config::RouteAttrsConfig{.Med = 10};
  cfg.Route.Degraded =
      config::RouteAttrsConfig{.Med = 100, .AsPathPrepend = 2, .Communities = {"65000:7"}};
  cfg.Route.Down = config::DownAction::Announce;
  cfg.Route.DownAttrs.Med = 1000;
  auto c = Make(cfg, host.Get());
  ASSERT_TRUE(c) << c.error().message();
  VipRoute vip = MakeRoute("10.1.1.0/24", {4259840200u});
  RoutePolicy policy;
  // The app's policy sets a single field for Up. Settings merge field by field, so the MED of 10
  // from the agent's configuration still applies next to this LOCAL_PREF of 300.
  policy.Up = RouteAttributes{.LocalPref = 300};
  vip.Policy = std::make_shared<const RoutePolicy>(policy);

  auto up = (*c)->routeOf(vip, RouteState::Up);
  EXPECT_EQ(up.med, 10u);
  EXPECT_EQ(up.prepend, 0);
  EXPECT_EQ(up.localPref, 300u);
  EXPECT_EQ(up.communities, (std::vector<std::uint32_t>{4259840100u, 4259840200u}));
  auto degraded = (*c)->routeOf(vip, RouteState::Degraded);
  // The policy says nothing about Degraded, so the agent's values stand alone, and the 300 given
  // for Up must not leak into this state.
  EXPECT_EQ(degraded.med, 100u);
  EXPECT_EQ(degraded.prepend, 2);
  EXPECT_FALSE(degraded.localPref);
  // The state's 65000:7 is 65000 * 65536 + 7 = 4259840007 and comes last, after the agent's and
  // the app's communities.
  EXPECT_EQ(degraded.communities,
            (std::vector<std::uint32_t>{4259840100u, 4259840200u, 4259840007u}));
  EXPECT_EQ((*c)->routeOf(vip, RouteState::Down).med, 1000u);
  EXPECT_TRUE((*c)->AnnouncedWhenDown(vip));
  // The app's own choice for Down wins over the agent's Announce. make_shared copied the policy
  // earlier, so changing the local variable has no effect until a new copy is put into the VIP.
  policy.Down = config::DownAction::Withdraw;
  vip.Policy = std::make_shared<const RoutePolicy>(policy);
  EXPECT_FALSE((*c)->AnnouncedWhenDown(vip));
  // Nothing configured: the path of before, no MED, no prepend.
  cfg.Route = {};
  speaker() = {};
  auto plain = Make(cfg, host.Get());
  ASSERT_TRUE(plain);
  auto p = (*plain)->routeOf(MakeRoute("10.1.1.0/24"));
  EXPECT_FALSE(p.med);
  EXPECT_EQ(p.prepend, 0);
  EXPECT_FALSE(p.localPref);
}

// Large communities: the agent's and the app's merged, sorted, each once; a configured text
// that is not GA:LD1:LD2 stops the start.
TEST_F(ControllerCalls, LargeCommunitiesOfAVip) {
  using L = base::LargeCommunity;
  FakeHost host;
  auto cfg = Cfg();
  cfg.LargeCommunities = {"65000:9:1", "65000:1:2"};
  auto c = Make(cfg, host.Get());
  ASSERT_TRUE(c) << c.error().message();
  VipRoute vip = MakeRoute("10.1.1.0/24");
  // 65000:1:2 is also in the agent's list and must appear once in the result. Sorting is by
  // numeric value, so 64512 comes before 65000 and 4200000000 goes last.
  vip.LargeCommunities = {{65000, 1, 2}, {4200000000u, 0, 0}, {64512, 7, 7}};
  EXPECT_EQ((*c)->routeOf(vip).largeCommunities,
            (std::vector<L>{{64512, 7, 7}, {65000, 1, 2}, {65000, 9, 1}, {4200000000u, 0, 0}}));
  EXPECT_EQ((*c)->routeOf(MakeRoute("10.1.2.0/24")).largeCommunities,
            (std::vector<L>{{65000, 1, 2}, {65000, 9, 1}}));

  // The first entry is valid and the second lacks a part; the error names the configuration key
  // and quotes only the bad text. The empty call list below shows that the check runs before a
  // speaker is created.
  cfg.LargeCommunities = {"65000:1:2", "65000:1"};
  speaker() = {};
  auto bad = Make(cfg, host.Get());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "bgp.large_communities: invalid large community \"65000:1\": want GA:LD1:LD2, three "
            "decimal numbers of 0 to 4294967295");
  EXPECT_TRUE(speaker().calls.empty());
}

TEST_F(ControllerCalls, FirstAnnouncementAddsTheNeighbour) {
  FakeHost host;
  auto c = Make(Cfg(), host.Get());
  ASSERT_TRUE(c);
  // Drops the create and Start calls, so the comparison below sees only what announcing causes.
  speaker().calls.clear();
  ASSERT_TRUE((*c)->Announce(MakeRoute("10.1.1.0/24")));
  ASSERT_TRUE((*c)->Announce(MakeRoute("10.1.2.0/24")));
  // One speaker operation each; the speaker adds the neighbour on the first.
  EXPECT_EQ(speaker().calls, (Strings{"AddPath 10.1.1.0/24 ensure 192.0.2.1",
                                      "AddPath 10.1.2.0/24 ensure 192.0.2.1"}));
  // Two announcements leave a single neighbour configuration, because the second one finds the
  // neighbour already there.
  ASSERT_EQ(speaker().neighborConfigs.size(), 1u);
  const auto& n = speaker().neighborConfigs[0];
  EXPECT_EQ(n.peerAs, 65000u);
  EXPECT_TRUE(n.ebgpMultihop);
  EXPECT_EQ(n.multihopTtl, 255);
  EXPECT_EQ(n.remotePort, 179);
}

// Equal local and peer AS numbers make the session internal. Multi-hop is then off and the TTL
// stays 0, against 255 for the external peer of the previous test.
TEST_F(ControllerCalls, InternalPeerHasNoMultihop) {
  FakeHost host;
  auto cfg = Cfg();
  cfg.PeerAS = 65001;
  auto c = Make(cfg, host.Get());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Announce(MakeRoute("10.1.1.0/24")));
  ASSERT_EQ(speaker().neighborConfigs.size(), 1u);
  EXPECT_FALSE(speaker().neighborConfigs[0].ebgpMultihop);
  EXPECT_EQ(speaker().neighborConfigs[0].multihopTtl, 0);
  EXPECT_EQ(speaker().neighborConfigs[0].peerAs, 65001u);
}

TEST_F(ControllerCalls, AnnounceFailures) {
  FakeHost host;
  auto c = Make(Cfg(), host.Get());
  ASSERT_TRUE(c);
  speaker().calls.clear();

  // A refused neighbour returns its error unchanged; the next announcement tries again.
  speaker().fail["AddPath"] = "bgp server hasn't started yet";
  auto r = (*c)->Announce(MakeRoute("10.1.1.0/24"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bgp server hasn't started yet");
  speaker().fail.clear();
  ASSERT_TRUE((*c)->Announce(MakeRoute("10.1.1.0/24")));
  // The refused attempt is recorded too, hence two identical entries. Both carry the ensure part,
  // so a retry needs no memory of the earlier failure.
  EXPECT_EQ(speaker().calls, (Strings{"AddPath 10.1.1.0/24 ensure 192.0.2.1",
                                      "AddPath 10.1.1.0/24 ensure 192.0.2.1"}));

  speaker().fail["AddPath"] = "refused";
  r = (*c)->Announce(MakeRoute("10.1.1.0/24"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refused");
}

// Withdrawing works without an earlier announcement: the prefix is worked out again from the
// route, and the speaker is asked to delete it. An error from the speaker comes back unchanged.
TEST_F(ControllerCalls, WithdrawDeletesTheSamePath) {
  FakeHost host;
  auto cfg = Cfg();
  cfg.Communities = {"65000:100"};
  auto c = Make(cfg, host.Get());
  ASSERT_TRUE(c);
  speaker().calls.clear();
  auto route = MakeRoute("10.1.1.0/24", {4259840200u});
  ASSERT_TRUE((*c)->Withdraw(route));
  EXPECT_EQ(speaker().calls,
            (Strings{"DeletePath 10.1.1.0/24"}));  // the neighbour is not looked at
  ASSERT_EQ(speaker().deleted.size(), 1u);
  EXPECT_EQ(speaker().deleted[0], (*c)->routeOf(route).prefix);

  speaker().fail["DeletePath"] = "bgp server hasn't started yet";
  auto r = (*c)->Withdraw(route);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bgp server hasn't started yet");
}

TEST_F(ControllerCalls, PeerInfoPicksTheConfiguredPeer) {
  FakeHost host;
  auto c = Make(Cfg(), host.Get());
  ASSERT_TRUE(c);
  // The result has two layers: the outer one says whether the listing worked, the inner one
  // whether the peer was in it. A peer not yet known to the speaker is a success with no record,
  // not an error.
  auto none = (*c)->PeerInfo();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  speaker::PeerRecord other, first, last;
  other.neighborAddress = "192.0.2.99";
  first.neighborAddress = last.neighborAddress = "192.0.2.1";
  first.peerAs = 1;
  last.peerAs = 2;
  // Two records share the configured address, with a foreign one in between. The later match wins,
  // which the AS number 2 below proves.
  speaker().neighbors = {first, other, last};
  auto got = (*c)->PeerInfo();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->peerAs, 2u);

  speaker().neighbors = {other};
  got = (*c)->PeerInfo();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());

  speaker().fail["Neighbor"] = "listing failed";
  got = (*c)->PeerInfo();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "listing failed");
}

// Shutdown has two steps, and a failure in the first must keep Stop from being called. The call
// list after the failure therefore holds the neighbour step alone.
TEST_F(ControllerCalls, ShutdownStopsOnlyAfterTheNeighbourWentDown) {
  FakeHost host;
  auto c = Make(Cfg(), host.Get());
  ASSERT_TRUE(c);
  speaker().calls.clear();
  speaker().fail["ShutdownNeighbor"] = "neighbor that has 192.0.2.1 doesn't exist";
  auto r = (*c)->Shutdown();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "neighbor that has 192.0.2.1 doesn't exist");
  EXPECT_EQ(speaker().calls, (Strings{"ShutdownNeighbor 192.0.2.1"}));

  speaker().fail.clear();
  speaker().calls.clear();
  ASSERT_TRUE((*c)->Shutdown());
  EXPECT_EQ(speaker().calls, (Strings{"ShutdownNeighbor 192.0.2.1", "Stop"}));

  // The neighbour step succeeds here, so the error can only come from Stop, and it is returned as
  // it is.
  speaker().fail["Stop"] = "stop failed";
  r = (*c)->Shutdown();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stop failed");
}

// Several peers: every announcement ensures every neighbour, each with its own AS and
// multi-hop setting; /peers lists them in configuration order; shutdown tells them all.
TEST_F(ControllerCalls, SeveralPeers) {
  FakeHost host;
  auto cfg = Cfg();
  cfg.PeerIP = "203.0.113.1";  // ignored: the list wins
  // The peers differ in address family and in AS: the first is external, while the second has the
  // local AS 65001. Both give a local address, so no host lookup is needed.
  config::PeerConfig a{"192.0.2.1", 65000, "192.0.2.10", {}};
  config::PeerConfig b{"2001:db8::1", 65001, "2001:db8::10", {}};
  cfg.Peers = {a, b};
  auto c = Make(cfg, host.Get());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(host.asked.empty());
  EXPECT_EQ((*c)->peerIP().String(), "192.0.2.1");
  speaker().calls.clear();

  ASSERT_TRUE((*c)->Announce(MakeRoute("10.1.1.0/24")));
  // Both neighbours travel in one AddPath operation rather than one per peer.
  EXPECT_EQ(speaker().calls, (Strings{"AddPath 10.1.1.0/24 ensure 192.0.2.1 ensure 2001:db8::1"}));
  ASSERT_EQ(speaker().neighborConfigs.size(), 2u);
  EXPECT_TRUE(speaker().neighborConfigs[0].ebgpMultihop);
  EXPECT_FALSE(speaker().neighborConfigs[1].ebgpMultihop);  // same AS: internal
  // The next hop has the VIP's family: the first peer's local address of that family.
  EXPECT_EQ((*c)->routeOf(MakeRoute("10.1.1.0/24")).nextHop.String(), "192.0.2.10");
  EXPECT_EQ((*c)->routeOf(MakeRoute("2001:db8:5::/48")).nextHop.String(), "2001:db8::10");

  speaker().neighbors.clear();
  speaker::PeerRecord second;
  second.neighborAddress = "2001:db8::1";
  // Only the second peer has a record. PeerInfos still returns one slot per configured peer, the
  // first of them empty, so a position in the result always matches the position in the
  // configuration.
  speaker().neighbors = {second};
  auto all = (*c)->PeerInfos();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_FALSE((*all)[0]);
  ASSERT_TRUE((*all)[1]);
  EXPECT_EQ((*all)[1]->neighborAddress, "2001:db8::1");

  speaker().calls.clear();
  // The failure applies to the operation, so it hits both neighbours. The second is still told to
  // shut down after the first has failed, and Stop is absent from the calls because of the errors.
  speaker().fail["ShutdownNeighbor"] = "neighbor that has 192.0.2.1 doesn't exist";
  auto r = (*c)->Shutdown();
  ASSERT_FALSE(r);
  EXPECT_EQ(speaker().calls,
            (Strings{"ShutdownNeighbor 192.0.2.1", "ShutdownNeighbor 2001:db8::1"}));

  // The same address twice is refused, and the error points at the second entry by its index,
  // counted from 0.
  cfg.Peers = {a, a};
  auto twice = Make(cfg, host.Get());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "bgp.peers[1]: peer 192.0.2.1 is listed twice");
}

// A VIP whose family no session carries is refused where it enters, not left unannounced.
TEST_F(ControllerCalls, VipFamilyMustHaveASession) {
  // This host offers no lookup for the other family's address and none is configured, so the
  // session has an IPv4 next hop only. CanCarry therefore accepts the IPv4 network and refuses the
  // IPv6 one, listing the peers in its error.
  FakeHost host;
  auto cfg = Cfg();
  cfg.PeerIP = "192.0.2.1";
  cfg.LocalIP = "192.0.2.10";
  auto c = Make(cfg, host.Get());
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->CanCarry(*base::ParseCIDR("10.1.0.0/16")));
  auto refused = (*c)->CanCarry(*base::ParseCIDR("2001:db8:1::/48"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no BGP session carries IPv6 routes (peers: 192.0.2.1)");
}

// Graceful restart and families from the settings: what the neighbour gets, and the refusals,
// each naming its key.
TEST(PeerOptions, GracefulRestartFamiliesAndRefusals) {
  using namespace std::chrono_literals;
  // Builds a neighbour with just the fields the option checks look at: the session address and one
  // next hop per family.
  auto neighbor = [](const char* peer, const char* v4, const char* v6) {
    speaker::NeighborConfig n;
    n.address = ParseIP(peer);
    n.nextHopIPv4 = ParseIP(v4);
    n.nextHopIPv6 = ParseIP(v6);
    return n;
  };
  config::PeerSettings s;
  auto n = neighbor("192.0.2.1", "192.0.2.10", "2001:db8::10");
  // Default settings leave the neighbour untouched: no graceful restart and an empty family list.
  ASSERT_TRUE(ApplyPeerOptions(s, "bgp", n));
  EXPECT_FALSE(n.gracefulRestart);
  EXPECT_TRUE(n.families.empty());

  s.GracefulRestart = {true, 90s};
  // The order is deliberately not the usual one, because the neighbour must keep the families in
  // the configured order.
  s.Families = {"ipv6", "ipv4"};
  ASSERT_TRUE(ApplyPeerOptions(s, "bgp", n));
  ASSERT_TRUE(n.gracefulRestart);
  EXPECT_EQ(n.gracefulRestart->restartTime, 90);
  EXPECT_EQ(n.families,
            (std::vector<speaker::Family>{speaker::kIPv6Unicast, speaker::kIPv4Unicast}));
  // IPv4 over an IPv6 session may take the IPv6 next hop.
  auto v6only = neighbor("2001:db8::1", "", "2001:db8::10");
  s.Families = {"ipv4"};
  EXPECT_TRUE(ApplyPeerOptions(s, "bgp", v6only));

  struct Case {
    config::GracefulRestartConfig gr;
    Strings families;
    const char* peer;
    const char* error;
  } refused[] = {
      {{true, 0s},
       {},
       "192.0.2.1",
       "bgp.peers[1].graceful_restart.restart_time: must be between 1s and 4095s"},
      {{true, 4096s},
       {},
       "192.0.2.1",
       "bgp.peers[1].graceful_restart.restart_time: must be between 1s and 4095s"},
      {{}, {"ipv4", "l2vpn"}, "192.0.2.1", "bgp.peers[1].families: \"l2vpn\" is not ipv4 or ipv6"},
      {{}, {"ipv4", "ipv4"}, "192.0.2.1", "bgp.peers[1].families: ipv4 is listed twice"},
      {{},
       {"ipv6"},
       "192.0.2.1",
       "bgp.peers[1].families: ipv6 needs an IPv6 next hop (next_hop_ipv6 or a local_ip of it)"},
  };
  for (const Case& c : refused) {
    config::PeerSettings bad;
    bad.GracefulRestart = c.gr;
    bad.Families = c.families;
    auto m = neighbor(c.peer, "192.0.2.10", "");
    auto r = ApplyPeerOptions(bad, "bgp.peers[1]", m);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// A peer's timers: each configured value replaces the default; out-of-range values are
// refused at start, naming the key.
TEST(PeerTimers, ConfiguredValuesAndRefusals) {
  using namespace std::chrono_literals;
  const speaker::Timing defaults;
  // With no timer configured the result is a success holding no timing at all, rather than a copy
  // of the defaults.
  auto none = PeerTiming({}, defaults, "bgp");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  config::PeerSettings s;
  s.HoldTime = 30s;
  s.FirstConnectDelay = 200ms;
  s.ConnectRetry = 20s;
  s.IdleHold = 1s;
  auto t = PeerTiming(s, defaults, "bgp");
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->holdTime, 30);
  // The keepalive interval is not set separately but follows the hold time as a third of it: 30 /
  // 3 = 10.
  EXPECT_EQ((*t)->keepalive, 10);
  EXPECT_EQ((*t)->firstConnectMin, 200ms);
  // A configured first delay is meant exactly, so its random part is 0. The connect retry does
  // keep one: 20 s is split into a minimum of 15 s plus up to 5 s, so the configured value is the
  // longest wait.
  EXPECT_EQ((*t)->firstConnectJitter, 0ms);
  EXPECT_EQ((*t)->retryMin, 15s);
  EXPECT_EQ((*t)->retryJitter, 5s);
  EXPECT_EQ((*t)->idleAfterSession, 1s);
  EXPECT_EQ((*t)->openWait, defaults.openWait);  // untouched

  config::PeerSettings zero;
  // Zero is a configured value and differs from leaving the timer unset: a timing is returned,
  // with the hold time and the derived keepalive both 0, which in BGP means that no keepalives are
  // sent.
  zero.HoldTime = 0s;
  auto z = PeerTiming(zero, defaults, "bgp");
  ASSERT_TRUE(z && *z);
  EXPECT_EQ((*z)->holdTime, 0);
  EXPECT_EQ((*z)->keepalive, 0);

  // Sets one timer through a pointer to member and leaves the others unset, so each refusal below
  // has a single possible cause.
  auto with = [](auto field, base::Duration d) {
    config::PeerSettings s;
    s.*field = d;
    return s;
  };
  using S = config::PeerSettings;
  struct {
    config::PeerSettings s;
    const char* error;
  } refused[] = {
      {with(&S::HoldTime, 2s), "bgp.peers[0].hold_time: must be 0 or between 3s and 65535s"},
      {with(&S::HoldTime, 65536s), "bgp.peers[0].hold_time: must be 0 or between 3s and 65535s"},
      {with(&S::FirstConnectDelay, -1s), "bgp.peers[0].first_connect_delay: must not be negative"},
      {with(&S::ConnectRetry, 0s), "bgp.peers[0].connect_retry: must be at least 1s"},
      {with(&S::IdleHold, -1s), "bgp.peers[0].idle_hold: must not be negative"},
  };
  for (const auto& c : refused) {
    auto r = PeerTiming(c.s, defaults, "bgp.peers[0]");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// The neighbour carries its timing and accept_incoming (listening on the configured local
// address), a refusal stops the start, and the peer record shows the configured connect retry
// and idle hold.
TEST_F(ControllerCalls, PeerTimersReachTheNeighbourAndTheRecord) {
  using namespace std::chrono_literals;
  FakeHost host;
  auto cfg = Cfg();
  cfg.PeerIP = "192.0.2.1";
  cfg.LocalIP = "192.0.2.10";
  // Too short on purpose. The error key is bgp.hold_time without an index, since this peer comes
  // from the single-peer settings and not from a list.
  cfg.Settings.HoldTime = 1s;
  auto bad = Make(cfg, host.Get());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bgp.hold_time: must be 0 or between 3s and 65535s");

  cfg.Settings.HoldTime = 9s;
  cfg.Settings.AcceptIncoming = true;
  cfg.Settings.ConnectRetry = 10s;
  cfg.Settings.IdleHold = 2s;
  auto c = Make(cfg, host.Get());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Announce(MakeRoute("10.1.1.0/24")));
  ASSERT_EQ(speaker().neighborConfigs.size(), 1u);
  ASSERT_TRUE(speaker().neighborConfigs[0].timing);
  EXPECT_EQ(speaker().neighborConfigs[0].timing->holdTime, 9);
  EXPECT_TRUE(speaker().neighborConfigs[0].acceptIncoming);
  EXPECT_EQ(speaker().neighborConfigs[0].listenAddress.String(), "192.0.2.10");
  EXPECT_EQ(speaker().neighborConfigs[0].listenPort, 179);

  // The fake's record carries an address and no timers, so the 10 and 2 read below, in seconds,
  // must have been filled in by the controller from its configuration.
  speaker::PeerRecord rec;
  rec.neighborAddress = "192.0.2.1";
  speaker().neighbors = {rec};
  auto info = (*c)->PeerInfo();
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->connectRetry, 10u);
  EXPECT_EQ((*info)->idleHoldTimeAfterReset, 2u);
  auto all = (*c)->PeerInfos();
  ASSERT_TRUE(all && all->size() == 1 && (*all)[0]);
  EXPECT_EQ((*all)[0]->connectRetry, 10u);
}

// The other family's next hop: configured, else the host's global address of it towards the
// peer; with one of each the session carries both families, and CanCarry follows.
TEST_F(ControllerCalls, BothFamiliesWithANextHopOfEach) {
  struct {
    const char* name;
    const char* peer;
    const char* local;
    std::string configured6;
    // The host's answer for the other family. A failure held here is different from no value: the
    // lookup then exists and is asked, but finds nothing.
    std::optional<base::Result<IPAddr>> global;
    Strings asked;
    const char* hop4;
    const char* hop6;
  } cases[] = {
      {"IPv4 session, IPv6 found",
       "192.0.2.1",
       "192.0.2.10",
       "",
       ParseIP("2001:db8::10"),
       {"global IPv6 192.0.2.1"},
       "192.0.2.10",
       "2001:db8::10"},
      {"IPv4 session, configured IPv6",
       "192.0.2.1",
       "192.0.2.10",
       "2001:db8::77",
       ParseIP("2001:db8::10"),
       {},
       "192.0.2.10",
       "2001:db8::77"},
      {"IPv6 session, IPv4 found",
       "2001:db8::1",
       "2001:db8::10",
       "",
       ParseIP("192.0.2.10"),
       {"global IPv4 2001:db8::1"},
       "192.0.2.10",
       "2001:db8::10"},
      {"single family",
       "192.0.2.1",
       "192.0.2.10",
       "",
       base::Fail("no global IPv6 address"),
       {"global IPv6 192.0.2.1"},
       "192.0.2.10",
       "<nil>"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    speaker() = {};
    FakeHost host;
    // Has to happen before Get, which decides from this field whether the lookup is offered.
    host.global = tc.global;
    auto cfg = Cfg();
    cfg.PeerIP = tc.peer;
    cfg.LocalIP = tc.local;
    cfg.Settings.NextHopIPv6 = tc.configured6;
    auto c = Make(cfg, host.Get());
    // A failed lookup of the other family's address does not stop the start; in the last row the
    // session simply carries IPv4 alone.
    ASSERT_TRUE(c) << c.error().message();
    // A configured IPv6 next hop makes the lookup needless, so the second row expects no question
    // even though the host could have answered with 2001:db8::10.
    EXPECT_EQ(host.asked, tc.asked);
    ASSERT_TRUE((*c)->Announce(MakeRoute("10.1.1.0/24")));
    ASSERT_EQ(speaker().neighborConfigs.size(), 1u);
    EXPECT_EQ(speaker().neighborConfigs[0].nextHopIPv4.String(), tc.hop4);
    EXPECT_EQ(speaker().neighborConfigs[0].nextHopIPv6.String(), tc.hop6);
    // Every row has an IPv4 next hop, so IPv4 networks are accepted throughout, and whether IPv6
    // is accepted depends on hop6 alone.
    const bool both = std::string(tc.hop6) != "<nil>";
    EXPECT_TRUE((*c)->CanCarry(*base::ParseCIDR("10.1.0.0/16")));
    EXPECT_EQ(bool((*c)->CanCarry(*base::ParseCIDR("2001:db8:1::/48"))), both);
  }
}

}  // namespace
}  // namespace controller
