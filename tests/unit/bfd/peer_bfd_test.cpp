// BFD for the BGP peer without sockets: the session's parameters from the per-peer settings
// and the host's addresses, the reaction to a BFD Down over a recording speaker, and the
// peer document's "bfd" object, present only when BFD runs.
#include <gtest/gtest.h>

#include "../bgp/fake_speaker.h"
#include "controller/bgp/peer_bfd.h"
#include "controller/bgp/peer_document.h"

namespace controller {
namespace {

using namespace std::chrono_literals;

// The host lookup that tells a directly connected peer: its local address, or a failure.
Discovery Connected(bool direct) {
  Discovery d;
  d.localAddress = [direct](const base::IPAddr&) -> base::Result<base::IPAddr> {
    if (direct) return base::ParseIP("192.0.2.10");
    return base::Fail("Unable to find local address");
  };
  return d;
}

TEST(PeerBfd, Params) {
  config::BfdConfig cfg;
  cfg.Enabled = true;
  cfg.MinTx = 50ms;
  cfg.MinRx = 1500us;
  cfg.Multiplier = 255;
  const auto peer = base::ParseIP("192.0.2.1");
  const auto local = base::ParseIP("192.0.2.10");
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct);
    auto p = BfdParams(cfg, peer, local, Connected(direct));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->multihop, !direct);
    EXPECT_TRUE(p->peer.Equal(peer));
    EXPECT_TRUE(p->local.Equal(local));
    EXPECT_EQ(p->minTx, 50ms);
    EXPECT_EQ(p->minRx, 1500us);
    EXPECT_EQ(p->multiplier, 255);
  }
  for (std::int64_t bad : {0, -1, 256}) {
    cfg.Multiplier = bad;
    auto p = BfdParams(cfg, peer, local, Connected(true));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), fmt::format("bfd multiplier {} is outside 1-255", bad));
  }
}

TEST(PeerBfd, DownClosesBgpUnlessAdminDown) {
  fake_speaker::Current() = {};
  speaker::Speaker s;
  auto handler = CloseOnBfdDown(&s, base::ParseIP("192.0.2.1"));
  handler({7, base::ParseIP("192.0.2.1"), bfd::Diagnostic::NeighborSignaledSessionDown, true});
  handler({7, base::ParseIP("192.0.2.1"), bfd::Diagnostic::ControlDetectionTimeExpired, false});
  handler({7, base::ParseIP("192.0.2.1"), bfd::Diagnostic::NeighborSignaledSessionDown, false});
  EXPECT_EQ(fake_speaker::Current().calls,
            (std::vector<std::string>{"create", "ResetNeighbor 192.0.2.1 10",
                                      "ResetNeighbor 192.0.2.1 10"}));
}

TEST(PeerBfd, DocumentGainsBfdOnlyWhenItRuns) {
  speaker::PeerRecord rec;
  rec.neighborAddress = "192.0.2.1";
  const std::string without = PeerDocument(rec);
  EXPECT_EQ(without.find("bfd"), std::string::npos);

  bfd::SessionSnapshot snap;
  snap.params.multihop = true;
  snap.view.state = bfd::State::Up;
  snap.view.remoteState = bfd::State::Up;
  snap.view.localDiscriminator = 7;
  snap.view.remoteDiscriminator = 0x80000000;
  snap.view.txInterval = 300ms;
  snap.view.rxInterval = 300ms;
  snap.view.detectionTime = 900ms;
  snap.view.lastDiagnostic = bfd::Diagnostic::ControlDetectionTimeExpired;
  rec.bfd = BfdStatusOf(snap);
  const std::string with = PeerDocument(rec);
  // The same document, the object appended last.
  ASSERT_EQ(with.substr(0, without.size() - 1), without.substr(0, without.size() - 1));
  EXPECT_EQ(with.substr(without.size() - 1),
            R"(,"bfd":{"state":"up","remote_state":"up","multihop":true,"local_discriminator":7,)"
            R"("remote_discriminator":2147483648,"tx_interval_us":300000,"rx_interval_us":300000,)"
            R"("detection_time_us":900000,"diagnostic":"control_detection_time_expired"}})");

  // A session that never heard of its peer leaves its zeros out.
  rec.bfd = BfdStatusOf(bfd::SessionSnapshot{});
  EXPECT_EQ(PeerDocument(rec).substr(without.size() - 1),
            R"(,"bfd":{"state":"down","remote_state":"down","diagnostic":"none"}})");
}

}  // namespace
}  // namespace controller
