// The BGP controller with bgp.bfd enabled, over real sockets on the loopback device of a
// private network namespace: its BFD session comes Up against a second BFD service standing
// in for the router and shows in the peer record; with BFD off nothing of it exists; after a
// restart in place the resumed sessions are taken over or ended.
#include <thread>

#include <gtest/gtest.h>

#include "bfd/service.h"
#include "controller/bgp/controller.h"

namespace controller {
namespace {

using namespace std::chrono_literals;

// Both addresses configured; the peer counts as directly connected.
Discovery DirectlyConnected() {
  Discovery d;
  d.localAddress = [](const base::IPAddr&) -> base::Result<base::IPAddr> {
    return base::ParseIP("127.0.0.2");
  };
  return d;
}

speaker::Timing Quiet() {
  speaker::Timing t;
  t.firstConnectMin = std::chrono::minutes(10);  // no BGP connection in this test
  return t;
}

config::BgpConfig Cfg(bool bfd) {
  config::BgpConfig c;
  c.LocalAS = 65001;
  c.PeerAS = 65000;
  c.PeerIP = "127.0.0.1";
  c.LocalIP = "127.0.0.2";
  c.Settings.Bfd.Enabled = bfd;
  c.Settings.Bfd.MinTx = 50ms;
  c.Settings.Bfd.MinRx = 50ms;
  return c;
}

std::optional<speaker::PeerRecord> Record(Controller& c) {
  auto r = c.PeerInfo();
  return r ? *r : std::nullopt;
}

TEST(ControllerBfd, SessionComesUpAndShowsInThePeerRecord) {
  bfd::Service router;
  bfd::SessionParams p;
  p.peer = base::ParseIP("127.0.0.2");
  p.local = base::ParseIP("127.0.0.1");
  p.minTx = 50ms;
  p.minRx = 50ms;
  auto rid = router.Add(p);
  ASSERT_TRUE(rid) << rid.error().message();

  auto c = NewController(Cfg(true), DirectlyConnected(), Quiet());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Announce(VipRoute{*base::ParseCIDR("10.1.1.0/24"), {}}));
  std::optional<speaker::PeerRecord> rec;
  for (int i = 0; i < 300; ++i) {
    rec = Record(**c);
    // Up, and both Poll Sequences done: the router's too, which sets our detection time.
    if (rec && rec->bfd && rec->bfd->state == "up" && rec->bfd->detectionTimeUs == 150000) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(rec && rec->bfd);
  EXPECT_EQ(rec->bfd->state, "up");
  EXPECT_FALSE(rec->bfd->multihop);
  EXPECT_EQ(rec->bfd->txIntervalUs, 50000u);
  EXPECT_EQ(rec->bfd->detectionTimeUs, 150000u);
  EXPECT_EQ(rec->bfd->remoteDiscriminator, *rid);
  auto seen = router.Snapshot(*rid);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->view.remoteDiscriminator, rec->bfd->localDiscriminator);

  // Shutdown ends BFD with AdminDown, which the router does not count as a failure.
  ASSERT_TRUE((*c)->Shutdown());
  for (int i = 0; i < 100 && router.Snapshot(*rid)->view.remoteState != bfd::State::AdminDown; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(router.Snapshot(*rid)->view.remoteState, bfd::State::AdminDown);
}

// Off by default; with several peers, only the peers that ask for it get a session.
TEST(ControllerBfd, OnlyForThePeersThatAskForIt) {
  auto c = NewController(Cfg(false), DirectlyConnected(), Quiet());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Announce(VipRoute{*base::ParseCIDR("10.1.1.0/24"), {}}));
  auto rec = Record(**c);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->bfd);
  ASSERT_TRUE((*c)->Shutdown());

  auto cfg = Cfg(false);
  config::PeerConfig with{"127.0.0.1", 65000, "127.0.0.2", {}};
  with.Settings.Bfd.Enabled = true;
  cfg.Peers = {config::PeerConfig{"127.0.0.3", 65000, "127.0.0.2", {}}, with};
  c = NewController(cfg, DirectlyConnected(), Quiet());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Announce(VipRoute{*base::ParseCIDR("10.1.1.0/24"), {}}));
  auto all = (*c)->PeerInfos();
  ASSERT_TRUE(all && all->size() == 2u);
  ASSERT_TRUE((*all)[0] && (*all)[1]);
  EXPECT_FALSE((*all)[0]->bfd);
  ASSERT_TRUE((*all)[1]->bfd);
  EXPECT_EQ((*all)[1]->bfd->state, "down") << "no router answers in this test";
  EXPECT_NE((*all)[1]->bfd->localDiscriminator, 0u);
  ASSERT_TRUE((*c)->Shutdown());
}

// A restart in place: the exported session, resumed by a service of its own before the
// controller exists, is taken over by the next controller whose configuration asks for it
// (same discriminator, the router never sees it Down); a configuration without BFD ends it
// with AdminDown.
TEST(ControllerBfd, ResumedServiceIsTakenOver) {
  bfd::Service router;
  bfd::SessionParams p;
  p.peer = base::ParseIP("127.0.0.2");
  p.local = base::ParseIP("127.0.0.1");
  p.minTx = p.minRx = 50ms;
  auto rid = router.Add(p);
  ASSERT_TRUE(rid) << rid.error().message();
  auto routerSees = [&](bfd::State want) {
    for (int i = 0; i < 300; ++i) {
      if (auto s = router.Snapshot(*rid); s && s->view.remoteState == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  auto c = NewController(Cfg(true), DirectlyConnected(), Quiet());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(routerSees(bfd::State::Up));
  const auto id = router.Snapshot(*rid)->view.remoteDiscriminator;

  BgpResume resume;
  resume.connectAtOnce = false;
  resume.bfd = std::make_shared<bfd::Service>(bfd::ServiceOptions{}, (*c)->ExportBfd());
  c->reset();
  c = NewController(Cfg(true), DirectlyConnected(), Quiet(), {}, &resume);
  ASSERT_TRUE(c) << c.error().message();
  resume.bfd.reset();  // the controller holds it
  auto rec = Record(**c);
  ASSERT_TRUE(rec && rec->bfd);
  EXPECT_EQ(rec->bfd->localDiscriminator, id) << "the resumed session, not a new one";
  EXPECT_EQ(rec->bfd->state, "up");
  std::this_thread::sleep_for(500ms);  // over three detection times
  EXPECT_EQ(router.Snapshot(*rid)->view.state, bfd::State::Up);
  EXPECT_EQ(router.Snapshot(*rid)->view.remoteDiscriminator, id);

  resume.bfd = std::make_shared<bfd::Service>(bfd::ServiceOptions{}, (*c)->ExportBfd());
  c->reset();
  c = NewController(Cfg(false), DirectlyConnected(), Quiet(), {}, &resume);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(resume.bfd->Snapshots().empty()) << "the session no peer asks for is removed";
  EXPECT_TRUE(routerSees(bfd::State::AdminDown));
}

TEST(ControllerBfd, UnusableSettingsRefuseTheStart) {
  auto cfg = Cfg(true);
  cfg.Settings.Bfd.Multiplier = 0;
  auto c = NewController(cfg, DirectlyConnected(), Quiet());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "Unable to start bfd: bgp.bfd: multiplier 0 is outside 1-255");
  cfg = Cfg(true);
  cfg.Settings.Bfd.MinTx = 0ms;
  c = NewController(cfg, DirectlyConnected(), Quiet());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "Unable to start bfd: bgp.bfd: BFD interval 0 us is outside 1 us to 4294967295 us");
}

}  // namespace
}  // namespace controller
