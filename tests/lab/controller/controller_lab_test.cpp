// The controller against BIRD 2: two VIPs with agent-wide and per-VIP communities and ORIGIN
// EGP reach the router, a withdrawal removes one, the peer record shows the session, and
// Shutdown ends it. What counts is what the router holds. run_controller_lab.py runs each
// test inside the host namespace of a lab whose router runs the BIRD the test expects, and
// names BIRD's control socket in VL_BIRD_SOCKET.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "base/community.h"
#include "base/subprocess.h"
#include "controller/bgp/attributes.h"
#include "controller/bgp/controller.h"
#include "controller/bgp/peer_document.h"

namespace controller {
namespace {

using namespace std::chrono_literals;

// Polls `ok` every 100 ms for at most `limit`.
bool WaitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    if (ok()) return true;
  }
  return ok();
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// birdc's answer to one command, through the lab's BIRD control socket.
std::string Birdc(const std::string& command) {
  std::vector<std::string> args = {"-s", std::getenv("VL_BIRD_SOCKET")};
  std::istringstream words(command);
  for (std::string w; words >> w;) args.push_back(w);
  auto r = base::RunCommand({.program = "birdc",
                             .args = args,
                             .captureStdout = true,
                             .timeout = std::chrono::seconds(20)});
  return r ? *r : "birdc failed: " + r.error().message();
}

Discovery NoLookups() {
  auto fail = [](const base::IPAddr&) -> base::Result<base::IPAddr> {
    return base::Fail("unexpected lookup");
  };
  return {.gateway = []() -> base::Result<base::IPAddr> { return base::Fail("unexpected lookup"); },
          .via = fail,
          .localAddress = fail,
          .globalAddressTowards = {}};
}

speaker::Timing Fast() {
  speaker::Timing t;
  t.firstConnectMin = 100ms;
  t.firstConnectJitter = 1000ms;  // whole seconds below one second: none
  t.retryMin = 1000ms;
  t.retryJitter = 1000ms;
  t.idleAfterSession = 500ms;
  return t;
}

TEST(ControllerLab, AnnounceWithdrawAndShutdownAgainstBird) {
  config::BgpConfig cfg;
  cfg.LocalAS = 65001;
  cfg.PeerAS = 65000;
  cfg.PeerIP = "192.0.2.1";
  cfg.LocalIP = "192.0.2.10";
  cfg.Communities = {"65000:100"};
  cfg.Origin = "egp";
  auto c = NewController(cfg, NoLookups(), Fast());
  ASSERT_TRUE(c) << c.error().message();

  const VipRoute a{*base::ParseCIDR("10.10.1.0/24"),
                   {base::convertCommunity("65000:201"), base::convertCommunity("65001:5")}};
  const VipRoute b{*base::ParseCIDR("10.10.2.0/24"), {base::convertCommunity("65000:202")}};
  // Both announced before the session is up: one neighbour, both sent once it is.
  ASSERT_TRUE((*c)->Announce(a));
  ASSERT_TRUE((*c)->Announce(b));

  auto routeA = [&] { return Birdc("show route 10.10.1.0/24 all"); };
  auto routeB = [&] { return Birdc("show route 10.10.2.0/24 all"); };
  ASSERT_TRUE(
      WaitFor([&] { return Has(routeA(), "BGP.origin") && Has(routeB(), "BGP.origin"); }, 20s))
      << routeA() << routeB() << Birdc("show protocols all agent");
  std::string ra = routeA(), rb = routeB();
  EXPECT_TRUE(Has(ra, "BGP.origin: EGP")) << ra;
  EXPECT_TRUE(Has(ra, "BGP.next_hop: 192.0.2.10")) << ra;
  EXPECT_TRUE(Has(ra, "BGP.as_path: 65001")) << ra;
  EXPECT_TRUE(Has(ra, "BGP.community: (65000,100) (65000,201) (65001,5)")) << ra;
  EXPECT_TRUE(Has(rb, "BGP.community: (65000,100) (65000,202)")) << rb;

  auto info = (*c)->PeerInfo();
  ASSERT_TRUE(info && info->has_value());
  std::string doc = PeerDocument(**info);
  EXPECT_TRUE(Has(doc, R"("session_state":6,"remote_cap":[)")) << doc;
  EXPECT_TRUE(Has(doc, R"("router_id":"192.0.2.1"})")) << doc;
  EXPECT_TRUE(Has(doc, R"("transport":{"local_address":"192.0.2.10"})")) << doc;
  EXPECT_TRUE(Has(doc, R"("negotiated_hold_time":90,"uptime":{"seconds":)")) << doc;
  EXPECT_TRUE(Has(doc, R"("ebgp_multihop":{"enabled":true,"multihop_ttl":255})")) << doc;

  ASSERT_TRUE((*c)->Withdraw(a));
  EXPECT_TRUE(WaitFor([&] { return !Has(routeA(), "BGP.origin"); }, 10s)) << routeA();
  EXPECT_TRUE(Has(routeB(), "BGP.community: (65000,100) (65000,202)")) << routeB();

  ASSERT_TRUE((*c)->Shutdown());
  EXPECT_TRUE(WaitFor([&] { return !Has(Birdc("show protocols agent"), "Established"); }, 10s))
      << Birdc("show protocols all agent");
  EXPECT_TRUE(Has(Birdc("show protocols all agent"), "Administrative shutdown"))
      << Birdc("show protocols all agent");
  EXPECT_TRUE(WaitFor([&] { return !Has(routeB(), "BGP.origin"); }, 10s)) << routeB();
  // The stopped speaker forgets the peer.
  auto after = (*c)->PeerInfo();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_FALSE(after->has_value());
}

// An IPv6 peer and VIP with no community anywhere: the route still reaches the router (the
// path carries no COMMUNITIES attribute rather than an empty one).
TEST(ControllerLab, IPv6VipWithoutCommunities) {
  config::BgpConfig cfg;
  cfg.LocalAS = 65001;
  cfg.PeerAS = 65000;
  cfg.PeerIP = "2001:db8::1";
  cfg.LocalIP = "2001:db8::10";
  auto c = NewController(cfg, NoLookups(), Fast());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Announce(VipRoute{*base::ParseCIDR("2001:db8:100::/48"), {}}));
  auto route = [&] { return Birdc("show route 2001:db8:100::/48 all"); };
  ASSERT_TRUE(WaitFor([&] { return Has(route(), "BGP.origin"); }, 20s))
      << route() << Birdc("show protocols all agent");
  EXPECT_TRUE(Has(route(), "BGP.origin: IGP")) << route();
  EXPECT_FALSE(Has(route(), "BGP.community")) << route();

