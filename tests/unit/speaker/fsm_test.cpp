// The session's FSM on a fake clock over a scripted transport, with the default timing: the
// connect schedule and its timeouts, OPEN and the timers it negotiates, the idle wait after a
// session, stale timer expiries, UPDATE contents, errors, route refresh and stop. No sockets
// and no sleeps: time moves only when a test advances it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "fake_clock.h"
#include "fake_transport.h"
#include "hex.h"
#include "neighbor.h"
#include "peer_messages.h"
#include "speaker/route.h"
#include "speaker/session.h"
#include "speaker/wire/notification.h"
#include "speaker/wire/open.h"
#include "speaker/wire/update.h"

namespace speaker {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::FakeStream;
using test::FakeTransport;
using test::Framed;
using test::Hex;
using test::Message;
using test::PeerOpen;
using test::ToHex;
using wire::MessageType;

constexpr std::uint32_t kHighest = 0xffffffff;  // makes the random source draw its maximum

struct Rig {
  FakeClock clock;
  FakeTransport transport{clock};
  LocalSettings local;
  RouteTable routes;
  std::uint32_t draw = 0;  // what the random source returns, capped below its bound
  std::vector<std::uint32_t> bounds;
  std::shared_ptr<Session> session;
  std::shared_ptr<FakeStream> stream;

  explicit Rig(NeighborConfig n = test::Neighbor("192.0.2.1"), std::uint32_t as = 65001) {
    local.as = as;
    local.bgpId = 0xc000020a;
    local.hostname = "vr2";
    local.random = [this](std::uint32_t bound) {
      bounds.push_back(bound);
      return std::min(draw, bound - 1);
    };
    session = std::make_shared<Session>(clock, transport, local, routes, n);
  }

  SessionState state() const { return session->state(); }
  std::vector<Message> Sent() { return stream ? stream->Take() : std::vector<Message>{}; }
  std::vector<MessageType> SentTypes() {
    std::vector<MessageType> out;
    for (const auto& m : Sent()) out.push_back(m.type);
    return out;
  }
  // Starts the session and lets the first attempt connect; returns our OPEN's body.
  std::vector<std::uint8_t> Connect() {
    session->Handle(event::ManualStart{});
    clock.Advance(*clock.Left("connect_retry"));
    stream = transport.Connect();
    EXPECT_TRUE(stream);
    auto sent = Sent();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? std::vector<std::uint8_t>{} : sent[0].body;
  }
  // Connects and exchanges OPEN and KEEPALIVE; returns what we sent after our KEEPALIVE.
  std::vector<Message> Establish(const std::vector<std::uint8_t>& open = PeerOpen(65000, 90)) {
    Connect();
    stream->Deliver(open);
    stream->Deliver(wire::EncodeKeepalive());
    EXPECT_EQ(state(), SessionState::Established);
    auto sent = Sent();
    EXPECT_FALSE(sent.empty() || sent[0].type != MessageType::Keepalive);
    if (!sent.empty()) sent.erase(sent.begin());
    return sent;
  }
  // The NOTIFICATION that ended the session, after checking that it was the last message and
  // left before the stream closed.
  std::string Ending() {
    auto sent = Sent();
    EXPECT_TRUE(stream->closed());
    EXPECT_EQ(stream->sentAfterClose(), 0);
    EXPECT_EQ(state(), SessionState::Idle);
    if (sent.empty() || sent.back().type != MessageType::Notification) return "none";
    return ToHex(sent.back().body);
  }
};

Route V4Route(const char* prefix, int len, std::vector<std::uint32_t> comms = {}) {
  return Route{*wire::MakePrefix(base::ParseIP(prefix), len), 0, base::ParseIP("192.0.2.10"),
               std::move(comms)};
}

wire::DecodedUpdate DecodeU(const Message& m, bool four = true, bool internal = false) {
  auto d = wire::DecodeUpdate(m.body, {.internal = internal, .fourOctetAs = four});
  EXPECT_TRUE(d) << (d ? "" : d.error().evidence);
  return d ? *d : wire::DecodedUpdate{};
}

// A neighbour whose first attempt comes at once, with retries of `retry` less `jitter` and a
// connect timeout of `timeout`.
NeighborConfig AtOnce(std::chrono::milliseconds retry, std::chrono::milliseconds jitter,
                      std::chrono::milliseconds timeout, std::chrono::milliseconds idle = 5s) {
  auto n = test::Neighbor("192.0.2.1");
  Timing t;
  t.firstConnectMin = 0ms;
  t.firstConnectJitter = 0ms;
  t.retryMin = retry - jitter;
  t.retryJitter = jitter;
  t.retryConnectTimeout = timeout;
  t.idleAfterSession = idle;
  n.timing = t;
  return n;
}

// ---- connecting ----

TEST(Fsm, FirstAttemptWaitsFiveToNineSeconds) {
  for (auto [draw, wait] : {std::pair{0u, 5s}, std::pair{kHighest, 9s}}) {
    SCOPED_TRACE(wait.count());
    Rig r;
    r.draw = draw;
    r.session->Handle(event::ManualStart{});
    EXPECT_EQ(r.state(), SessionState::Active);
    r.clock.Advance(wait - 1ms);
    EXPECT_TRUE(r.transport.attempts.empty());
    r.clock.Advance(1ms);
    ASSERT_EQ(r.transport.attempts.size(), 1u);
    EXPECT_EQ(r.state(), SessionState::Connect);
    EXPECT_EQ(r.bounds, std::vector<std::uint32_t>{5});  // whole seconds below 5
    EXPECT_EQ(r.transport.attempts[0]->peer, (Endpoint{base::ParseIP("192.0.2.1"), 179}));
  }
}

// Multi-hop, GTSM and TCP-MD5 are socket options set before the connect.
TEST(Fsm, SocketOptionsBeforeConnecting) {
  const auto peer = base::ParseIP("192.0.2.1");
  struct {
    bool multihop;
    std::uint8_t ttl;
    std::uint8_t gtsmHops;
    std::string key;
    SocketOptions want;
  } cases[] = {
      {false, 0, 0, "", {}},
      {true, 0, 0, "", {.ttl = 255}},
      {true, 3, 0, "", {.ttl = 3}},
      {true, 3, 1, "", {.ttl = 255, .minTtl = 255}},
      {false, 0, 2, "k", {.ttl = 255, .minTtl = 254, .md5 = SocketOptions::Md5{peer, "k"}}},
      {true, 0, 0, "s3cret", {.ttl = 255, .md5 = SocketOptions::Md5{peer, "s3cret"}}},
  };
  for (const auto& c : cases) {
    auto n = test::Neighbor("192.0.2.1");
    n.ebgpMultihop = c.multihop;
    n.multihopTtl = c.ttl;
    n.ttlSecurityHops = c.gtsmHops;
    n.md5Key = c.key;
    n.remotePort = 1179;
    Rig r(n);
    r.session->Handle(event::ManualStart{});
    r.clock.Advance(9s);
    ASSERT_EQ(r.transport.attempts.size(), 1u);
    EXPECT_TRUE(r.transport.attempts[0]->options == c.want) << int(c.gtsmHops) << c.key;
    EXPECT_EQ(r.transport.attempts[0]->peer.port, 1179);
  }
}

// The first attempt gives up after 4 s, later ones after 119 s; each failure (timeout,
// refusal, a socket that cannot be set up) waits 120 s plus whole seconds below 120.
TEST(Fsm, ConnectTimeoutsAndRetrySchedule) {
  for (auto [draw, retry] : {std::pair{0u, 120s}, std::pair{kHighest, 239s}}) {
    SCOPED_TRACE(retry.count());
    Rig r;
    r.draw = draw;
    r.session->Handle(event::ManualStart{});
    r.clock.Advance(*r.clock.Left("connect_retry"));
    auto first = r.transport.Pending();
    ASSERT_TRUE(first);
    r.clock.Advance(4s - 1ms);
    EXPECT_EQ(r.state(), SessionState::Connect);
    r.clock.Advance(1ms);
    EXPECT_TRUE(first->abandoned);
    EXPECT_EQ(r.state(), SessionState::Active);
    EXPECT_EQ(r.clock.Left("connect_retry"), retry);
    EXPECT_EQ(r.bounds.back(), 120u);

    r.clock.Advance(retry);
    auto second = r.transport.Pending();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->at - first->at, 4s + retry);
    r.clock.Advance(119s - 1ms);
    EXPECT_FALSE(second->abandoned);
    r.clock.Advance(1ms);
    EXPECT_TRUE(second->abandoned);
    EXPECT_EQ(r.clock.Left("connect_retry"), retry);

    // Refused at once: the wait runs from the refusal, and the timeout is 119 s again.
    r.clock.Advance(retry);
    ASSERT_TRUE(r.transport.Refuse());
    EXPECT_EQ(r.state(), SessionState::Active);
    EXPECT_EQ(r.clock.Left("connect_retry"), retry);
    r.clock.Advance(retry);
    EXPECT_EQ(r.clock.Left("connect_timeout"), 119s);

    r.transport.setupError = "Address family not supported by protocol";
    r.clock.Advance(119s + retry);
    EXPECT_EQ(r.state(), SessionState::Active);
    EXPECT_EQ(r.transport.attempts.size(), 4u);  // the failed setup left none
    EXPECT_EQ(r.clock.Left("connect_retry"), retry);
  }
}

TEST(Fsm, IdleHoldAfterASessionThenTheFirstAttemptTiming) {
  Rig r;
  r.Establish();
  r.clock.Advance(60s);
  r.stream->PeerCloses();
  EXPECT_EQ(r.state(), SessionState::Idle);
  EXPECT_EQ(r.clock.Left("idle_hold"), 5s);
  r.clock.Advance(5s);
  EXPECT_EQ(r.state(), SessionState::Active);
  EXPECT_EQ(r.clock.Left("connect_retry"), 5s);
  EXPECT_EQ(r.bounds.back(), 5u);
  r.clock.Advance(5s);
  ASSERT_EQ(r.transport.attempts.size(), 2u);
  EXPECT_EQ(r.clock.Left("connect_timeout"), 4s);
}

