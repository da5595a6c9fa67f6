// A timer whose expiry is already queued when the session re-arms or stops it must not act.
// The session runs on an io_context of the test's own, which the test leaves idle so that a
// message and a timer expiry become ready in the same turn of the loop.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "scripted_peer.h"
#include "speaker/session.h"
#include "speaker/wire/open.h"

namespace speaker {
namespace {

using namespace std::chrono_literals;
using wire::MessageType;

std::vector<std::uint8_t> PeerOpen(std::uint16_t hold) {
  wire::Open o;
  o.myAs = 65000;
  o.holdTime = hold;
  o.bgpId = 0xc0000263;
  o.capabilities.push_back({1, {0, 1, 0, 1}});
  o.capabilities.push_back({65, {0, 0, 0xfd, 0xe8}});
  return wire::EncodeOpen(o);
}

struct Rig {
  boost::asio::io_context io;
  LocalSettings local;
  RouteTable routes;
  test::ScriptedPeer peer;
  std::shared_ptr<Session> session;

  Rig() {
    local.as = 65001;
    local.bgpId = 0xc000020a;
    local.hostname = "vr2";
    local.timing.firstConnectMin = 50ms;
    local.timing.firstConnectJitter = 0ms;
    local.timing.openWait = 1000ms;
    local.random = [](std::uint32_t) { return 0u; };
    NeighborConfig n{
        .address = base::ParseIP(peer.address()), .peerAs = 65000, .remotePort = peer.port()};
    session = std::make_shared<Session>(io, local, routes, n, base::ParseIP(peer.address()));
    session->Handle(event::ManualStart{});
    io.run_for(300ms);  // the connect completes in the kernel's backlog
  }
  void Turn(std::chrono::milliseconds d = 200ms) {
    io.restart();
    io.run_for(d);
  }
};

// The loop sleeps past the hold time; a KEEPALIVE event is queued before it wakes, so the
// timer's expiry and the KEEPALIVE are handled in the same turn, the KEEPALIVE first.
TEST(TimerCollision, KeepaliveHandledAfterTheHoldTimerExpiryWasQueued) {
  Rig r;
  ASSERT_TRUE(r.peer.Accept(2s));
  auto open = r.peer.Read(1s);
  ASSERT_TRUE(open && open->type == MessageType::Open);
  r.peer.Send(PeerOpen(3));
  r.peer.Send(wire::EncodeKeepalive());
  r.Turn();
  ASSERT_EQ(r.session->state(), SessionState::Established);

  std::this_thread::sleep_for(3200ms);
  boost::asio::post(r.io, [&] { r.session->Handle(event::KeepaliveReceived{}); });
  r.Turn();
  EXPECT_EQ(r.session->state(), SessionState::Established);
  for (auto m = r.peer.Read(100ms); m; m = r.peer.Read(100ms)) {
    EXPECT_NE(m->type, MessageType::Notification);
  }
}

}  // namespace
}  // namespace speaker