  auto info = (*c)->PeerInfo();
  ASSERT_TRUE(info && info->has_value());
  std::string doc = PeerDocument(**info);
  EXPECT_TRUE(Has(doc, R"("neighbor_address":"2001:db8::1")")) << doc;
  EXPECT_TRUE(Has(doc, R"("session_state":6,)")) << doc;
  EXPECT_TRUE(Has(doc, R"("transport":{"local_address":"2001:db8::10"})")) << doc;
  EXPECT_TRUE(Has(doc, R"("config":{"family":{"afi":2,"safi":1},"enabled":true})")) << doc;
  EXPECT_TRUE(Has(doc, R"("state":{"family":{"afi":2,"safi":1},"enabled":true,"received":0)") ||
              Has(doc, R"("state":{"family":{"afi":2,"safi":1},"enabled":true},)"))
      << doc;
  ASSERT_TRUE((*c)->Shutdown());
}

// With neither address configured, the peer is the default gateway and the local address
// the host's address in the gateway's network.
TEST(ControllerLab, DiscoversGatewayAndLocalAddress) {
  config::BgpConfig cfg;
  cfg.LocalAS = 65001;
  cfg.PeerAS = 65000;
  auto c = NewController(cfg, Discovery::Host(), Fast());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->peerIP().String(), "192.0.2.1");
  EXPECT_EQ((*c)->localIP().String(), "192.0.2.10");
  auto none = (*c)->PeerInfo();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace controller

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (std::getenv("VL_BIRD_SOCKET") == nullptr) {
    fprintf(stderr, "run by run_controller_lab.py, inside a lab's host namespace\n");
    return 77;
  }
  return RUN_ALL_TESTS();
}