// A neighbour's own timing replaces the speaker's: the first attempt at once, retries of 15 s
// less up to a quarter, a hold time of 9 s in the OPEN and a 1 s idle wait after a session.
TEST(Fsm, NeighbourTimingReplacesTheSpeakers) {
  auto n = test::Neighbor("192.0.2.1");
  Timing t;
  t.firstConnectMin = 0ms;
  t.firstConnectJitter = 0ms;
  t.retryMin = 11250ms;
  t.retryJitter = 3750ms;
  t.retryConnectTimeout = 11250ms;
  t.holdTime = 9;
  t.keepalive = 3;
  t.idleAfterSession = 1s;
  n.timing = t;
  for (auto [draw, retry] : {std::pair{0u, 11250ms}, std::pair{kHighest, 13250ms}}) {
    Rig r(n);
    r.draw = draw;
    r.session->Handle(event::ManualStart{});
    EXPECT_EQ(r.clock.Left("connect_retry"), 0ms);
    r.clock.Advance(0ms);
    ASSERT_TRUE(r.transport.Refuse());
    EXPECT_EQ(r.clock.Left("connect_retry"), retry);
    EXPECT_EQ(r.bounds.back(), 3u);  // whole seconds below 3.75
    r.clock.Advance(retry);
    EXPECT_EQ(r.clock.Left("connect_timeout"), 11250ms);
    r.stream = r.transport.Connect();
    ASSERT_TRUE(r.stream);
    auto ours = wire::DecodeOpen(r.Sent().at(0).body);
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->holdTime, 9);
    r.stream->Deliver(PeerOpen(65000, 90));
    r.stream->Deliver(wire::EncodeKeepalive());
    EXPECT_EQ(r.clock.Left("keepalive"), 3s);
    EXPECT_EQ(r.clock.Left("hold"), 9s);
    auto rec = r.session->Record();
    EXPECT_EQ(rec.holdTime, 9u);
    EXPECT_EQ(rec.keepaliveInterval, 3u);
    r.stream->PeerCloses();
    EXPECT_EQ(r.clock.Left("idle_hold"), 1s);
  }
}

// Damped oscillations [RFC 4271 8.1.1]: a session that ends within a minute of Established is
// a flap, and each flap doubles the idle wait after the next end, up to 60 s; a minute
// Established brings it back to the configured wait. (The wait after a flap is the one in
// force, so a single quick reset, as a router with BFD makes after its restart, costs nothing.)
TEST(Fsm, FlapsDoubleTheIdleWaitUntilASessionIsStable) {
  Rig r(AtOnce(120s, 0ms, 119s, 1s));
  r.Establish(PeerOpen(65000, 0));  // hold 0: no hold timer to expire on the way
  struct Case {
    std::chrono::milliseconds established;
    std::chrono::milliseconds wait;  // the idle wait after that session
  };
  const Case cases[] = {
      {120s, 1s}, {0s, 1s},  {10s, 2s}, {59s, 4s}, {1s, 8s}, {1s, 16s},
      {1s, 32s},  {1s, 60s}, {1s, 60s}, {60s, 1s}, {0s, 1s}, {0s, 2s},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    r.clock.Advance(c.established);
    r.stream->PeerCloses();
    ASSERT_EQ(r.state(), SessionState::Idle);
    EXPECT_EQ(r.clock.Left("idle_hold"), c.wait);
    r.clock.Advance(c.wait - 1ms);
    ASSERT_EQ(r.state(), SessionState::Idle);
    r.clock.Advance(1ms);  // the first attempt follows at once
    ASSERT_EQ(r.state(), SessionState::Connect);
    r.stream = r.transport.Connect();
    ASSERT_TRUE(r.stream);
    r.stream->Deliver(PeerOpen(65000, 0));
    r.stream->Deliver(wire::EncodeKeepalive());
    ASSERT_EQ(r.state(), SessionState::Established);
  }
}

// With quickRetryAfterLoss, attempts refused after a lost session (a router restarting) come
// again after the idle wait, doubling until the retry interval; before any session, and
// without it, a refusal waits for the connect retry schedule.
TEST(Fsm, RefusedAttemptsAfterALostSessionRetrySoon) {
  for (bool quick : {true, false}) {
    SCOPED_TRACE(quick);
    auto n = AtOnce(5s, 1250ms, 3750ms, 1s);
    n.timing->quickRetryAfterLoss = quick;
    Rig r(n);
    r.session->Handle(event::ManualStart{});
    r.clock.Advance(0ms);
    ASSERT_TRUE(r.transport.Refuse());
    EXPECT_EQ(r.clock.Left("connect_retry"), 3750ms);  // no session lost yet
    r.clock.Advance(3750ms);
    r.stream = r.transport.Connect();
    ASSERT_TRUE(r.stream);
    r.stream->Deliver(PeerOpen(65000, 0));
    r.stream->Deliver(wire::EncodeKeepalive());
    ASSERT_EQ(r.state(), SessionState::Established);
    r.clock.Advance(120s);
    r.stream->PeerCloses();
    r.clock.Advance(1s);
    ASSERT_EQ(r.state(), SessionState::Connect);
    const std::vector<std::chrono::milliseconds> waits =
        quick ? std::vector<std::chrono::milliseconds>{1s, 2s, 3750ms, 3750ms}
              : std::vector<std::chrono::milliseconds>{3750ms, 3750ms};
    for (auto wait : waits) {
      ASSERT_TRUE(r.transport.Refuse());
      EXPECT_EQ(r.clock.Left("connect_retry"), wait);
      r.clock.Advance(wait);
      ASSERT_EQ(r.state(), SessionState::Connect);
    }
  }
}

// ---- OPEN and timers ----

TEST(Fsm, OpenContentsAndEstablished) {
  auto n = test::Neighbor("192.0.2.1");
  n.ebgpMultihop = true;
  n.multihopTtl = 255;
  Rig r(n, 4200000000u);
  auto before = r.session->Record();
  EXPECT_EQ(before.localAddress, "0.0.0.0");
  EXPECT_FALSE(before.remoteCap);
  EXPECT_TRUE(before.routerId.empty());
  EXPECT_FALSE(before.uptime);
  EXPECT_EQ(before.downtime, FakeClock::kWallStart);

  auto decoded = wire::DecodeOpen(r.Connect());
  ASSERT_TRUE(decoded);
  const wire::Open& ours = *decoded;
  EXPECT_EQ(ours.version, 4);
  EXPECT_EQ(ours.myAs, 23456);
  EXPECT_EQ(ours.holdTime, 90);
  EXPECT_EQ(ours.bgpId, 0xc000020a);
  std::vector<int> codes;
  for (const auto& c : ours.capabilities) codes.push_back(c.code);
  EXPECT_EQ(codes, (std::vector<int>{2, 73, 1, 65, 5}));  // extended next hop, as ever
  EXPECT_EQ(ToHex(ours.capabilities[3].value), ToHex(Hex("fa 56 ea 00")));
  EXPECT_EQ(ours.capabilities, r.session->Record().localCap);
  EXPECT_EQ(r.state(), SessionState::OpenSent);

  r.clock.Advance(2s);
  r.stream->Deliver(PeerOpen(65000, 90));
  EXPECT_EQ(r.state(), SessionState::OpenConfirm);
  EXPECT_EQ(r.SentTypes(), std::vector{MessageType::Keepalive});
  r.stream->Deliver(wire::EncodeKeepalive());
  auto sent = r.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(wire::IsEndOfRib(DecodeU(sent[0]).update));

  auto rec = r.session->Record();
  EXPECT_EQ(rec.sessionState, SessionState::Established);
  EXPECT_EQ(rec.routerId, "192.0.2.99");
  EXPECT_EQ(rec.localAddress, "192.0.2.10");
  EXPECT_EQ(rec.uptime, FakeClock::kWallStart + 5 + 2);
  ASSERT_TRUE(rec.remoteCap);
  EXPECT_EQ(rec.remoteCap->size(), 3u);
  EXPECT_EQ(rec.negotiatedHoldTime, 90u);
  EXPECT_EQ(rec.keepaliveInUse, 30u);
  EXPECT_EQ(rec.sent.open, 1u);
  EXPECT_EQ(rec.sent.keepalive, 1u);
  EXPECT_EQ(rec.sent.update, 1u);
  EXPECT_EQ(rec.received.open, 1u);
  EXPECT_EQ(rec.received.keepalive, 1u);
  EXPECT_EQ(rec.received.total, 2u);
  EXPECT_TRUE(rec.external);
  EXPECT_TRUE(rec.multihopEnabled);
  EXPECT_EQ(rec.multihopTtl, 255u);

  // The peer leaves: the record falls back, keeping uptime and the capabilities.
  r.clock.Advance(60s);
  r.stream->PeerCloses();
  auto down = r.session->Record();
  EXPECT_EQ(down.sessionState, SessionState::Idle);
  EXPECT_TRUE(down.routerId.empty());
  EXPECT_EQ(down.localAddress, "0.0.0.0");
  EXPECT_EQ(down.uptime, rec.uptime);
  EXPECT_EQ(down.downtime, FakeClock::kWallStart + 5 + 2 + 60);
  EXPECT_TRUE(down.remoteCap);
}

