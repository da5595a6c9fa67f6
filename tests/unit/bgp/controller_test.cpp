// The controller over the real speaker, without a router: start-up refusals and the
// speaker's refusals that the controller hands on unchanged. The peer is on loopback and the
// first connection attempt is pushed beyond the test, so nothing leaves the host.
#include <gtest/gtest.h>

#include "controller/bgp/controller.h"
#include "controller/bgp/peer_document.h"

namespace controller {
namespace {

// No lookup may run when both addresses are configured.
Discovery NoLookups() {
  auto fail = [](const base::IPAddr&) -> base::Result<base::IPAddr> {
    return base::Fail("unexpected lookup");
  };
  return Discovery{
      .gateway = []() -> base::Result<base::IPAddr> { return base::Fail("unexpected lookup"); },
      .via = fail,
      .localAddress = fail,
      .globalAddressTowards = {}};
}

speaker::Timing Quiet() {
  speaker::Timing t;
  t.firstConnectMin = std::chrono::minutes(10);
  return t;
}

config::BgpConfig Cfg(std::int64_t localAS = 65001, std::int64_t peerAS = 65000) {
  config::BgpConfig c;
  c.LocalAS = localAS;
  c.PeerAS = peerAS;
  c.PeerIP = "127.0.0.1";
  c.LocalIP = "127.0.0.2";
  c.Communities = {"65000:100"};
  return c;
}

VipRoute Vip() {
  return VipRoute{*base::ParseCIDR("10.1.1.0/24"), {4259840200u}};
}

TEST(Controller, UnsetLocalAddressIsRefusedAtStart) {
  auto cfg = Cfg();
  cfg.LocalIP = "not-an-address";
  auto c = NewController(cfg, NoLookups(), Quiet());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "Unable to start bgp: invalid router-id format: <nil>");
}

TEST(Controller, LocalAsZeroRefusesEveryRequest) {
  auto c = NewController(Cfg(0), NoLookups(), Quiet());
  ASSERT_TRUE(c) << c.error().message();
  for (auto r : {(*c)->Announce(Vip()), (*c)->Withdraw(Vip()), (*c)->Shutdown()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bgp server hasn't started yet");
  }
  auto info = (*c)->PeerInfo();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->has_value());
}

TEST(Controller, ShutdownBeforeAnnouncementKeepsTheSpeakerRunning) {
  auto c = NewController(Cfg(), NoLookups(), Quiet());
  ASSERT_TRUE(c) << c.error().message();
  auto info = (*c)->PeerInfo();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->has_value());

  auto r = (*c)->Shutdown();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "neighbor that has 127.0.0.1 doesn't exist");

  // Still running: the first announcement adds the neighbour, the second finds it.
  ASSERT_TRUE((*c)->Announce(Vip()));
  ASSERT_TRUE((*c)->Announce(VipRoute{*base::ParseCIDR("10.1.2.0/24"), {}}));
  info = (*c)->PeerInfo();
  ASSERT_TRUE(info && info->has_value());
  const auto& rec = **info;
  EXPECT_EQ(rec.neighborAddress, "127.0.0.1");
  EXPECT_EQ(rec.localAs, 65001u);
  EXPECT_EQ(rec.peerAs, 65000u);
  EXPECT_TRUE(rec.external);
  EXPECT_TRUE(rec.multihopEnabled);
  EXPECT_EQ(rec.multihopTtl, 255u);
  EXPECT_LT(static_cast<int>(rec.sessionState), 4);
  EXPECT_FALSE(rec.remoteCap.has_value());
  std::string doc = PeerDocument(rec);
  EXPECT_NE(doc.find(R"("transport":{"local_address":"0.0.0.0"})"), std::string::npos) << doc;

  ASSERT_TRUE((*c)->Withdraw(Vip()));
  ASSERT_TRUE((*c)->Shutdown());
}

TEST(Controller, EqualASNumbersGiveAnInternalPeer) {
  auto c = NewController(Cfg(65001, 65001), NoLookups(), Quiet());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Announce(Vip()));
  auto info = (*c)->PeerInfo();
  ASSERT_TRUE(info && info->has_value());
  EXPECT_FALSE((*info)->external);
  EXPECT_FALSE((*info)->multihopEnabled);
  ASSERT_TRUE((*c)->Shutdown());
}

TEST(Controller, UnsetPeerAddressFailsEveryAnnouncement) {
  auto cfg = Cfg();
  cfg.PeerIP = "not-an-address";
  auto c = NewController(cfg, NoLookups(), Quiet());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE((*c)->Announce(Vip()));
  auto info = (*c)->PeerInfo();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->has_value());
  auto r = (*c)->Shutdown();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "neighbor that has <nil> doesn't exist");
}

}  // namespace
}  // namespace controller
