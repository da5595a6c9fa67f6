// The speaker over real sockets against a scripted peer on loopback: what proves the asio
// transport and clock (connect, refusal and retry, framing, the flush before a close). The
// FSM's timing and contents are tested on the fake clock (fsm_test.cpp).
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "hex.h"
#include "neighbor.h"
#include "peer_messages.h"
#include "scripted_peer.h"
#include "speaker/route.h"
#include "speaker/speaker.h"
#include "speaker/wire/open.h"
#include "speaker/wire/update.h"

namespace speaker {
namespace {

using namespace std::chrono_literals;
using test::Hex;
using test::PeerOpen;
using test::ScriptedPeer;
using test::ToHex;
using wire::MessageType;

Timing FastTiming() {
  Timing t;
  t.firstConnectMin = 100ms;
  t.firstConnectJitter = 500ms;  // five units of 100 ms, as five whole seconds by default
  t.jitterUnit = 100ms;
  t.firstConnectTimeout = 400ms;
  t.retryMin = 200ms;
  t.retryJitter = 12000ms;  // 120 units
  t.retryConnectTimeout = 1000ms;
  t.idleAfterSession = 300ms;
  t.openWait = 1500ms;
  return t;
}

// Always 2, and remembers every bound it was asked for.
struct FixedRandom {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::uint32_t>> bounds =
      std::make_shared<std::vector<std::uint32_t>>();
  std::uint32_t operator()(std::uint32_t n) const {
    std::lock_guard l(*mu);
    bounds->push_back(n);
    return 2;
  }
  std::vector<std::uint32_t> seen() const {
    std::lock_guard l(*mu);
    return *bounds;
  }
};

struct Fixture {
  ScriptedPeer peer;
  FixedRandom random;
  Speaker speaker;
  explicit Fixture(bool v6 = false, bool listen = true)
      : peer(v6, listen), speaker(FastTiming(), random) {}

  void Start(const char* routerId) {
    ASSERT_TRUE(speaker.Start({65001, base::ParseIP(routerId), -1}));
  }
  void Add() {
    auto n = test::Neighbor(peer.address().c_str());
    n.ebgpMultihop = true;
    n.multihopTtl = 255;
    n.remotePort = peer.port();
    ASSERT_TRUE(speaker.AddNeighbor(n));
  }
  PeerRecord Record() {
    auto all = speaker.Neighbors();
    EXPECT_TRUE(all && all->size() == 1);
    return all && !all->empty() ? all->front() : PeerRecord{};
  }
};

Route RouteOf(bool v6, std::uint32_t community) {
  auto [prefix, len, nextHop] = v6 ? std::tuple{"2001:db8:1::", 48, "2001:db8::10"}
                                   : std::tuple{"198.51.100.0", 24, "192.0.2.10"};
  return Route{
      *wire::MakePrefix(base::ParseIP(prefix), len), 0, base::ParseIP(nextHop), {community}};
}

// Connect, OPEN and KEEPALIVE both ways, UPDATEs both ways, and the Cease of a stop that still
// leaves before the socket closes.
TEST(Loopback, SessionOverRealSockets) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Fixture f(v6);
    f.Start(v6 ? "2001:db8::10" : "192.0.2.10");
    ASSERT_TRUE(f.speaker.AddPath(RouteOf(v6, 7)));
    f.Add();
    ASSERT_TRUE(f.peer.Accept(3s));
    auto open = f.peer.Read(2s);
    ASSERT_TRUE(open && open->type == MessageType::Open);
    auto ours = wire::DecodeOpen(open->body);
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->bgpId, v6 ? 0x10u : 0xc000020au);
    f.peer.Send(PeerOpen(65000, 90, v6 ? kIPv6Unicast : kIPv4Unicast));
    f.peer.Send(wire::EncodeKeepalive());
    auto ka = f.peer.Read(2s);
    ASSERT_TRUE(ka && ka->type == MessageType::Keepalive);