// Graceful Restart on: capability 64 last, with the restart time and one tuple per family the
// session offers, R, N and every F clear; the record shows ours and, after its OPEN, the peer's.
TEST(Fsm, GracefulRestartCapabilityAndRecord) {
  struct Case {
    const char* address;
    bool bothNextHops;
    std::uint16_t restartTime;
    const char* value;
  };
  for (const Case& c : {Case{"192.0.2.1", false, 60, "00 3c 00 01 01 00"},
                        Case{"192.0.2.1", true, 120, "00 78 00 01 01 00 00 02 01 00"},
                        Case{"2001:db8::1", false, 4095, "0f ff 00 02 01 00"},
                        Case{"2001:db8::1", true, 9999, "0f ff 00 02 01 00 00 01 01 00"}}) {
    SCOPED_TRACE(c.value);
    auto n = test::Neighbor(c.address);
    if (c.bothNextHops) {
      n.nextHopIPv4 = base::ParseIP("192.0.2.10");
      n.nextHopIPv6 = base::ParseIP("2001:db8::10");
    }
    n.gracefulRestart = GracefulRestartSettings{c.restartTime};
    Rig r(n);
    auto ours = wire::DecodeOpen(r.Connect());
    ASSERT_TRUE(ours);
    ASSERT_FALSE(ours->capabilities.empty());
    EXPECT_EQ(ours->capabilities.back().code, 64);
    EXPECT_EQ(ToHex(ours->capabilities.back().value), ToHex(Hex(c.value)));
    auto rec = r.session->Record();
    ASSERT_TRUE(rec.gracefulRestart);
    EXPECT_EQ(rec.gracefulRestart->restartTime, std::min<std::uint32_t>(c.restartTime, 4095));
    EXPECT_FALSE(rec.gracefulRestart->peerOffered);
  }

  // The peer's own capability: restart time 120 with N, its family with F.
  Rig r;
  wire::Open peer;
  peer.myAs = 65000;
  peer.holdTime = 90;
  peer.bgpId = 0xc0000263;
  peer.capabilities = {{1, {0, 1, 0, 1}}, {64, {0x40, 0x78, 0, 1, 1, 0x80}}};
  r.Connect();
  r.stream->Deliver(wire::EncodeOpen(peer));
  auto rec = r.session->Record();
  EXPECT_FALSE(rec.gracefulRestart);  // ours is off: nothing to show
  auto n = test::Neighbor("192.0.2.1");
  n.gracefulRestart = GracefulRestartSettings{};
  Rig on(n);
  on.Connect();
  on.stream->Deliver(wire::EncodeOpen(peer));
  on.stream->Deliver(wire::EncodeKeepalive());
  ASSERT_EQ(on.state(), SessionState::Established);
  auto gr = on.session->Record().gracefulRestart;
  ASSERT_TRUE(gr);
  EXPECT_TRUE(gr->peerOffered);
  EXPECT_EQ(gr->peerRestartTime, 120u);
  EXPECT_TRUE(gr->peerNotification);
  EXPECT_FALSE(gr->peerRestarting);
}

// The peer's OPEN with Graceful Restart (restart time 120, IPv4 unicast), or without it.
std::vector<std::uint8_t> PeerOpenWithGr(bool gr) {
  wire::Open peer;
  peer.myAs = 65000;
  peer.holdTime = 90;
  peer.bgpId = 0xc0000263;
  peer.capabilities = {{1, {0, 1, 0, 1}}};
  if (gr) peer.capabilities.push_back({64, {0x00, 0x78, 0, 1, 1, 0}});
  return wire::EncodeOpen(peer);
}

// The first session after a restart in place: the attempt goes out at once, the OPEN carries
// R and F for the family kept, End-of-RIB waits for the release; the session after it has
// neither bit. After an unclean stop the first attempt keeps its delay.
TEST(Fsm, SessionAfterARestart) {
  auto n = test::Neighbor("192.0.2.1");
  n.gracefulRestart = GracefulRestartSettings{120};
  n.restarted = RestartedSession{{kIPv4Unicast}};
  Rig r(n);
  r.local.endOfRibHeld = true;
  r.routes.Put(V4Route("10.77.0.1", 32));
  r.session->Handle(event::ManualStart{});
  EXPECT_EQ(r.clock.Left("connect_retry"), 0ms);
  r.clock.Advance(0ms);
  r.stream = r.transport.Connect();
  ASSERT_TRUE(r.stream);
  auto sent = r.Sent();
  ASSERT_EQ(sent.size(), 1u);
  auto ours = wire::DecodeOpen(sent[0].body);
  ASSERT_TRUE(ours);
  EXPECT_EQ(ToHex(ours->capabilities.back().value), ToHex(Hex("80 78 00 01 01 80")));
  auto gr = r.session->Record().gracefulRestart;
  ASSERT_TRUE(gr);
  EXPECT_TRUE(gr->restarting);
  EXPECT_EQ(gr->forwardingKept, std::vector<Family>{kIPv4Unicast});

  r.stream->Deliver(PeerOpenWithGr(true));
  r.stream->Deliver(wire::EncodeKeepalive());
  ASSERT_EQ(r.state(), SessionState::Established);
  sent = r.Sent();
  ASSERT_EQ(sent.size(), 2u);  // KEEPALIVE and the route; no End-of-RIB yet
  EXPECT_EQ(DecodeU(sent[1]).update.nlri.size(), 1u);
  r.local.endOfRibHeld = false;
  r.session->SendHeldEndOfRib();
  sent = r.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, MessageType::Update);
  EXPECT_EQ(ToHex(sent[0].body), "00 00 00 00 ");  // End-of-RIB of IPv4 unicast
  r.session->SendHeldEndOfRib();                   // sent once
  EXPECT_TRUE(r.Sent().empty());

  // The next session is an ordinary one.
  r.stream->PeerCloses();
  ASSERT_EQ(r.state(), SessionState::Idle);
  r.clock.Advance(*r.clock.Left("idle_hold"));
  r.clock.Advance(*r.clock.Left("connect_retry"));
  r.stream = r.transport.Connect();
  ASSERT_TRUE(r.stream);
  sent = r.Sent();
  ASSERT_EQ(sent.size(), 1u);
  ours = wire::DecodeOpen(sent[0].body);
  ASSERT_TRUE(ours);
  EXPECT_EQ(ToHex(ours->capabilities.back().value), ToHex(Hex("00 78 00 01 01 00")));
  EXPECT_FALSE(r.session->Record().gracefulRestart->restarting);

  // A peer without graceful restart: the first attempt goes out at once all the same.
  auto plain = test::Neighbor("192.0.2.1");
  plain.restarted = RestartedSession{};
  Rig p(plain);
  p.session->Handle(event::ManualStart{});
  EXPECT_EQ(p.clock.Left("connect_retry"), 0ms);
  EXPECT_FALSE(p.session->Record().gracefulRestart);

  // After an unclean stop: the first-connect delay of an ordinary start, then R and F.
  auto unclean = test::Neighbor("192.0.2.1");
  unclean.gracefulRestart = GracefulRestartSettings{120};
  unclean.restarted = RestartedSession{{kIPv4Unicast}, false};
  Rig u(unclean);
  u.session->Handle(event::ManualStart{});
  auto delay = u.clock.Left("connect_retry");
  ASSERT_TRUE(delay);
  EXPECT_GE(*delay, Timing{}.firstConnectMin);
  u.clock.Advance(*delay);
  u.stream = u.transport.Connect();
  ASSERT_TRUE(u.stream);
  sent = u.Sent();
  ASSERT_EQ(sent.size(), 1u);
  ours = wire::DecodeOpen(sent[0].body);
  ASSERT_TRUE(ours);
  EXPECT_EQ(ToHex(ours->capabilities.back().value), ToHex(Hex("80 78 00 01 01 80")));
}

// After a restart a helper may close our connections before its OPEN while it still clears
// the session before the restart: those attempts come again after 200 ms rather than the idle
// hold, five times; a connection closed after the peer's OPEN waits the idle hold as before.
TEST(Fsm, RefusedAfterARestartTriesAgainSoon) {
  auto n = test::Neighbor("192.0.2.1");
  n.gracefulRestart = GracefulRestartSettings{120};
  n.restarted = RestartedSession{{kIPv4Unicast}};
  Rig r(n);
  r.session->Handle(event::ManualStart{});
  for (int i = 0; i <= kRestartRefusals; ++i) {
    SCOPED_TRACE(i);
    r.clock.Advance(*r.clock.Left("connect_retry"));
    r.stream = r.transport.Connect();
    ASSERT_TRUE(r.stream);
    ASSERT_EQ(r.state(), SessionState::OpenSent);
    r.stream->PeerCloses("Connection reset by peer");
    ASSERT_EQ(r.state(), SessionState::Idle);
    EXPECT_EQ(r.clock.Left("idle_hold"),
              i < kRestartRefusals ? kRestartRefusedWait : Timing{}.idleAfterSession);
    r.clock.Advance(*r.clock.Left("idle_hold"));
  }

  Rig after(n);
  after.session->Handle(event::ManualStart{});
  after.clock.Advance(*after.clock.Left("connect_retry"));
  after.stream = after.transport.Connect();
  ASSERT_TRUE(after.stream);
  after.stream->Deliver(PeerOpenWithGr(true));
  ASSERT_EQ(after.state(), SessionState::OpenConfirm);
  after.stream->PeerCloses("Connection reset by peer");
  EXPECT_EQ(after.clock.Left("idle_hold"), Timing{}.idleAfterSession);

  auto plain = test::Neighbor("192.0.2.1");
  Rig o(plain);
  o.Connect();
  o.stream->PeerCloses("Connection reset by peer");
  EXPECT_EQ(o.clock.Left("idle_hold"), Timing{}.idleAfterSession) << "an ordinary start";
}

