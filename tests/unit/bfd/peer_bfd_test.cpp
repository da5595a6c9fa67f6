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
  // The mode: auto follows the peer and starts by the connected network; the others fix it.
  struct Mode {
    const char* mode;
    bool direct, multihop, follows;
  };
  for (const Mode& m : {Mode{"", true, false, true}, Mode{"auto", false, true, true},
                        Mode{"single", false, false, false}, Mode{"multi", true, true, false}}) {
    SCOPED_TRACE(m.mode);
    cfg.Mode = m.mode;
    auto p = BfdParams(cfg, peer, local, Connected(m.direct), 255);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->multihop, m.multihop);
    EXPECT_EQ(p->followPeer, m.follows);
    EXPECT_EQ(p->minTtl, 255);
  }
  cfg.Mode = "both";
  auto badMode = BfdParams(cfg, peer, local, Connected(true));
  ASSERT_FALSE(badMode);
  EXPECT_EQ(badMode.error().message(), "mode \"both\" is not auto, single or multi");
  cfg.Mode = "";
  for (std::int64_t bad : {0, -1, 256}) {
    cfg.Multiplier = bad;
    auto p = BfdParams(cfg, peer, local, Connected(true));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), fmt::format("multiplier {} is outside 1-255", bad));
  }
}

// Only a failure of the path closes BGP: our detection time, or the peer's Down for a reason of
// the path; not its AdminDown, nor its reset of its own session.
TEST(PeerBfd, PathFailureClosesBgp) {
  using D = bfd::Diagnostic;
  struct Case {
    D ours;
    bool adminDown;
    D theirs;
    bool closes;
  };
  const Case cases[] = {
      {D::ControlDetectionTimeExpired, false, D::None, true},
      {D::ControlDetectionTimeExpired, false, D::ControlDetectionTimeExpired, true},
      {D::NeighborSignaledSessionDown, false, D::ControlDetectionTimeExpired, true},
      {D::NeighborSignaledSessionDown, false, D::EchoFunctionFailed, true},
      {D::NeighborSignaledSessionDown, false, D::ForwardingPlaneReset, true},
      {D::NeighborSignaledSessionDown, false, D::PathDown, true},
      {D::NeighborSignaledSessionDown, false, D::ConcatenatedPathDown, true},
      {D::NeighborSignaledSessionDown, false, D::ReverseConcatenatedPathDown, true},
      {D::NeighborSignaledSessionDown, false, D::NeighborSignaledSessionDown, false},  // FRR
      {D::NeighborSignaledSessionDown, false, D::None, false},
      {D::NeighborSignaledSessionDown, true, D::AdministrativelyDown, false},
      {D::NeighborSignaledSessionDown, true, D::None, false},  // FRR's shutdown
      {D::NeighborSignaledSessionDown, true, D::PathDown, false},
  };
  const auto peer = base::ParseIP("192.0.2.1");
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("ours {} admin {} theirs {}", bfd::DiagnosticName(c.ours), c.adminDown,
                             bfd::DiagnosticName(c.theirs)));
    fake_speaker::Script script;
    fake_speaker::FakeSpeaker s(script);
    bfd::DownEvent e{7, peer, c.ours, c.adminDown, c.theirs};
    EXPECT_EQ(e.PathFailure(), c.closes);
    CloseOnBfdDown (&s)(e);
    std::vector<std::string> want{"create"};
    if (c.closes) want.push_back("ResetNeighbor 192.0.2.1 10");
    EXPECT_EQ(script.calls, want);
  }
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
            R"(,"bfd":{"state":"down","remote_state":"unknown","diagnostic":"none"}})");
}

// Once the local session is Down the remote's last state is no longer known; a remote that
// keeps saying AdminDown is still heard.
TEST(PeerBfd, RemoteStateUnknownOnceDown) {
  struct Case {
    bfd::State local, remote;
    const char* shown;
  };
  for (const Case& c : {Case{bfd::State::Down, bfd::State::Up, "unknown"},
                        Case{bfd::State::Down, bfd::State::Init, "unknown"},
                        Case{bfd::State::Down, bfd::State::AdminDown, "admin_down"},
                        Case{bfd::State::Init, bfd::State::Down, "down"},
                        Case{bfd::State::Up, bfd::State::Up, "up"}}) {
    bfd::SessionSnapshot snap;
    snap.view.state = c.local;
    snap.view.remoteState = c.remote;
    EXPECT_EQ(BfdStatusOf(snap).remoteState, c.shown)
        << bfd::StateName(c.local) << "/" << bfd::StateName(c.remote);
  }
}

}  // namespace
}  // namespace controller