    auto u = f.peer.ReadType(MessageType::Update, 2s);
    ASSERT_TRUE(u);
    auto d = wire::DecodeUpdate(u->body, {});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->update.attrs.communities, std::vector<std::uint32_t>{7});
    auto eor = f.peer.ReadType(MessageType::Update, 2s);
    ASSERT_TRUE(eor);
    ASSERT_TRUE(f.speaker.DeletePath(RouteOf(v6, 7).prefix));
    auto w = f.peer.ReadType(MessageType::Update, 2s);
    ASSERT_TRUE(w);
    EXPECT_EQ(ToHex(w->body), v6 ? ToHex(Hex("00 00 00 0d 80 0f 0a 00 02 01 30 20 01 0d b8 00 01"))
                                 : ToHex(Hex("00 04 18 c6 33 64 00 00")));

    // The peer's route, read through the real framing; the local address of the socket.
    f.peer.Send(test::Framed(
        MessageType::Update,
        v6 ? Hex("00 00 00 2c 40 01 01 00 40 02 06 02 01 00 00 fd e8 80 0e 1c 00 02 01 10 20 01"
                 " 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 00 30 20 01 0d b8 00 02")
           : Hex("00 00 00 14 40 01 01 00 40 02 06 02 01 00 00 fd e8 40 03 04 7f 00 00 01"
                 " 18 0a 00 01")));
    PeerRecord r;
    for (int i = 0; i < 200 && r.received.update == 0; ++i) {
      std::this_thread::sleep_for(10ms);
      r = f.Record();
    }
    EXPECT_EQ(r.afiSafis.at(0).received, 1u);
    EXPECT_EQ(r.sessionState, SessionState::Established);
    EXPECT_EQ(r.localAddress, v6 ? "::1" : "127.0.0.1");

    ASSERT_TRUE(f.speaker.Stop());
    auto n = f.peer.ReadType(MessageType::Notification, 2s);
    ASSERT_TRUE(n);
    EXPECT_EQ(ToHex(n->body), ToHex(Hex("06 03")));
    EXPECT_TRUE(f.peer.ExpectClosed(2s));
    auto listed = f.speaker.Neighbors();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty()) << "a stopped speaker has no neighbours";
  }
}

// A refused connect is retried on the retry schedule (its random draw), and the next one
// connects; a session that the peer closes is attempted again on the first-attempt schedule;
// a shutdown ends it with its Cease.
TEST(Loopback, RefusedThenRetriedAndReconnected) {
  Fixture f(false, /*listen=*/false);  // connects are refused until Listen
  f.Start("192.0.2.10");
  f.Add();
  for (int i = 0; i < 300 && f.random.seen().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.random.seen(), (std::vector<std::uint32_t>{5, 120}));
  f.peer.Listen();
  ASSERT_TRUE(f.peer.Accept(3s));
  ASSERT_TRUE(f.peer.ReadType(MessageType::Open, 2s));
  f.peer.CloseConnection();
  ASSERT_TRUE(f.peer.Accept(10s));
  EXPECT_EQ(f.random.seen().back(), 5u);
  ASSERT_TRUE(f.peer.ReadType(MessageType::Open, 2s));
  // Shut down while the OPEN is unanswered: Cease 6/2, then the close.
  ASSERT_TRUE(f.speaker.ShutdownNeighbor(base::ParseIP(f.peer.address())));
  auto n = f.peer.ReadType(MessageType::Notification, 2s);
  ASSERT_TRUE(n);
  EXPECT_EQ(ToHex(n->body), ToHex(Hex("06 02")));
  EXPECT_TRUE(f.peer.ExpectClosed(2s));
  EXPECT_EQ(f.Record().adminState, 1);
}

// A header that fails the checks is answered with its NOTIFICATION, then the socket closes.
TEST(Loopback, BadHeaderGetsNotification) {
  Fixture f;
  f.Start("192.0.2.10");
  f.Add();
  ASSERT_TRUE(f.peer.Accept(3s));
  ASSERT_TRUE(f.peer.ReadType(MessageType::Open, 2s));
  f.peer.Send(Hex("M 00 12 04"));  // length 18
  auto n = f.peer.ReadType(MessageType::Notification, 2s);
  ASSERT_TRUE(n);
  EXPECT_EQ(ToHex(n->body), ToHex(Hex("01 02 00 12")));
  EXPECT_TRUE(f.peer.ExpectClosed(2s));
}

// accept_incoming over real sockets: a connection from an address that is no accepting peer
// is closed at once; the peer's own connection gets our OPEN and carries the session.
TEST(Loopback, AcceptedConnections) {
  Fixture f(false, false);  // the peer's port refuses our own attempts
  f.Start("192.0.2.10");
  auto n = test::Neighbor("127.0.0.1");
  n.remotePort = f.peer.port();
  n.acceptIncoming = true;
  n.listenAddress = base::ParseIP("127.0.0.1");
  n.listenPort = ScriptedPeer::FreePort();
  ASSERT_TRUE(f.speaker.AddNeighbor(n));

  ScriptedPeer stranger;
  ASSERT_TRUE(stranger.Dial("127.0.0.2", n.listenPort));
  EXPECT_TRUE(stranger.ExpectClosed(2s));

  ScriptedPeer router;
  ASSERT_TRUE(router.Dial("127.0.0.1", n.listenPort));
  auto open = router.Read(2s);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->type, MessageType::Open);
  router.Send(PeerOpen(65000, 90));
  ASSERT_TRUE(router.ReadType(MessageType::Keepalive, 2s));
  router.Send(wire::EncodeKeepalive());
  ASSERT_TRUE(router.ReadType(MessageType::Update, 2s));  // End-of-RIB
  EXPECT_EQ(f.Record().sessionState, SessionState::Established);
  ASSERT_TRUE(f.speaker.Stop());
}

}  // namespace
}  // namespace speaker