// Closing for a restart: without a NOTIFICATION when the peer takes part in graceful restart
// (its families come back), else with Cease/Administrative Reset; no attempt follows until the
// restart is called off.
TEST(Fsm, CloseForRestart) {
  for (bool peerGr : {true, false}) {
    SCOPED_TRACE(peerGr);
    auto n = test::Neighbor("192.0.2.1");
    n.gracefulRestart = GracefulRestartSettings{120};
    Rig r(n);
    r.Establish(PeerOpenWithGr(peerGr));
    auto kept = r.session->CloseForRestart();
    EXPECT_EQ(r.Ending(), peerGr ? "none" : "06 04 ");
    EXPECT_EQ(kept.has_value(), peerGr);
    if (kept) {
      EXPECT_EQ(*kept, std::vector<Family>{kIPv4Unicast});
    }
    r.clock.Advance(24h);
    EXPECT_EQ(r.transport.attempts.size(), 1u);
    r.session->ReopenAfterRestart();
    r.clock.Advance(*r.clock.Left("connect_retry"));
    EXPECT_EQ(r.transport.attempts.size(), 2u);
  }
}

// `families` limits what a session offers: one family of a dual-stack host per session.
TEST(Fsm, FamiliesLimitWhatTheSessionOffers) {
  struct Case {
    const char* address;
    std::vector<Family> families;
    std::vector<std::string> mp;  // the MP capabilities' values
    bool extendedNextHop;
  };
  const Case cases[] = {
      {"192.0.2.1", {}, {"00 01 00 01", "00 02 00 01"}, true},
      {"192.0.2.1", {kIPv4Unicast}, {"00 01 00 01"}, true},
      {"192.0.2.1", {kIPv6Unicast}, {"00 02 00 01"}, true},
      {"2001:db8::1", {kIPv6Unicast}, {"00 02 00 01"}, false},
      {"2001:db8::1", {kIPv4Unicast, kIPv6Unicast}, {"00 02 00 01", "00 01 00 01"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + std::to_string(c.families.size()));
    auto n = test::Neighbor(c.address);
    n.nextHopIPv4 = base::ParseIP("192.0.2.10");
    n.nextHopIPv6 = base::ParseIP("2001:db8::10");
    n.families = c.families;
    Rig r(n);
    auto ours = wire::DecodeOpen(r.Connect());
    ASSERT_TRUE(ours);
    std::vector<std::string> mp;
    bool enh = false;
    for (const auto& cap : ours->capabilities) {
      if (cap.code == 1) mp.push_back(ToHex(cap.value));
      if (cap.code == 5) enh = true;
    }
    std::vector<std::string> want;
    for (const auto& h : c.mp) want.push_back(ToHex(Hex(h)));
    EXPECT_EQ(mp, want);
    EXPECT_EQ(enh, c.extendedNextHop);
    EXPECT_EQ(r.session->Record().afiSafis.size(), c.mp.size());
  }
}

// Keepalives every third of the negotiated hold time (ours, 30 s, while the hold time is ours);
// an UPDATE sent counts as one; a silent peer runs into the hold timer.
TEST(Fsm, KeepaliveCadenceAndHoldTimerExpiry) {
  struct {
    std::uint16_t peerHold;
    std::chrono::seconds hold, keepalive;
  } cases[] = {{90, 90s, 30s}, {180, 90s, 30s}, {60, 60s, 20s}, {3, 3s, 1s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peerHold);
    Rig r;
    r.Establish(PeerOpen(65000, c.peerHold));
    EXPECT_EQ(r.session->Record().keepaliveInUse, std::uint32_t(c.keepalive.count()));
    EXPECT_EQ(r.clock.Left("keepalive"), c.keepalive);
    EXPECT_EQ(r.clock.Left("hold"), c.hold);
    r.clock.Advance(c.keepalive - 1ms);
    EXPECT_TRUE(r.Sent().empty());
    r.clock.Advance(1ms);
    EXPECT_EQ(r.SentTypes(), std::vector{MessageType::Keepalive});
    // An UPDATE restarts the keepalive timer.
    r.clock.Advance(c.keepalive / 2);
    r.routes.Put(V4Route("198.51.100.0", 24));
    r.session->Announce(V4Route("198.51.100.0", 24));
    EXPECT_EQ(r.SentTypes(), std::vector{MessageType::Update});
    EXPECT_EQ(r.clock.Left("keepalive"), c.keepalive);
    // The peer's KEEPALIVE restarts the hold timer.
    r.stream->Deliver(wire::EncodeKeepalive());
    EXPECT_EQ(r.clock.Left("hold"), c.hold);
    r.clock.Advance(c.hold - 1ms);
    EXPECT_EQ(r.state(), SessionState::Established);
    EXPECT_EQ(r.SentTypes(), std::vector<MessageType>(std::size_t(c.hold / c.keepalive - 1),
                                                      MessageType::Keepalive));
    r.clock.Advance(1ms);
    EXPECT_EQ(r.Ending(), ToHex(Hex("04 00")));
    EXPECT_EQ(r.session->Record().sent.notification, 1u);
    EXPECT_EQ(r.clock.Left("idle_hold"), 5s);
  }
}

TEST(Fsm, NegotiatedHoldZeroSendsNoKeepalivesAndNeverExpires) {
  Rig r;
  r.Establish(PeerOpen(65000, 0));
  EXPECT_FALSE(r.clock.Left("hold"));
  EXPECT_FALSE(r.clock.Left("keepalive"));
  r.clock.Advance(24h);
  EXPECT_TRUE(r.Sent().empty());
  auto rec = r.session->Record();
  EXPECT_EQ(rec.sessionState, SessionState::Established);
  EXPECT_EQ(rec.negotiatedHoldTime, 0u);
  EXPECT_EQ(rec.keepaliveInUse, 0u);
}

TEST(Fsm, OpenWaitEndsWithHoldTimerExpiredAfterFourMinutes) {
  Rig r;
  r.Connect();
  r.clock.Advance(240s - 1ms);
  EXPECT_EQ(r.state(), SessionState::OpenSent);
  EXPECT_TRUE(r.Sent().empty());
  r.clock.Advance(1ms);
  EXPECT_EQ(r.Ending(), ToHex(Hex("04 00")));
}

// Expiries already on their way when the session re-arms or stops the timer do nothing.
TEST(Fsm, StaleTimerExpiriesAreIgnored) {
  {
    // The hold timer runs out in the same turn as the peer's KEEPALIVE, which comes first.
    Rig r;
    r.Establish(PeerOpen(65000, 3));
    r.clock.AdvanceQueued(3s);
    r.stream->Deliver(wire::EncodeKeepalive());
    r.clock.RunQueued();
    EXPECT_EQ(r.state(), SessionState::Established);
    for (auto t : r.SentTypes()) EXPECT_NE(t, MessageType::Notification);
    EXPECT_EQ(r.clock.Left("hold"), 3s);
  }
  {
    // The connect timeout runs out as the connect completes.
    Rig r;
    r.session->Handle(event::ManualStart{});
    r.clock.Advance(5s);
    r.clock.AdvanceQueued(4s);
    r.stream = r.transport.Connect();
    ASSERT_TRUE(r.stream);
    r.clock.RunQueued();
    EXPECT_EQ(r.state(), SessionState::OpenSent);
    EXPECT_FALSE(r.stream->closed());
  }
  {
    // The keepalive timer runs out as an UPDATE goes out, which stands for a KEEPALIVE.
    Rig r;
    r.Establish();
    r.clock.AdvanceQueued(30s);
    r.session->Announce(V4Route("198.51.100.0", 24));
    r.clock.RunQueued();
    EXPECT_EQ(r.SentTypes(), std::vector{MessageType::Update});
    EXPECT_EQ(r.clock.Left("keepalive"), 30s);
  }
}

TEST(Fsm, OpenRefusals) {
  struct {
    const char* name;
    std::vector<std::uint8_t> open;
    const char* notification;
  } cases[] = {
      {"bad peer AS", PeerOpen(65002, 90), "02 02 00 00 fd ea"},
      {"hold time 2", PeerOpen(65000, 2), "02 06"},
      {"no 4-octet AS capability, wrong AS", PeerOpen(65003, 90, kIPv4Unicast, false),
       "02 02 fd eb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.Connect();
    r.stream->Deliver(c.open);
    EXPECT_EQ(r.Ending(), ToHex(Hex(c.notification)));
    EXPECT_EQ(r.clock.Left("idle_hold"), 5s);
    EXPECT_TRUE(r.session->Record().remoteCap);
  }
}

// Messages that do not belong in the state: FSM error, with the state's subcode.
TEST(Fsm, UnexpectedMessagesAreFsmErrors) {
  {
    Rig r;
    r.Connect();
    r.stream->Deliver(wire::EncodeKeepalive());
    EXPECT_EQ(r.Ending(), ToHex(Hex("05 01")));
  }
  {
    Rig r;
    r.Connect();
    r.stream->Deliver(PeerOpen(65000, 90));
    r.Sent();
    r.stream->Deliver(wire::EncodeRouteRefresh({1, 0, 1}));
    EXPECT_EQ(r.Ending(), ToHex(Hex("05 02")));
  }
  {
    Rig r;
    r.Establish();
    r.stream->Deliver(PeerOpen(65000, 90));
    EXPECT_EQ(r.Ending(), ToHex(Hex("05 03")));
  }
}

TEST(Fsm, MalformedMessagesGetNotifications) {
  {
    // Withdrawn routes length past the end of the message: 3/1.
    Rig r;
    r.Establish();
    r.stream->Deliver(Framed(MessageType::Update, Hex("00 10 18 c6")));
    EXPECT_EQ(r.Ending(), ToHex(Hex("03 01")));
  }
  {
    // A bad marker: 1/1.
    Rig r;
    r.Connect();
    r.stream->Deliver(Hex("ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff 00 00 13 04"));
    EXPECT_EQ(r.Ending(), ToHex(Hex("01 01")));
  }
}

TEST(Fsm, NotificationFromThePeerEndsTheSession) {
  Rig r;
  r.Establish();
  r.stream->Deliver(wire::EncodeNotification(wire::MakeNotification(wire::ErrorCode::Cease, 2)));
  EXPECT_EQ(r.Ending(), "none");
  EXPECT_EQ(r.session->Record().received.notification, 1u);
  EXPECT_EQ(r.clock.Left("idle_hold"), 5s);
}

// ---- routes ----

TEST(Fsm, RoutesAdvertisedWithdrawnAndRefreshed) {
  Rig r;
  // Two routes before the session is up, one attribute set: one UPDATE with both. A route of
  // the other family is held but never sent on this session.
  r.routes.Put(V4Route("198.51.100.0", 24, {4259840100u, 4259840200u}));
  r.routes.Put(V4Route("203.0.113.0", 24, {4259840100u, 4259840200u}));
  r.routes.Put(Route{
      *wire::MakePrefix(base::ParseIP("2001:db8:1::"), 48), 0, base::ParseIP("2001:db8::10"), {}});
  // The record counts what the peer holds from us: nothing before Established, then every
  // route of the family the session carries.
  auto advertised = [&] {
    auto rec = r.session->Record();
    return rec.afiSafis.empty() ? ~0ull : rec.afiSafis[0].advertised;
  };
  EXPECT_EQ(advertised(), 0u);
  auto sent = r.Establish();
  EXPECT_EQ(advertised(), 2u);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(ToHex(sent[0].body),
            ToHex(Hex("00 00 00 1f 40 01 01 00 40 02 06 02 01 00 00 fd e9 40 03 04 c0 00 02 0a"
                      " c0 08 08 fd e8 00 64 fd e8 00 c8 18 c6 33 64 18 cb 00 71")));
  EXPECT_TRUE(wire::IsEndOfRib(DecodeU(sent[1]).update));

  // No communities: no COMMUNITIES attribute at all.
  auto added = V4Route("192.0.2.128", 25);
  r.routes.Put(added);
  r.session->Announce(added);
  sent = r.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ToHex(sent[0].body), ToHex(Hex("00 00 00 14 40 01 01 00 40 02 06 02 01 00 00 fd e9"
                                           " 40 03 04 c0 00 02 0a 19 c0 00 02 80")));

  EXPECT_EQ(advertised(), 3u);
  auto gone = V4Route("203.0.113.0", 24);
  r.routes.Erase(gone.prefix);
  r.session->Withdraw(gone.prefix);
  sent = r.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ToHex(sent[0].body), ToHex(Hex("00 04 18 cb 00 71 00 00")));
  EXPECT_EQ(advertised(), 2u);

  // ROUTE-REFRESH: everything held is sent again, then End-of-RIB. Another family's request,
  // or another subtype, is ignored.
  r.stream->Deliver(wire::EncodeRouteRefresh({2, 0, 1}));
  r.stream->Deliver(wire::EncodeRouteRefresh({1, 1, 1}));
  EXPECT_TRUE(r.Sent().empty());
  r.stream->Deliver(wire::EncodeRouteRefresh({1, 0, 1}));
  std::vector<wire::Prefix> again;
  sent = r.Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(wire::IsEndOfRib(DecodeU(sent.back()).update));
  for (const auto& m : sent) {
    auto d = DecodeU(m);
    again.insert(again.end(), d.update.nlri.begin(), d.update.nlri.end());
  }
  EXPECT_EQ(again.size(), 2u);
  EXPECT_EQ(r.session->Record().received.refresh, 3u);
  EXPECT_EQ(r.state(), SessionState::Established);
}

// A session with a next hop of its own announces every route of its family with it.
TEST(Fsm, SessionsOwnNextHop) {
  auto n = test::Neighbor("192.0.2.1");
  n.nextHopIPv4 = base::ParseIP("192.0.2.77");
  Rig r(n);
  r.routes.Put(V4Route("198.51.100.0", 24));
  auto sent = r.Establish();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(DecodeU(sent[0]).update.attrs.nextHop, base::ParseIP("192.0.2.77"));
  auto added = V4Route("203.0.113.0", 24);
  r.routes.Put(added);
  r.session->Announce(added);
  sent = r.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(DecodeU(sent[0]).update.attrs.nextHop, base::ParseIP("192.0.2.77"));
}

TEST(Fsm, RoutesWaitForEstablished) {
  Rig r;
  r.Connect();
  r.session->Announce(V4Route("198.51.100.0", 24));
  r.session->Withdraw(V4Route("198.51.100.0", 24).prefix);
  EXPECT_TRUE(r.Sent().empty());
}

TEST(Fsm, InternalAndTwoOctetPeers) {
  {
    Rig r(test::Neighbor("192.0.2.1", 65001), 65001);
    r.routes.Put(V4Route("198.51.100.0", 24, {1}));
    // A drained route carries its own LOCAL_PREF (0, RFC 8326) on iBGP, in an UPDATE of its own.
    auto drained = V4Route("203.0.113.0", 24, {1, 0xFFFF0000u});
    drained.localPref = 0;
    r.routes.Put(drained);
    auto sent = r.Establish(PeerOpen(65001, 90));
    ASSERT_FALSE(sent.empty());
    auto d = DecodeU(sent[0], true, true);
    ASSERT_TRUE(d.update.attrs.asPath);
    EXPECT_TRUE(d.update.attrs.asPath->empty());
    EXPECT_FALSE(r.session->Record().external);
    std::map<std::string, std::optional<std::uint32_t>> localPref;
    for (const auto& m : sent) {
      auto u = DecodeU(m, true, true);
      for (const auto& p : u.update.nlri) localPref[p.String()] = u.update.attrs.localPref;
    }
    EXPECT_EQ(localPref["198.51.100.0/24"], 100u);
    EXPECT_EQ(localPref["203.0.113.0/24"], 0u);
  }
  {
    // A peer without capability 65 gets a 2-octet AS_PATH with AS_TRANS and an AS4_PATH.
    Rig r(test::Neighbor("192.0.2.1"), 4200000000u);
    r.routes.Put(V4Route("198.51.100.0", 24, {1}));
    auto sent = r.Establish(PeerOpen(65000, 90, kIPv4Unicast, false));
    ASSERT_FALSE(sent.empty());
    auto d = DecodeU(sent[0], false, false);
    ASSERT_TRUE(d.update.attrs.asPath);
    EXPECT_EQ(d.update.attrs.asPath->at(0).asns, std::vector<std::uint32_t>{23456});
    ASSERT_TRUE(d.update.attrs.as4Path);
    EXPECT_EQ(d.update.attrs.as4Path->at(0).asns, std::vector<std::uint32_t>{4200000000u});
  }
}

TEST(Fsm, Ipv6SessionCarriesMpReach) {
  Rig r(test::Neighbor("2001:db8::1"));
  auto v6 = Route{
      *wire::MakePrefix(base::ParseIP("2001:db8:1::"), 48), 0, base::ParseIP("2001:db8::10"), {7}};
  r.routes.Put(v6);
  r.routes.Put(V4Route("198.51.100.0", 24));  // never sent here
  auto decoded = wire::DecodeOpen(r.Connect());
  ASSERT_TRUE(decoded);
  std::vector<int> codes;
  for (const auto& c : decoded->capabilities) codes.push_back(c.code);
  EXPECT_EQ(codes, (std::vector<int>{2, 73, 1, 65}));
  r.stream->Deliver(PeerOpen(65000, 90, kIPv6Unicast));
  r.stream->Deliver(wire::EncodeKeepalive());
  auto sent = r.Sent();
  ASSERT_EQ(sent.size(), 3u);  // KEEPALIVE, the route, End-of-RIB
  EXPECT_EQ(ToHex(sent[1].body),
            ToHex(Hex("00 00 00 33 80 0e 1c 00 02 01 10 20 01 0d b8 00 00 00 00 00 00 00 00 00 00"
                      " 00 10 00 30 20 01 0d b8 00 01 40 01 01 00 40 02 06 02 01 00 00 fd e9"
                      " c0 08 04 00 00 00 07")));
  EXPECT_EQ(ToHex(sent[2].body), ToHex(Hex("00 00 00 06 80 0f 03 00 02 01")));
  r.routes.Erase(v6.prefix);
  r.session->Withdraw(v6.prefix);
  sent = r.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ToHex(sent[0].body), ToHex(Hex("00 00 00 0d 80 0f 0a 00 02 01 30 20 01 0d b8 00 01")));
  EXPECT_EQ(r.session->Record().afiSafis.at(0).family, kIPv6Unicast);
}

// The peer's OPEN offering several families, and extended next hop <1,1,2> when asked.
std::vector<std::uint8_t> PeerOpenOf(std::vector<Family> families, bool extended) {
  wire::Open o;
  o.myAs = 65000;
  o.holdTime = 90;
  o.bgpId = 0xc0000263;
  for (const auto& f : families) o.capabilities.push_back({1, {0, std::uint8_t(f.afi), 0, f.safi}});
  o.capabilities.push_back({65, {0, 0, 0xfd, 0xe8}});
  if (extended) o.capabilities.push_back({5, {0, 1, 0, 1, 0, 2}});
  return wire::EncodeOpen(o);
}

std::vector<int> CapabilityCodes(const std::vector<std::uint8_t>& open) {
  std::vector<int> codes;
  auto decoded = wire::DecodeOpen(open);
  EXPECT_TRUE(decoded);
  if (decoded)
    for (const auto& c : decoded->capabilities) codes.push_back(c.code);
  return codes;
}

Route V6Route(const char* prefix, int len) {
  return Route{*wire::MakePrefix(base::ParseIP(prefix), len), 0, base::ParseIP("2001:db8::10"), {}};
}

NeighborConfig DualStack(const char* address) {
  auto n = test::Neighbor(address);
  n.nextHopIPv4 = base::ParseIP("192.0.2.10");
  n.nextHopIPv6 = base::ParseIP("2001:db8::10");
  return n;
}

// An IPv4 session with a next hop of each family offers both: IPv6 routes go in MP_REACH with
// the IPv6 next hop, each family ends with its own End-of-RIB, a route refresh resends one
// family, withdrawals take each family's form, and the record counts each family apart.
TEST(Fsm, Ipv4SessionCarriesBothFamilies) {
  Rig r(DualStack("192.0.2.1"));
  r.routes.Put(V4Route("198.51.100.0", 24));
  r.routes.Put(V6Route("2001:db8:1::", 48));
  EXPECT_EQ(CapabilityCodes(r.Connect()), (std::vector<int>{2, 73, 1, 1, 65, 5}));
  // The peer takes extended next hop too; IPv4 routes still go with the IPv4 next hop.
  r.stream->Deliver(PeerOpenOf({kIPv4Unicast, kIPv6Unicast}, true));
  r.stream->Deliver(wire::EncodeKeepalive());
  auto sent = r.Sent();
  ASSERT_EQ(sent.size(), 5u);  // KEEPALIVE, IPv4 route, End-of-RIB, IPv6 route, End-of-RIB
  auto v4 = DecodeU(sent[1]).update;
  EXPECT_EQ(v4.attrs.nextHop, base::ParseIP("192.0.2.10"));
  EXPECT_FALSE(v4.attrs.mpReach);
  EXPECT_TRUE(wire::IsEndOfRib(DecodeU(sent[2]).update));
  auto v6 = DecodeU(sent[3]).update;
  ASSERT_TRUE(v6.attrs.mpReach);
  EXPECT_EQ(v6.attrs.mpReach->family, kIPv6Unicast);
  EXPECT_EQ(ToHex(v6.attrs.mpReach->nextHop),
            ToHex(Hex("20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 10")));
  EXPECT_EQ(ToHex(sent[4].body), ToHex(Hex("00 00 00 06 80 0f 03 00 02 01")));

  // A refresh of IPv6 alone.
  r.stream->Deliver(Framed(MessageType::RouteRefresh, Hex("00 02 00 01")));
  sent = r.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(DecodeU(sent[0]).update.attrs.mpReach->family, kIPv6Unicast);
  EXPECT_EQ(ToHex(sent[1].body), ToHex(Hex("00 00 00 06 80 0f 03 00 02 01")));

  r.session->Withdraw(V6Route("2001:db8:1::", 48).prefix);
  r.session->Withdraw(V4Route("198.51.100.0", 24).prefix);
  sent = r.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(DecodeU(sent[0]).update.attrs.mpUnreach);
  EXPECT_EQ(DecodeU(sent[1]).update.withdrawn.size(), 1u);

  // The peer's routes of each family, counted apart.
  wire::Update in;
  in.attrs.origin = 0;
  in.attrs.asPath = std::vector<wire::AsPathSegment>{{wire::AsPathSegmentType::Sequence, {65000}}};
  in.attrs.nextHop = base::ParseIP("192.0.2.1");
  in.nlri = {*wire::MakePrefix(base::ParseIP("10.9.0.0"), 16)};
  auto nh = base::ParseIP("2001:db8::1").To16();
  in.attrs.mpReach = wire::MpReach{kIPv6Unicast,
                                   {nh.begin(), nh.end()},
                                   {*wire::MakePrefix(base::ParseIP("2001:db8:9::"), 48),
                                    *wire::MakePrefix(base::ParseIP("2001:db8:a::"), 48)}};
  r.stream->Deliver(wire::EncodeUpdate(in, {.localAs = 65001}));
  auto rec = r.session->Record();
  ASSERT_EQ(rec.afiSafis.size(), 2u);
  EXPECT_EQ(rec.afiSafis[0].family, kIPv4Unicast);
  EXPECT_EQ(rec.afiSafis[0].received, 1u);
  EXPECT_EQ(rec.afiSafis[1].family, kIPv6Unicast);
  EXPECT_EQ(rec.afiSafis[1].received, 2u);
}

// IPv4 routes over an IPv6 session: in MP_REACH with the IPv6 next hop when the peer offered
// extended next hop, else as plain NLRI with the IPv4 next hop; a peer without IPv4 unicast
// gets none. Without an IPv4 next hop the session offers IPv6 alone, as before.
TEST(Fsm, Ipv4RoutesOverAnIpv6Session) {
  struct {
    const char* name;
    std::vector<Family> peer;
    bool extended;
    std::size_t updates;  // with End-of-RIBs
    bool mp;
  } cases[] = {
      {"extended next hop", {kIPv6Unicast, kIPv4Unicast}, true, 4, true},
      {"plain IPv4", {kIPv6Unicast, kIPv4Unicast}, false, 4, false},
      {"no IPv4 unicast", {kIPv6Unicast}, true, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(DualStack("2001:db8::1"));
    r.routes.Put(V4Route("198.51.100.0", 24));
    r.routes.Put(V6Route("2001:db8:1::", 48));
    EXPECT_EQ(CapabilityCodes(r.Connect()), (std::vector<int>{2, 73, 1, 1, 65, 5}));
    r.stream->Deliver(PeerOpenOf(c.peer, c.extended));
    r.stream->Deliver(wire::EncodeKeepalive());
    auto sent = r.Sent();
    ASSERT_EQ(sent.size(), 1 + c.updates);
    if (c.updates == 2) continue;
    auto v4 = DecodeU(sent[3]).update;
    EXPECT_EQ(v4.attrs.mpReach.has_value(), c.mp);
    if (c.mp) {
      EXPECT_EQ(v4.attrs.mpReach->family, kIPv4Unicast);
      EXPECT_EQ(ToHex(v4.attrs.mpReach->nextHop),
                ToHex(Hex("20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 10")));
      EXPECT_FALSE(v4.attrs.nextHop);
    } else {
      EXPECT_EQ(v4.attrs.nextHop, base::ParseIP("192.0.2.10"));
      EXPECT_EQ(v4.nlri.size(), 1u);
    }
    EXPECT_EQ(ToHex(sent[4].body), ToHex(Hex("00 00 00 00")));  // IPv4 End-of-RIB
  }
  auto single = test::Neighbor("2001:db8::1");
  single.nextHopIPv6 = base::ParseIP("2001:db8::10");
  Rig r(single);
  EXPECT_EQ(CapabilityCodes(r.Connect()), (std::vector<int>{2, 73, 1, 65}));
}

// ---- accepted connections and collisions ----

// The peer's OPEN with another BGP identifier (ours is 192.0.2.10).
std::vector<std::uint8_t> PeerOpenWithId(std::uint32_t id) {
  auto framed = PeerOpen(65000, 90);
  auto o = wire::DecodeOpen(test::Split(framed)->body);
  o->bgpId = id;
  return wire::EncodeOpen(*o);
}
constexpr std::uint32_t kHigherId = 0xc0000263;  // 192.0.2.99
constexpr std::uint32_t kLowerId = 0xc0000201;   // 192.0.2.1

std::vector<MessageType> Types(const std::vector<Message>& ms) {
  std::vector<MessageType> out;
  for (const auto& m : ms) out.push_back(m.type);
  return out;
}

// Without a session, the peer's connection is taken (event 17): in Active before our attempt,
// and in Connect instead of our attempt, which is abandoned.
TEST(Fsm, AcceptedConnectionOpensTheSession) {
  for (bool dialing : {false, true}) {
    SCOPED_TRACE(dialing);
    Rig r;
    r.session->Handle(event::ManualStart{});
    if (dialing) r.clock.Advance(*r.clock.Left("connect_retry"));
    auto attempt = r.transport.Pending();
    EXPECT_EQ(bool(attempt), dialing);
    auto in = std::make_shared<FakeStream>();
    r.session->Handle(event::TcpConnectionConfirmed{in});
    if (attempt) {
      EXPECT_TRUE(attempt->abandoned);
    }
    EXPECT_EQ(r.state(), SessionState::OpenSent);
    EXPECT_FALSE(r.clock.Left("connect_retry"));
    EXPECT_EQ(Types(in->Take()), std::vector{MessageType::Open});
    in->Deliver(PeerOpen(65000, 90));
    in->Deliver(wire::EncodeKeepalive());
    EXPECT_EQ(r.state(), SessionState::Established);
    EXPECT_EQ(Types(in->Take()), (std::vector{MessageType::Keepalive, MessageType::Update}));
  }
}

// A connection of the peer while ours is opening: both carry our OPEN, and the peer's OPEN on
// it settles which stays. A higher identifier at the peer keeps its connection (ours gets
// Cease 6/7 and closes), a lower one keeps ours; alike in OpenSent and OpenConfirm.
TEST(Fsm, CollisionsResolvedByIdentifier) {
  struct {
    const char* name;
    bool openConfirm;  // the peer's OPEN arrived on our connection first
    std::uint32_t peerId;
    bool peerWins;
  } cases[] = {
      {"OpenSent, peer higher", false, kHigherId, true},
      {"OpenSent, peer lower", false, kLowerId, false},
      {"OpenConfirm, peer higher", true, kHigherId, true},
      {"OpenConfirm, peer lower", true, kLowerId, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.Connect();
    if (c.openConfirm) {
      r.stream->Deliver(PeerOpenWithId(c.peerId));
      EXPECT_EQ(r.state(), SessionState::OpenConfirm);
      EXPECT_EQ(r.SentTypes(), std::vector{MessageType::Keepalive});
    }
    auto in = std::make_shared<FakeStream>();
    r.session->Handle(event::TcpConnectionConfirmed{in});
    EXPECT_EQ(Types(in->Take()), std::vector{MessageType::Open});
    EXPECT_FALSE(r.stream->closed());
    in->Deliver(PeerOpenWithId(c.peerId));
    std::shared_ptr<FakeStream> winner = c.peerWins ? in : r.stream;
    std::shared_ptr<FakeStream> loser = c.peerWins ? r.stream : in;
    auto lost = loser->Take();
    ASSERT_FALSE(lost.empty());
    EXPECT_EQ(lost.back().type, MessageType::Notification);
    EXPECT_EQ(ToHex(lost.back().body), ToHex(Hex("06 07")));
    EXPECT_TRUE(loser->closed());
    EXPECT_FALSE(winner->closed());
    // Ours still waits for the peer's OPEN when it stays from OpenSent.
    EXPECT_EQ(r.state(),
              c.openConfirm || c.peerWins ? SessionState::OpenConfirm : SessionState::OpenSent);
    if (c.peerWins) {
      EXPECT_EQ(Types(winner->Take()), std::vector{MessageType::Keepalive});
    }
    // The survivor completes the session.
    if (!c.openConfirm && !c.peerWins) winner->Deliver(PeerOpenWithId(c.peerId));
    winner->Deliver(wire::EncodeKeepalive());
    EXPECT_EQ(r.state(), SessionState::Established);
  }
}

// The remaining paths: ours still in OpenSent when it loses, then established on the peer's;
// the peer ending our connection first (it settled the collision before us) hands the
// session to its connection; an established session refuses a new connection with 6/7.
TEST(Fsm, CollisionOutcomes) {
  {
    Rig r;
    r.Connect();
    auto in = std::make_shared<FakeStream>();
    r.session->Handle(event::TcpConnectionConfirmed{in});
    in->Take();
    in->Deliver(PeerOpenWithId(kHigherId));
    EXPECT_TRUE(r.stream->closed());
    in->Deliver(wire::EncodeKeepalive());
    EXPECT_EQ(r.state(), SessionState::Established);
    EXPECT_EQ(r.session->Record().routerId, "192.0.2.99");
  }
  {
    Rig r;
    r.Connect();
    auto in = std::make_shared<FakeStream>();
    r.session->Handle(event::TcpConnectionConfirmed{in});
    in->Take();
    r.stream->PeerCloses();
    EXPECT_EQ(r.state(), SessionState::OpenSent);
    EXPECT_EQ(r.clock.Left("hold"), 240s);
    in->Deliver(PeerOpen(65000, 90));
    in->Deliver(wire::EncodeKeepalive());
    EXPECT_EQ(r.state(), SessionState::Established);
    EXPECT_EQ(Types(in->Take()), (std::vector{MessageType::Keepalive, MessageType::Update}));
  }
  {
    Rig r;
    r.Establish();
    auto in = std::make_shared<FakeStream>();
    r.session->Handle(event::TcpConnectionConfirmed{in});
    auto sent = in->Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(ToHex(sent[0].body), ToHex(Hex("06 07")));
    EXPECT_TRUE(in->closed());
    EXPECT_EQ(r.state(), SessionState::Established);
    EXPECT_FALSE(r.stream->closed());
  }
  {
    // The peer settled it first and closed its connection with 6/7: no answer, ours goes on.
    Rig r;
    r.Connect();
    auto in = std::make_shared<FakeStream>();
    r.session->Handle(event::TcpConnectionConfirmed{in});
    in->Take();
    in->Deliver(Framed(MessageType::Notification, Hex("06 07")));
    EXPECT_TRUE(in->Take().empty());
    EXPECT_TRUE(in->closed());
    EXPECT_FALSE(r.stream->closed());
    EXPECT_EQ(r.state(), SessionState::OpenSent);
  }
  {
    // Our connection established while the peer's waited: the peer's ends with 6/7.
    Rig r;
    r.Connect();
    auto in = std::make_shared<FakeStream>();
    r.session->Handle(event::TcpConnectionConfirmed{in});
    in->Take();
    r.stream->Deliver(PeerOpen(65000, 90));
    r.stream->Deliver(wire::EncodeKeepalive());
    EXPECT_EQ(r.state(), SessionState::Established);
    auto sent = in->Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(ToHex(sent[0].body), ToHex(Hex("06 07")));
    EXPECT_TRUE(in->closed());
  }
}

// Every RFC 7606 action taken on a received UPDATE is counted in the peer record.
TEST(Fsm, UpdateActionsAreCounted) {
  Rig r;
  r.Establish();
  const std::string mandatory = "40 01 01 00 40 02 06 02 01 00 00 fd e8 40 03 04 7f 00 00 01 ";
  auto update = [&](const std::string& extra) {
    auto attrs = Hex(mandatory + extra);
    std::vector<std::uint8_t> body = {0, 0, 0, std::uint8_t(attrs.size())};
    body.insert(body.end(), attrs.begin(), attrs.end());
    for (auto b : Hex("18 0a 00 01")) body.push_back(b);
    return Framed(MessageType::Update, body);
  };
  // LOCAL_PREF from an eBGP peer and a second ORIGIN: two attributes discarded, route taken.
  r.stream->Deliver(update("40 05 04 00 00 00 64 40 01 01 02"));
  auto rec = r.session->Record();
  EXPECT_EQ(rec.received.attribute_discard, 2u);
  EXPECT_EQ(rec.received.treat_as_withdraw, 0u);
  EXPECT_EQ(rec.received.discarded, 0u);
  EXPECT_EQ(rec.afiSafis.at(0).accepted, 1u);
  // COMMUNITIES of length 0 beside another discard: the withdraw supersedes the discard.
  r.stream->Deliver(update("c0 08 00 40 01 01 02"));
  rec = r.session->Record();
  EXPECT_EQ(rec.received.attribute_discard, 2u);
  EXPECT_EQ(rec.received.treat_as_withdraw, 1u);
  EXPECT_EQ(rec.received.discarded, 1u);
  EXPECT_EQ(rec.received.session_reset, 0u);
  EXPECT_EQ(rec.afiSafis.at(0).accepted, 0u);
  // LARGE_COMMUNITY of 13 octets: another treat-as-withdraw.
  r.stream->Deliver(update("c0 20 0d 00 00 fd e8 00 00 00 01 00 00 00 02 03"));
  rec = r.session->Record();
  EXPECT_EQ(rec.received.treat_as_withdraw, 2u);
  EXPECT_EQ(rec.received.discarded, 2u);
  EXPECT_EQ(rec.received.session_reset, 0u);
  // An unrecognized well-known attribute: 3/2 and the session ends.
  r.stream->Deliver(update("40 63 01 00"));
  EXPECT_EQ(r.Ending(), ToHex(Hex("03 02 40 63 01 00")));
  rec = r.session->Record();
  EXPECT_EQ(rec.received.session_reset, 1u);
  EXPECT_EQ(rec.received.discarded, 3u);
  EXPECT_EQ(rec.received.update, 4u);
  EXPECT_EQ(rec.sent.session_reset, 0u);
}

TEST(Fsm, PeerRoutesAreCounted) {
  Rig r;
  r.Establish();
  // Two prefixes, then one withdrawn, then a treat-as-withdraw for the other.
  r.stream->Deliver(
      Framed(MessageType::Update,
             Hex("00 00 00 14 40 01 01 00 40 02 06 02 01 00 00 fd e8 40 03 04 7f 00 00 01"
                 " 18 0a 00 01 18 0a 00 02")));
  r.stream->Deliver(Framed(MessageType::Update, Hex("00 04 18 0a 00 01 00 00")));
  auto rec = r.session->Record();
  EXPECT_EQ(rec.afiSafis.at(0).received, 1u);
  EXPECT_EQ(rec.afiSafis.at(0).accepted, 1u);
  EXPECT_EQ(rec.received.update, 2u);
  EXPECT_EQ(rec.received.withdraw_update, 1u);
  EXPECT_EQ(rec.received.withdraw_prefix, 1u);
  r.stream->Deliver(
      Framed(MessageType::Update,
             Hex("00 00 00 17 40 01 01 00 40 02 06 02 01 00 00 fd e8 40 03 04 7f 00 00 01"
                 " c0 08 00 18 0a 00 02")));
  rec = r.session->Record();
  EXPECT_EQ(rec.afiSafis.at(0).received, 0u);
  EXPECT_EQ(rec.sessionState, SessionState::Established);  // no reset for a withdraw
  // The session's end forgets them.
  r.stream->Deliver(
      Framed(MessageType::Update,
             Hex("00 00 00 14 40 01 01 00 40 02 06 02 01 00 00 fd e8 40 03 04 7f 00 00 01"
                 " 18 0a 00 03")));
  EXPECT_EQ(r.session->Record().afiSafis.at(0).received, 1u);
  r.stream->PeerCloses();
  EXPECT_EQ(r.session->Record().afiSafis.at(0).received, 0u);
}

// Routes from the peer for the prefix-limit test: 10.0.N.0/24 or 2001:db8:N::/48, with the
// mandatory attributes from AS 65000.
std::vector<std::uint8_t> PeerUpdate(Family f, std::vector<int> announce,
                                     std::vector<int> withdraw) {
  auto nlri = [&](int n) {
    return f == kIPv4Unicast ? fmt::format("18 0a 00 {:02x} ", n)
                             : fmt::format("30 20 01 0d b8 00 {:02x} ", n);
  };
  std::string reach, gone;
  for (int n : announce) reach += nlri(n);
  for (int n : withdraw) gone += nlri(n);
  auto attr = [](const std::string& head, const std::string& value) {
    return head + fmt::format(" {:02x} ", Hex(value).size()) + value;
  };
  std::string attrs = "40 01 01 00 40 02 06 02 01 00 00 fd e8 ";
  std::string withdrawn, v4nlri;
  if (f == kIPv4Unicast) {
    attrs += "40 03 04 c0 00 02 01 ";
    withdrawn = gone;
    v4nlri = reach;
  } else {
    if (!gone.empty()) attrs += attr("80 0f", "00 02 01 " + gone);
    attrs +=
        attr("80 0e", "00 02 01 10 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 00 " + reach);
  }
  auto w = Hex(withdrawn), a = Hex(attrs), n = Hex(v4nlri);
  std::vector<std::uint8_t> body = {std::uint8_t(w.size() >> 8), std::uint8_t(w.size())};
  body.insert(body.end(), w.begin(), w.end());
  body.push_back(std::uint8_t(a.size() >> 8));
  body.push_back(std::uint8_t(a.size()));
  body.insert(body.end(), a.begin(), a.end());
  body.insert(body.end(), n.begin(), n.end());
  return Framed(MessageType::Update, body);
}

// Held prefixes are counted once however often they are announced, a withdrawal of one not
// held changes nothing, and one more than the limit ends the session with Cease 6/1 and the
// family and the limit (RFC 4486); the session is tried again as after any end.
TEST(Fsm, PrefixLimitEndsTheSessionWithCeaseAndRetries) {
  struct {
    const char* peer;
    Family family;
    const char* data;
  } cases[] = {{"192.0.2.1", kIPv4Unicast, "06 01 00 01 01 00 00 00 03"},
               {"2001:db8::1", kIPv6Unicast, "06 01 00 02 01 00 00 00 03"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    auto n = test::Neighbor(c.peer);
    n.maxPrefixes = 3;
    Rig r(n);
    r.Establish(PeerOpen(65000, 90, c.family));
    auto held = [&] { return r.session->Record().afiSafis.at(0).received; };
    r.stream->Deliver(PeerUpdate(c.family, {1, 2, 3}, {}));
    EXPECT_EQ(held(), 3u);
    r.stream->Deliver(PeerUpdate(c.family, {1, 4}, {2}));
    r.stream->Deliver(PeerUpdate(c.family, {}, {9}));
    EXPECT_EQ(held(), 3u);
    EXPECT_EQ(r.state(), SessionState::Established);
    EXPECT_TRUE(r.Sent().empty());

    r.stream->Deliver(PeerUpdate(c.family, {5}, {}));
    EXPECT_EQ(r.Ending(), ToHex(Hex(c.data)));
    auto rec = r.session->Record();
    EXPECT_EQ(rec.afiSafis.at(0).received, 0u);
    EXPECT_EQ(rec.adminState, 0);
    EXPECT_EQ(rec.sent.notification, 1u);
    EXPECT_EQ(r.clock.Left("idle_hold"), 5s);
    r.clock.Advance(5s);
    r.clock.Advance(*r.clock.Left("connect_retry"));
    EXPECT_EQ(r.transport.attempts.size(), 2u);
    EXPECT_TRUE(r.transport.Pending());
  }
}

// A kernel drops what a wrong TCP-MD5 key or the GTSM minimum refuses without a word: the
// connects time out, and each timeout warns of the likely cause (never the key), counting
// them until a connect completes. Plain timeouts stay quiet.
TEST(Fsm, TimeoutsWarnOfTheLikelyCause) {
  struct {
    std::string key;
    std::uint8_t hops;
    const char* cause;  // nullptr: no warning
  } cases[] = {{"", 0, "a filter, or the peer is down"},
               {"s3cretkey", 0, "TCP-MD5 or a filter? The peer's TCP-MD5 password differs"},
               {"", 1, "below the GTSM minimum"},
               {"s3cretkey", 1, "TCP-MD5 or a filter?"}};
  for (const auto& c : cases) {
    auto n = test::Neighbor("192.0.2.1");
    n.md5Key = c.key;
    n.ttlSecurityHops = c.hops;
    Rig r(n);
    r.session->Handle(event::ManualStart{});
    auto timeout = [&](std::chrono::milliseconds after) {
      testing::internal::CaptureStderr();
      r.clock.Advance(*r.clock.Left("connect_retry"));
      r.clock.Advance(after);
      return testing::internal::GetCapturedStderr();
    };
    for (const auto& [after, count] : {std::pair{std::chrono::milliseconds(4s), "Attempts=1"},
                                       std::pair{std::chrono::milliseconds(119s), "Attempts=2"},
                                       std::pair{std::chrono::milliseconds(119s), "Attempts=3"}}) {
      std::string out = timeout(after);
      EXPECT_EQ(out.find("Connect timed out") != std::string::npos, c.cause != nullptr) << out;
      if (c.cause) {
        EXPECT_NE(out.find(c.cause), std::string::npos) << out;
        EXPECT_NE(out.find(count), std::string::npos) << out;
      }
      EXPECT_EQ(out.find("s3cretkey"), std::string::npos) << out;
    }
    // A connect that completes starts the count again.
    r.clock.Advance(*r.clock.Left("connect_retry"));
    auto stream = r.transport.Connect();
    ASSERT_TRUE(stream);
    stream->PeerCloses();
    r.clock.Advance(5s);
    std::string again = timeout(4s);
    EXPECT_EQ(again.find("Attempts=1") != std::string::npos, c.cause != nullptr) << again;
  }
}

// A peer whose SYN-ACK passed the GTSM minimum but whose later segments do not leaves us
// without its OPEN; the open wait's end says why with GTSM set.
TEST(Fsm, OpenWaitWithGtsmWarnsOfTheLikelyCause) {
  for (std::uint8_t hops : {0, 1}) {
    auto n = test::Neighbor("192.0.2.1");
    n.ttlSecurityHops = hops;
    Rig r(n);
    r.Connect();
    testing::internal::CaptureStderr();
    r.clock.Advance(240s);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.Ending(), ToHex(Hex("04 00")));
    EXPECT_NE(out.find("No OPEN from the peer"), std::string::npos) << out;
    EXPECT_EQ(out.find("TTL security? ") != std::string::npos, hops > 0) << out;
    EXPECT_EQ(out.find("GTSM minimum") != std::string::npos, hops > 0) << out;
  }
}

// Attempts every few seconds that all time out warn once a minute, not at every attempt.
TEST(Fsm, CannotComeUpWarnsOnceAMinute) {
  Rig r(AtOnce(1s, 0ms, 4s));
  testing::internal::CaptureStderr();
  r.session->Handle(event::ManualStart{});
  r.clock.Advance(130s);  // 26 attempts of 5 s each
  std::string out = testing::internal::GetCapturedStderr();
  std::size_t warnings = 0;
  for (auto at = out.find("Connect timed out"); at != std::string::npos;
       at = out.find("Connect timed out", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 3u) << out;  // at 4 s, 64 s and 124 s
  EXPECT_NE(out.find("Attempts=13"), std::string::npos) << out;
}

// ---- stop ----

TEST(Fsm, ManualStopSendsCeaseAndStaysIdle) {
  for (auto sub :
       {wire::CeaseSubcode::AdministrativeShutdown, wire::CeaseSubcode::PeerDeconfigured}) {
    Rig r;
    r.Establish();
    r.session->Handle(event::ManualStop{sub});
    EXPECT_EQ(r.Ending(), ToHex({0x06, std::uint8_t(sub)}));
    auto rec = r.session->Record();
    EXPECT_EQ(rec.adminState, 1);
    EXPECT_EQ(rec.sessionState, SessionState::Idle);
    r.clock.Advance(24h);
    EXPECT_EQ(r.transport.attempts.size(), 1u);  // no new attempts after a stop
    r.session->Handle(event::ManualStart{});
    EXPECT_EQ(r.state(), SessionState::Idle);
  }
  {
    // Stopped while connecting: the attempt is abandoned, nothing is sent.
    Rig r;
    r.session->Handle(event::ManualStart{});
    r.clock.Advance(5s);
    auto pending = r.transport.Pending();
    ASSERT_TRUE(pending);
    r.session->Handle(event::ManualStop{wire::CeaseSubcode::AdministrativeShutdown});
    EXPECT_TRUE(pending->abandoned);
    EXPECT_EQ(r.state(), SessionState::Idle);
    EXPECT_FALSE(r.clock.Left("connect_timeout"));
  }
}

// BFD Down (RFC 5882): Cease/BFD Down at once, and unlike a stop the usual reconnect follows;
// before a session is open there is nothing to close.
TEST(Fsm, AutomaticStopSendsCeaseThenReconnects) {
  Rig r;
  r.session->Handle(event::ManualStart{});
  r.session->Handle(event::AutomaticStop{wire::CeaseSubcode::BfdDown});
  EXPECT_EQ(r.state(), SessionState::Active);
  r.Sent();
  r.clock.Advance(*r.clock.Left("connect_retry"));
  r.stream = r.transport.Connect();
  ASSERT_TRUE(r.stream);
  r.stream->Deliver(PeerOpen(65000, 90));
  r.stream->Deliver(wire::EncodeKeepalive());
  ASSERT_EQ(r.state(), SessionState::Established);
  r.session->Handle(event::AutomaticStop{wire::CeaseSubcode::BfdDown});
  EXPECT_EQ(r.Ending(), "06 0a ");
  EXPECT_EQ(r.session->Record().adminState, 0);
  EXPECT_EQ(r.clock.Left("idle_hold"), 5s);
  r.clock.Advance(5s);
  EXPECT_EQ(r.state(), SessionState::Active);
}

// A session that goes away flushes and closes its stream, and leaves no timer behind.
TEST(Fsm, DestroyedSessionClosesItsStream) {
  Rig r;
  r.Establish();
  r.session.reset();
  EXPECT_TRUE(r.stream->closed());
  for (const char* t :
       {"connect_retry", "connect_timeout", "hold", "keepalive", "idle_hold", "stable"}) {
    EXPECT_FALSE(r.clock.Left(t)) << t;
  }
  r.clock.Advance(24h);
  EXPECT_TRUE(r.Sent().empty());
}

}  // namespace
}  // namespace speaker
