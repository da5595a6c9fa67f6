// The speaker against a scripted peer on loopback, with short injected timers and a fixed
// random source: connect timing and retry cycle, OPEN and timers, UPDATE contents, errors,
// route refresh, shutdown, and the API's refusals and peer record.
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "hex.h"
#include "scripted_peer.h"
#include "speaker/bgp_identifier.h"
#include "speaker/route.h"
#include "speaker/speaker.h"
#include "speaker/update_builder.h"
#include "speaker/wire/capability.h"
#include "speaker/wire/notification.h"
#include "speaker/wire/open.h"
#include "speaker/wire/update.h"

namespace speaker {
namespace {

using namespace std::chrono_literals;
using test::Hex;
using test::Message;
using test::ScriptedPeer;
using test::ToHex;
using wire::MessageType;

// With FixedRandom drawing 2, the waits become exact: a first attempt comes after 200 ms + 2 x 100
// ms = 400 ms, a retry after 600 ms + 2 x 100 ms = 800 ms. The tests below hard-code these sums
// and the 300 ms idle time, so changing a value here means recomputing their bounds and sleeps.
Timing FastTiming() {
  Timing t;
  t.firstConnectMin = 200ms;
  t.firstConnectJitter = 500ms;  // five units of 100 ms, as five whole seconds by default
  t.jitterUnit = 100ms;
  t.firstConnectTimeout = 400ms;
  t.retryMin = 600ms;
  t.retryJitter = 12000ms;  // 120 units
  t.retryConnectTimeout = 1000ms;
  t.idleAfterSession = 300ms;
  t.openWait = 1500ms;
  return t;
}

// Always 2, and remembers every bound it was asked for.
struct FixedRandom {
  // Both members sit behind shared pointers so that copies of this object share one lock and one
  // list: a draw made through a copy shows up in the fixture's seen(). A plain std::mutex member
  // would also make the type uncopyable.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::uint32_t>> bounds =
      std::make_shared<std::vector<std::uint32_t>>();
  std::uint32_t operator()(std::uint32_t n) const {
    std::lock_guard l(*mu);
    bounds->push_back(n);
    return 2;
  }
  // Returns a copy taken under the lock, since the speaker may draw again while a test is still
  // looking at the list.
  std::vector<std::uint32_t> seen() const {
    std::lock_guard l(*mu);
    return *bounds;
  }
};

// An AS above 65535 does not fit the fixed 2-octet field, so kAsTrans goes there and the real
// number travels in capability 65, high octet first: 65000 becomes 00 00 fd e8. With as4 false the
// OPEN carries two capabilities instead of three, which makes the speaker treat the peer as a
// 2-octet one.
std::vector<std::uint8_t> PeerOpen(std::uint32_t as, std::uint16_t hold, Family f = kIPv4Unicast,
                                   bool as4 = true) {
  wire::Open o;
  o.myAs = as > 0xffff ? wire::kAsTrans : std::uint16_t(as);
  o.holdTime = hold;
  o.bgpId = 0xc0000263;  // 192.0.2.99
  o.capabilities.push_back({1, {0, std::uint8_t(f.afi), 0, f.safi}});
  o.capabilities.push_back({2, {}});
  if (as4) {
    o.capabilities.push_back({65,
                              {std::uint8_t(as >> 24), std::uint8_t(as >> 16),
                               std::uint8_t(as >> 8), std::uint8_t(as)}});
  }
  return wire::EncodeOpen(o);
}

// The body goes in unchecked, so tests can frame malformed UPDATEs under a valid header.
// FinishMessage has to follow the insert, because the length in a BGP header covers the body too.
std::vector<std::uint8_t> Framed(MessageType t, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out;
  wire::BeginMessage(out, t);
  out.insert(out.end(), body.begin(), body.end());
  wire::FinishMessage(out);
  return out;
}

// Member order matters: random must exist before speaker is built from it, and speaker, declared
// last, is destroyed first, while the peer's sockets are still open. The peer's constructor
// already binds its port, so Add can read it even when listen is false.
struct Fixture {
  ScriptedPeer peer;
  FixedRandom random;
  Speaker speaker;
  Fixture(bool v6 = false, bool listen = true, Timing t = FastTiming())
      : peer(v6, listen), speaker(t, random) {}

  // Must run before Add, as AddNeighbor is refused on a speaker that has not started. A failed
  // ASSERT in these helpers returns from the helper alone; the calling test carries on.
  void Start(std::uint32_t as = 65001, std::string routerId = "192.0.2.10") {
    ASSERT_TRUE(speaker.Start({as, base::ParseIP(routerId), -1}));
  }
  // Points the speaker at the peer's ephemeral port. The AS given here is the one the peer's OPEN
  // must carry; giving the speaker's own AS makes the session internal.
  void Add(std::uint32_t peerAs = 65000, bool multihop = true) {
    NeighborConfig n{.address = base::ParseIP(peer.address()),
                     .peerAs = peerAs,
                     .ebgpMultihop = multihop,
                     .multihopTtl = std::uint8_t(multihop ? 255 : 0),
                     .remotePort = peer.port()};
    ASSERT_TRUE(speaker.AddNeighbor(n));
  }
  // Uses EXPECT because ASSERT needs a function returning void. When the listing fails or is empty
  // the caller gets a default record, so its comparisons fail normally instead of dereferencing
  // nothing.
  PeerRecord Record() {
    auto all = speaker.Neighbors();
    EXPECT_TRUE(all && all->size() == 1);
    return all && !all->empty() ? all->front() : PeerRecord{};
  }
  // Accepts, exchanges OPEN and KEEPALIVE; returns the speaker's OPEN. Established once the
  // speaker's End-of-RIB (or first UPDATE) is read by the caller.
  wire::Open Establish(const std::vector<std::uint8_t>& open) {
    // Accept waits up to 3 s, well beyond the 400 ms before a first attempt.
    EXPECT_TRUE(peer.Accept(3s));
    auto ours = peer.Read(2s);
    EXPECT_TRUE(ours && ours->type == MessageType::Open);
    peer.Send(open);
    // Sent without waiting for the speaker's reply: the speaker needs both the OPEN and this
    // KEEPALIVE to reach Established, and TCP keeps them in order.
    peer.Send(wire::EncodeKeepalive());
    // Read, not ReadType, so the check also proves that nothing comes between the speaker's OPEN
    // and its KEEPALIVE.
    auto ka = peer.Read(2s);
    EXPECT_TRUE(ka && ka->type == MessageType::Keepalive);
    auto decoded = wire::DecodeOpen(ours->body);
    EXPECT_TRUE(decoded);
    return decoded ? *decoded : wire::Open{};
  }
};

// The prefix is dereferenced without a check, so callers must pass a valid address and a length
// that fits its family.
Route MakeRoute(const char* prefix, int len, const char* nextHop,
                std::vector<std::uint32_t> comms = {}) {
  return Route{*wire::MakePrefix(base::ParseIP(prefix), len), 0, base::ParseIP(nextHop),
               std::move(comms)};
}
// The fixed next hop shows up as c0 00 02 0a in the expected UPDATE bytes below. Calls to
// DeletePath use just the prefix of the route built here.
Route V4Path(const char* prefix, int len, std::vector<std::uint32_t> comms = {}) {
  return MakeRoute(prefix, len, "192.0.2.10", std::move(comms));
}

// Both flags must match the session that produced the message: four sets whether AS_PATH numbers
// are read as 4 or 2 octets, internal whether the attributes are judged as coming from an internal
// peer. A failed decode reports its evidence and yields an empty update.
wire::DecodedUpdate DecodeU(const Message& m, bool four = true, bool internal = false) {
  auto d = wire::DecodeUpdate(m.body, {.internal = internal, .fourOctetAs = four});
  EXPECT_TRUE(d) << (d ? "" : d.error().evidence);
  return d ? *d : wire::DecodedUpdate{};
}

TEST(Session, ConnectTimingAndRetryCycle) {
  Fixture f(false, /*listen=*/false);  // connects are refused until Listen
  f.Start();
  auto added = test::Clock::now();
  f.Add();
  // First attempt after 200 ms + 2 units: refused. The next one follows 600 ms + 2 units later.
  std::this_thread::sleep_for(450ms);
  // The first attempt, due at 400 ms, has been refused by now and the retry is due at 1200 ms.
  // Listening before 400 ms would let the first attempt succeed, and no retry would be measured.
  f.peer.Listen();
  ASSERT_TRUE(f.peer.Accept(3s));
  auto at = f.peer.acceptedAt() - added;
  // The lower bound of 1150 ms allows 50 ms of timer slack; the upper one of 2200 ms leaves a full
  // second for a loaded machine.
  EXPECT_GE(at, 400ms + 800ms - 50ms);
  EXPECT_LE(at, 400ms + 800ms + 1000ms);
  auto seen = f.random.seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], 5u);    // whole units below 5
  EXPECT_EQ(seen[1], 120u);  // whole units below 120
  // A session that ends: idle 300 ms, then the first-attempt wait again (400 ms).
  ASSERT_TRUE(f.peer.Read(1s));  // OPEN
  // Closes the accepted connection but not the listening socket, so the speaker's next attempt
  // connects without another Listen.
  f.peer.CloseConnection();
  auto closed = test::Clock::now();
  ASSERT_TRUE(f.peer.Accept(3s));
  auto again = f.peer.acceptedAt() - closed;
  EXPECT_GE(again, 700ms - 50ms);
  EXPECT_LE(again, 700ms + 1000ms);
  // A last bound of 5 rather than 120 shows that the reconnect after a session uses the
  // first-attempt schedule, not the retry one.
  EXPECT_EQ(f.random.seen().back(), 5u);
}

TEST(Session, OpenContentsAndEstablished) {
  Fixture f;
  // An AS that needs 32 bits: 4200000000 is 0xfa56ea00. The OPEN's 2-octet field must therefore
  // show 23456 and capability 65 the full value, both checked below.
  f.Start(4200000000u, "192.0.2.10");
  f.Add(65000);
  // Taken right after Add, with the first attempt still about 400 ms away, so the fields that
  // depend on a connection have their unconnected values.
  auto before = f.Record();
  EXPECT_LT(int(before.sessionState), 4);
  EXPECT_EQ(before.localAddress, "0.0.0.0");
  EXPECT_FALSE(before.remoteCap);
  EXPECT_TRUE(before.routerId.empty());
  EXPECT_FALSE(before.uptime);
  EXPECT_GT(before.downtime, 0);

  wire::Open ours = f.Establish(PeerOpen(65000, 90));
  EXPECT_EQ(ours.version, 4);
  EXPECT_EQ(ours.myAs, 23456);
  EXPECT_EQ(ours.holdTime, 90);
  EXPECT_EQ(ours.bgpId, 0xc000020a);
  // ASSERT, because index 3 is read below. The codes are compared in order, which is also what
  // makes index 3 the 4-octet AS capability.
  ASSERT_EQ(ours.capabilities.size(), 5u);
  std::vector<int> codes;
  for (const auto& c : ours.capabilities) codes.push_back(c.code);
  EXPECT_EQ(codes, (std::vector<int>{2, 73, 1, 65, 5}));
  EXPECT_EQ(ToHex(ours.capabilities[3].value), ToHex(Hex("fa 56 ea 00")));
  EXPECT_EQ(ours.capabilities, f.Record().localCap);

  // With no paths added, the first UPDATE is the End-of-RIB. Reading it before taking the record
  // ensures that the session is already Established.
  auto eor = f.peer.ReadType(MessageType::Update, 2s);
  ASSERT_TRUE(eor);
  EXPECT_TRUE(wire::IsEndOfRib(DecodeU(*eor).update));
  auto r = f.Record();
  EXPECT_EQ(r.sessionState, SessionState::Established);
  EXPECT_EQ(r.routerId, "192.0.2.99");
  EXPECT_EQ(r.localAddress, "127.0.0.1");
  EXPECT_TRUE(r.uptime);
  ASSERT_TRUE(r.remoteCap);
  // The three that PeerOpen wrote: codes 1, 2 and 65.
  EXPECT_EQ(r.remoteCap->size(), 3u);
  EXPECT_EQ(r.negotiatedHoldTime, 90u);
  // A third of the negotiated hold time: 90 / 3 = 30.
  EXPECT_EQ(r.keepaliveInUse, 30u);
  EXPECT_EQ(r.sent.open, 1u);
  EXPECT_EQ(r.received.open, 1u);
  EXPECT_EQ(r.received.keepalive, 1u);
  EXPECT_TRUE(r.external);
  EXPECT_TRUE(r.multihopEnabled);
  EXPECT_EQ(r.multihopTtl, 255u);

  // The peer leaves: the record falls back, keeping uptime and the capabilities.
  f.peer.CloseConnection();
  // Long enough for the speaker to notice the close, yet shorter than the 300 ms idle time plus
  // the 400 ms connect wait, so no new session can have refilled the record.
  std::this_thread::sleep_for(200ms);
  auto down = f.Record();
  EXPECT_LT(int(down.sessionState), 6);
  EXPECT_TRUE(down.routerId.empty());
  EXPECT_EQ(down.localAddress, "0.0.0.0");
  EXPECT_EQ(down.uptime, r.uptime);
  EXPECT_TRUE(down.remoteCap);
}

TEST(Session, KeepaliveCadenceAndHoldTimerExpiry) {
  Fixture f;
  f.Start();
  f.Add();
  // The lower of the two offers wins, so the peer's 3 s beats the speaker's 90 s, and the
  // keepalive interval becomes 3 / 3 = 1 s.
  f.Establish(PeerOpen(65000, 3));  // hold 3 s: keepalives every second
  ASSERT_TRUE(f.peer.ReadType(MessageType::Update, 2s));
  auto r = f.Record();
  EXPECT_EQ(r.negotiatedHoldTime, 3u);
  EXPECT_EQ(r.keepaliveInUse, 1u);
  // Count our keepalives for 2.5 s; the peer stays silent, so its hold timer runs out.
  int keepalives = 0;
  auto start = test::Clock::now();
  std::optional<Message> m;
  // The 5 s wait is longer than the hold time, so the expected way out is the NOTIFICATION. A
  // timeout or close leaves m empty and fails the ASSERT after the loop.
  while ((m = f.peer.Read(5s))) {
    if (m->type == MessageType::Keepalive) ++keepalives;
    if (m->type == MessageType::Notification) break;
  }
  ASSERT_TRUE(m);
  EXPECT_EQ(ToHex(m->body), ToHex(Hex("04 00")));
  auto elapsed = test::Clock::now() - start;
  // The hold timer restarted at the peer's last KEEPALIVE, shortly before start was taken, so
  // slightly less than 3 s may be measured. In that time keepalives fall due at about 1 s and 2 s,
  // with a third possible near expiry; hence the range of 2 to 4.
  EXPECT_GE(elapsed, 2500ms);
  EXPECT_GE(keepalives, 2);
  EXPECT_LE(keepalives, 4);
  EXPECT_TRUE(f.peer.ExpectClosed(2s));
  EXPECT_EQ(f.Record().sent.notification, 1u);
}

TEST(Session, NegotiatedHoldZeroSendsNoKeepalives) {
  Fixture f;
  f.Start();
  f.Add();
  f.Establish(PeerOpen(65000, 0));
  ASSERT_TRUE(f.peer.ReadType(MessageType::Update, 2s));
  // Read also returns nothing when the connection has closed, so the Established check below is
  // what proves that the session survived. The 2.5 s also outlast the 1.5 s open wait, which must
  // no longer be running.
  EXPECT_FALSE(f.peer.Read(2500ms));  // silence both ways, and the session holds
  auto r = f.Record();
  EXPECT_EQ(r.sessionState, SessionState::Established);
  EXPECT_EQ(r.negotiatedHoldTime, 0u);
  EXPECT_EQ(r.keepaliveInUse, 0u);
}

TEST(Session, OpenWaitEndsWithHoldTimerExpired) {
  Fixture f;
  f.Start();
  f.Add();
  ASSERT_TRUE(f.peer.Accept(3s));
  ASSERT_TRUE(f.peer.ReadType(MessageType::Open, 1s));
  // The clock starts once the speaker's OPEN has been read, and the peer sends nothing. The 1.5 s
  // open wait may have begun a little earlier, hence the 1400 ms lower bound.
  auto start = test::Clock::now();
  auto n = f.peer.ReadType(MessageType::Notification, 4s);
  ASSERT_TRUE(n);
  EXPECT_GE(test::Clock::now() - start, 1400ms);
  EXPECT_EQ(ToHex(n->body), ToHex(Hex("04 00")));
}

// The data of a bad peer AS NOTIFICATION has the width the peer announced: 65002 comes back as
// four octets, 00 00 fd ea, while 65003 from a peer without capability 65 comes back as two, fd
// eb. A hold time of 2 is refused because BGP permits 0 or at least 3 seconds.
TEST(Session, OpenRefusals) {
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
    // A new fixture per case gives each its own speaker and port, so no case waits out the
    // reconnect delay of the one before.
    Fixture f;
    f.Start();
    f.Add();
    ASSERT_TRUE(f.peer.Accept(3s));
    ASSERT_TRUE(f.peer.ReadType(MessageType::Open, 1s));
    f.peer.Send(c.open);
    auto n = f.peer.ReadType(MessageType::Notification, 2s);
    ASSERT_TRUE(n);
    EXPECT_EQ(ToHex(n->body), ToHex(Hex(c.notification)));
    EXPECT_TRUE(f.peer.ExpectClosed(2s));
  }
}

TEST(Session, MalformedUpdateGetsNotification) {
  Fixture f;
  f.Start();
  f.Add();
  f.Establish(PeerOpen(65000, 90));
  ASSERT_TRUE(f.peer.ReadType(MessageType::Update, 2s));
  // Withdrawn routes length past the end of the message: 3/1.
  f.peer.Send(Framed(MessageType::Update, Hex("00 10 18 c6")));
  // The body claims 0x10 = 16 octets of withdrawn routes, but two follow.
  auto n = f.peer.ReadType(MessageType::Notification, 2s);
  ASSERT_TRUE(n);
  EXPECT_EQ(ToHex(n->body), ToHex(Hex("03 01")));
  EXPECT_TRUE(f.peer.ExpectClosed(2s));
  // A bad header: 1/1.
  ASSERT_TRUE(f.peer.Accept(3s));
  ASSERT_TRUE(f.peer.ReadType(MessageType::Open, 1s));
  // Fifteen ff octets and a 00: the length of 19 and the type are valid, so the marker alone is
  // wrong. Hex's "M" cannot be used here, as it yields an intact marker.
  f.peer.Send(Hex("ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff 00 00 13 04"));
  n = f.peer.ReadType(MessageType::Notification, 2s);
  ASSERT_TRUE(n);
  EXPECT_EQ(ToHex(n->body), ToHex(Hex("01 01")));
}

TEST(Session, RoutesAdvertisedWithdrawnAndRefreshed) {
  Fixture f;
  f.Start();
  // Two paths before the session is up, one attribute set: one UPDATE with both.
  ASSERT_TRUE(f.speaker.AddPath(V4Path("198.51.100.0", 24, {4259840100u, 4259840200u})));
  ASSERT_TRUE(f.speaker.AddPath(V4Path("203.0.113.0", 24, {4259840100u, 4259840200u})));
  // A path of the other family is kept but never sent on this session.
  ASSERT_TRUE(f.speaker.AddPath(MakeRoute("2001:db8:1::", 48, "2001:db8::10")));
  f.Add();
  f.Establish(PeerOpen(65000, 90));
  auto u = f.peer.ReadType(MessageType::Update, 2s);
  ASSERT_TRUE(u);
  // The attribute length 0x1f = 31 is ORIGIN 4 + AS_PATH 9 + NEXT_HOP 7 + COMMUNITIES 11.
  // Community 4259840100 is 65000 x 65536 + 100, written fd e8 00 64. The two prefixes follow,
  // each a length octet 0x18 = 24 and three address octets.
  EXPECT_EQ(ToHex(u->body),
            ToHex(Hex("00 00 00 1f 40 01 01 00 40 02 06 02 01 00 00 fd e9 40 03 04 c0 00 02 0a"
                      " c0 08 08 fd e8 00 64 fd e8 00 c8 18 c6 33 64 18 cb 00 71")));
  auto eor = f.peer.ReadType(MessageType::Update, 2s);
  ASSERT_TRUE(eor);
  EXPECT_TRUE(wire::IsEndOfRib(DecodeU(*eor).update));

  // No communities: no COMMUNITIES attribute at all.
  ASSERT_TRUE(f.speaker.AddPath(V4Path("192.0.2.128", 25)));
  u = f.peer.ReadType(MessageType::Update, 2s);
  ASSERT_TRUE(u);
  // Without communities the attributes shrink to 4 + 9 + 7 = 20 = 0x14. A /25 needs four address
  // octets where a /24 needs three.
  EXPECT_EQ(ToHex(u->body), ToHex(Hex("00 00 00 14 40 01 01 00 40 02 06 02 01 00 00 fd e9"
                                      " 40 03 04 c0 00 02 0a 19 c0 00 02 80")));

  ASSERT_TRUE(f.speaker.DeletePath(V4Path("203.0.113.0", 24).prefix));
  u = f.peer.ReadType(MessageType::Update, 2s);
  ASSERT_TRUE(u);
  // Four octets of withdrawn routes, then an attribute length of zero: a withdrawal needs no
  // attributes.
  EXPECT_EQ(ToHex(u->body), ToHex(Hex("00 04 18 cb 00 71 00 00")));
  // Deleting it again sends nothing and is no error.
  ASSERT_TRUE(f.speaker.DeletePath(V4Path("203.0.113.0", 24).prefix));

  // ROUTE-REFRESH: everything held is sent again, then End-of-RIB.
  f.peer.Send(wire::EncodeRouteRefresh({1, 0, 1}));
  std::vector<wire::Prefix> again;
  // Prefixes are gathered across messages because the remaining two paths differ in communities
  // and so cannot share one UPDATE. End-of-RIB ends the loop.
  while (auto m = f.peer.ReadType(MessageType::Update, 2s)) {
    auto d = DecodeU(*m);
    if (wire::IsEndOfRib(d.update)) break;
    again.insert(again.end(), d.update.nlri.begin(), d.update.nlri.end());
  }
  // Three IPv4 paths were added and one deleted; the IPv6 path is left out of this session's
  // refresh as well.
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(f.Record().received.refresh, 1u);
}

TEST(Session, InternalAndTwoOctetPeers) {
  {
    Fixture f;
    f.Start(65001);
    f.Add(65001, false);
    ASSERT_TRUE(f.speaker.AddPath(V4Path("198.51.100.0", 24, {1})));
    f.Establish(PeerOpen(65001, 90));
    auto u = f.peer.ReadType(MessageType::Update, 2s);
    ASSERT_TRUE(u);
    auto d = DecodeU(*u, true, true);
    // The attribute must be present yet empty: AS_PATH is mandatory, but a route originated here
    // adds no AS towards an internal peer.
    ASSERT_TRUE(d.update.attrs.asPath);
    EXPECT_TRUE(d.update.attrs.asPath->empty());
    EXPECT_EQ(d.update.attrs.localPref, 100u);
    EXPECT_FALSE(f.Record().external);
  }
  {
    // A peer without capability 65 gets a 2-octet AS_PATH with AS_TRANS and an AS4_PATH.
    Fixture f;
    f.Start(4200000000u);
    f.Add(65000);
    ASSERT_TRUE(f.speaker.AddPath(V4Path("198.51.100.0", 24, {1})));
    f.Establish(PeerOpen(65000, 90, kIPv4Unicast, false));
    auto u = f.peer.ReadType(MessageType::Update, 2s);
    ASSERT_TRUE(u);
    // Decoded with 2-octet AS numbers, the width this session negotiated. 4200000000 does not fit,
    // so AS_PATH holds 23456 and AS4_PATH carries the real number.
    auto d = DecodeU(*u, false, false);
    ASSERT_TRUE(d.update.attrs.asPath);
    EXPECT_EQ(d.update.attrs.asPath->at(0).asns, std::vector<std::uint32_t>{23456});
    ASSERT_TRUE(d.update.attrs.as4Path);
    EXPECT_EQ(d.update.attrs.as4Path->at(0).asns, std::vector<std::uint32_t>{4200000000u});
  }
}

TEST(Session, Ipv6SessionCarriesMpReach) {
  Fixture f(true);
  f.Start(65001, "2001:db8::10");
  ASSERT_TRUE(f.speaker.AddPath(MakeRoute("2001:db8:1::", 48, "2001:db8::10", {7})));
  ASSERT_TRUE(f.speaker.AddPath(V4Path("198.51.100.0", 24)));  // never sent here
  f.Add();
  wire::Open ours = f.Establish(PeerOpen(65000, 90, kIPv6Unicast));
  EXPECT_EQ(ours.bgpId, 0x10u);  // low 32 bits of 2001:db8::10
  std::vector<int> codes;
  for (const auto& c : ours.capabilities) codes.push_back(c.code);
  EXPECT_EQ(codes, (std::vector<int>{2, 73, 1, 65}));
  auto u = f.peer.ReadType(MessageType::Update, 2s);
  ASSERT_TRUE(u);
  // MP_REACH_NLRI comes first and holds the next hop, so there is no NEXT_HOP attribute. Its
  // length 0x1c = 28 is 3 for the family, 1 + 16 for the next hop, 1 reserved and 7 for the /48.
  // The total 0x33 = 51 is 31 + ORIGIN 4 + AS_PATH 9 + COMMUNITIES 7.
  EXPECT_EQ(ToHex(u->body),
            ToHex(Hex("00 00 00 33 80 0e 1c 00 02 01 10 20 01 0d b8 00 00 00 00 00 00 00 00 00 00"
                      " 00 10 00 30 20 01 0d b8 00 01 40 01 01 00 40 02 06 02 01 00 00 fd e9"
                      " c0 08 04 00 00 00 07")));
  auto eor = f.peer.ReadType(MessageType::Update, 2s);
  ASSERT_TRUE(eor);
  // For IPv6 the End-of-RIB is an MP_UNREACH_NLRI that names the family and no prefix; the
  // withdrawal below is the same attribute with 7 octets of prefix added.
  EXPECT_EQ(ToHex(eor->body), ToHex(Hex("00 00 00 06 80 0f 03 00 02 01")));
  ASSERT_TRUE(f.speaker.DeletePath(MakeRoute("2001:db8:1::", 48, "2001:db8::10").prefix));
  u = f.peer.ReadType(MessageType::Update, 2s);
  ASSERT_TRUE(u);
  EXPECT_EQ(ToHex(u->body), ToHex(Hex("00 00 00 0d 80 0f 0a 00 02 01 30 20 01 0d b8 00 01")));
  EXPECT_EQ(f.Record().localAddress, "::1");
  EXPECT_EQ(f.Record().afiSafis.at(0).family, kIPv6Unicast);
}

TEST(Session, PeerRoutesAreCounted) {
  Fixture f;
  f.Start();
  f.Add();
  f.Establish(PeerOpen(65000, 90));
  ASSERT_TRUE(f.peer.ReadType(MessageType::Update, 2s));
  // Two prefixes, then one withdrawn, then a treat-as-withdraw for the other.
  f.peer.Send(Framed(MessageType::Update,
                     Hex("00 00 00 14 40 01 01 00 40 02 06 02 01 00 00 fd e8 40 03 04 7f 00 00 01"
                         " 18 0a 00 01 18 0a 00 02")));
  f.peer.Send(Framed(MessageType::Update, Hex("00 04 18 0a 00 01 00 00")));
  std::this_thread::sleep_for(200ms);
  auto r = f.Record();
  EXPECT_EQ(r.afiSafis.at(0).received, 1u);
  EXPECT_EQ(r.afiSafis.at(0).accepted, 1u);
  EXPECT_EQ(r.received.update, 2u);
  EXPECT_EQ(r.received.withdraw_update, 1u);
  EXPECT_EQ(r.received.withdraw_prefix, 1u);
  f.peer.Send(Framed(MessageType::Update,
                     Hex("00 00 00 17 40 01 01 00 40 02 06 02 01 00 00 fd e8 40 03 04 7f 00 00 01"
                         " c0 08 00 18 0a 00 02")));
  std::this_thread::sleep_for(200ms);
  r = f.Record();
  EXPECT_EQ(r.afiSafis.at(0).received, 0u);
  EXPECT_EQ(r.sessionState, SessionState::Established);  // no reset for a withdraw
}

TEST(Session, ShutdownAndStop) {
  Fixture f;
  f.Start();
  f.Add();
  f.Establish(PeerOpen(65000, 90));
  ASSERT_TRUE(f.peer.ReadType(MessageType::Update, 2s));
  ASSERT_TRUE(f.speaker.ShutdownNeighbor(base::ParseIP(f.peer.address())));
  auto n = f.peer.ReadType(MessageType::Notification, 2s);
  ASSERT_TRUE(n);
  EXPECT_EQ(ToHex(n->body), ToHex(Hex("06 02")));
  EXPECT_TRUE(f.peer.ExpectClosed(2s));
  auto r = f.Record();
  EXPECT_EQ(r.adminState, 1);
  EXPECT_EQ(r.sessionState, SessionState::Idle);
  // A reconnect would be due after 300 ms idle + 400 ms wait = 700 ms, so 1500 ms of silence shows
  // that none is scheduled.
  EXPECT_FALSE(f.peer.Accept(1500ms));  // no new attempts after a shutdown
  ASSERT_TRUE(f.speaker.Stop());
  auto listed = f.speaker.Neighbors();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty()) << "a stopped speaker has no neighbours";
}

// BFD Down (RFC 5882): Cease/BFD Down at once, and unlike a shutdown the session comes back.
TEST(Session, ResetClosesWithCeaseAndReconnects) {
  Fixture f;
  f.Start();
  f.Add();
  f.Establish(PeerOpen(65000, 90));
  ASSERT_TRUE(f.peer.ReadType(MessageType::Update, 2s));
  // An address without a neighbour is ignored; the session must stay up until the next call ends
  // it.
  f.speaker.ResetNeighbor(base::ParseIP("192.0.2.250"), wire::CeaseSubcode::BfdDown);  // unknown
  f.speaker.ResetNeighbor(base::ParseIP(f.peer.address()), wire::CeaseSubcode::BfdDown);
  auto n = f.peer.ReadType(MessageType::Notification, 2s);
  ASSERT_TRUE(n);
  EXPECT_EQ(ToHex(n->body), ToHex(Hex("06 0a")));
  EXPECT_TRUE(f.peer.ExpectClosed(2s));
  // Stays 0, where ShutdownNeighbor sets 1; that difference goes with the reconnect expected next.
  EXPECT_EQ(f.Record().adminState, 0);
  EXPECT_TRUE(f.peer.Accept(5s)) << "the usual reconnect follows";
}

TEST(Session, StopSendsPeerDeconfigured) {
  Fixture f;
  f.Start();
  f.Add();
  f.Establish(PeerOpen(65000, 90));
  ASSERT_TRUE(f.peer.ReadType(MessageType::Update, 2s));
  ASSERT_TRUE(f.speaker.Stop());
  auto n = f.peer.ReadType(MessageType::Notification, 2s);
  ASSERT_TRUE(n);
  // Subcode 3, where ShutdownNeighbor sends 2: stopping the speaker removes its neighbours.
  EXPECT_EQ(ToHex(n->body), ToHex(Hex("06 03")));
  EXPECT_TRUE(f.peer.ExpectClosed(2s));
}

// Each RFC 7606 action on a received UPDATE is counted in the peer record. A ROUTE-REFRESH
// answered with End-of-RIB marks the point where the UPDATEs before it were handled.
TEST(Session, UpdateActionsAreCounted) {
  Fixture f;
  f.Start();
  f.Add();
  f.Establish(PeerOpen(65000, 90));
  ASSERT_TRUE(f.peer.ReadType(MessageType::Update, 2s));
  const std::string mandatory = "40 01 01 00 40 02 06 02 01 00 00 fd e8 40 03 04 7f 00 00 01 ";
  auto update = [&](const std::string& extra) {
    auto attrs = Hex(mandatory + extra);
    std::vector<std::uint8_t> body = {0, 0, 0, std::uint8_t(attrs.size())};
    body.insert(body.end(), attrs.begin(), attrs.end());
    for (auto b : Hex("18 0a 00 01")) body.push_back(b);
    return Framed(MessageType::Update, body);
  };
  // Works because the speaker holds no paths here: the refresh is answered by End-of-RIB alone.
  // Counters can then be read without a sleep.
  auto handled = [&] {
    f.peer.Send(wire::EncodeRouteRefresh({1, 0, 1}));
    auto eor = f.peer.ReadType(MessageType::Update, 2s);
    ASSERT_TRUE(eor);
    ASSERT_TRUE(wire::IsEndOfRib(DecodeU(*eor).update));
  };
  // LOCAL_PREF from an eBGP peer and a second ORIGIN: two attributes discarded, route taken.
  f.peer.Send(update("40 05 04 00 00 00 64 40 01 01 02"));
  handled();
  auto r = f.Record();
  // The counters add up over the whole test, so each later block expects the earlier totals plus
  // its own.
  EXPECT_EQ(r.received.attribute_discard, 2u);
  EXPECT_EQ(r.received.treat_as_withdraw, 0u);
  EXPECT_EQ(r.received.discarded, 0u);
  EXPECT_EQ(r.afiSafis.at(0).accepted, 1u);
  // COMMUNITIES of length 0 beside another discard: the withdraw supersedes the discard.
  f.peer.Send(update("c0 08 00 40 01 01 02"));
  handled();
  r = f.Record();
  EXPECT_EQ(r.received.attribute_discard, 2u);
  EXPECT_EQ(r.received.treat_as_withdraw, 1u);
  EXPECT_EQ(r.received.discarded, 1u);
  EXPECT_EQ(r.received.session_reset, 0u);
  // The update named the prefix accepted before, so treating it as a withdraw takes the count from
  // 1 back to 0.
  EXPECT_EQ(r.afiSafis.at(0).accepted, 0u);
  // An unrecognized well-known attribute: 3/2 and the session ends.
  f.peer.Send(update("40 63 01 00"));
  auto n = f.peer.ReadType(MessageType::Notification, 2s);
  ASSERT_TRUE(n);
  // The NOTIFICATION data repeats the whole offending attribute: flags 40, type 63, length 01,
  // value 00.
  EXPECT_EQ(ToHex(n->body), ToHex(Hex("03 02 40 63 01 00")));
  r = f.Record();
  EXPECT_EQ(r.received.session_reset, 1u);
  EXPECT_EQ(r.received.discarded, 2u);
  EXPECT_EQ(r.received.update, 3u);
  // The reset counts on the received side, where the bad UPDATE came in, although the speaker sent
  // the NOTIFICATION.
  EXPECT_EQ(r.sent.session_reset, 0u);
}

TEST(Speaker, Refusals) {
  Speaker s(FastTiming());
  // Turns a result into text, so that success and each exact error message can be compared in the
  // same way.
  auto err = [](const base::Result<void>& r) {
    return r ? std::string("ok") : r.error().message();
  };
  const auto peer = base::ParseIP("192.0.2.1");
  NeighborConfig n{.address = peer, .peerAs = 65000};
  Route p = V4Path("198.51.100.0", 24);
  EXPECT_EQ(err(s.AddNeighbor(n)), "bgp server hasn't started yet");
  EXPECT_EQ(err(s.Start({65001, base::IPAddr{}, -1})), "invalid router-id format: <nil>");
  // Starting with AS 0 reports success but leaves the speaker unstarted: the changes below are
  // still refused, while Neighbors and Stop succeed.
  ASSERT_EQ(err(s.Start({0, base::ParseIP("192.0.2.10"), -1})), "ok");
  EXPECT_EQ(err(s.AddNeighbor(n)), "bgp server hasn't started yet");
  EXPECT_EQ(err(s.AddPath(p)), "bgp server hasn't started yet");
  EXPECT_EQ(err(s.DeletePath(p.prefix)), "bgp server hasn't started yet");
  EXPECT_EQ(err(s.ShutdownNeighbor(peer)), "bgp server hasn't started yet");
  EXPECT_TRUE(s.Neighbors());
  EXPECT_EQ(err(s.Stop()), "ok");

  Speaker t(FastTiming());
  ASSERT_EQ(err(t.Start({65001, base::ParseIP("192.0.2.10"), -1})), "ok");
  EXPECT_EQ(err(t.ShutdownNeighbor(peer)), "neighbor that has 192.0.2.1 doesn't exist");
  EXPECT_EQ(err(t.AddNeighbor({.address = base::IPAddr{}, .peerAs = 65000})),
            "invalid neighbor address: <nil>");
  EXPECT_EQ(err(t.AddNeighbor(n)), "ok");
  EXPECT_EQ(err(t.AddNeighbor(n)), "can't overwrite the existing peer: 192.0.2.1");
  Route noHop = p;
  noHop.nextHop = {};
  EXPECT_EQ(err(t.AddPath(noHop)), "invalid nexthop: <nil>");
  // An IPv6 prefix with an IPv4 next hop is accepted; AddPath refuses the missing next hop above,
  // not a mix of families.
  EXPECT_EQ(err(t.AddPath(MakeRoute("2001:db8::", 64, "192.0.2.10"))), "ok");
  // A neighbour to ensure is added once, before the route; a refused one stops the call.
  NeighborConfig other{base::ParseIP("192.0.2.2"), 65000, false, 0, 179};
  EXPECT_EQ(err(t.AddPath(p, std::span(&other, 1))), "ok");
  EXPECT_EQ(err(t.AddPath(p, std::span(&other, 1))), "ok");
  EXPECT_EQ(t.Neighbors()->size(), 2u);
  NeighborConfig noAs{base::ParseIP("192.0.2.3"), 0, false, 0, 179};
  EXPECT_EQ(err(t.AddPath(V4Path("203.0.113.0", 24), std::span(&noAs, 1))),
            "invalid peer AS 0 for neighbor 192.0.2.3");
  auto one = t.Neighbor(base::ParseIP("192.0.2.2"));
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->neighborAddress, "192.0.2.2");
  // The result has two layers: the lookup succeeds, but the value inside is empty. It also shows
  // that the neighbour refused for AS 0 was not added.
  auto none = t.Neighbor(base::ParseIP("192.0.2.3"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The longest community list AddPath takes still fits one UPDATE with the largest other
// attributes; one more is refused rather than sent in a message the peer must reject.
TEST(Speaker, CommunityListsFitAnUpdate) {
  // At 4 octets each, 1000 communities take 4000 of the 4096 octets of a standard BGP message,
  // leaving under 100 for everything else.
  std::vector<std::uint32_t> comms(kMaxCommunities, 4259840100u);
  // Host routes, /128 here and /32 below, because the longest prefixes take the most octets.
  Route v6{*wire::MakePrefix(base::ParseIP("2001:db8::1"), 128), 2, base::ParseIP("2001:db8::10"),
           comms};
  Route v4{*wire::MakePrefix(base::ParseIP("198.51.100.1"), 32), 2, base::ParseIP("192.0.2.10"),
           comms};
  struct Case {
    Route route;
    wire::Negotiated session;
  };
  const std::vector<Case> cases = {
      // AS_PATH and AS4_PATH
      {v6, {.family = kIPv6Unicast, .localAs = 4200000000u, .fourOctetAs = false}},
      {v6, {.family = kIPv6Unicast, .localAs = 65001, .internal = true}},  // LOCAL_PREF
      {v4, {.family = kIPv4Unicast, .localAs = 4200000000u, .fourOctetAs = false}},
      {v4, {.family = kIPv4Unicast, .localAs = 65001, .internal = true}},
  };
  for (const auto& c : cases) {
    auto msgs = BuildAnnouncements(std::span(&c.route, 1), c.session);
    // One message for one route, since an attribute list cannot be split across UPDATEs; this also
    // guards msgs[0] below.
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_LE(msgs[0].size(), wire::kMaxMessageLength);
    ASSERT_TRUE(wire::DecodeHeader(std::span(msgs[0]).first(wire::kHeaderLength)));
  }

  Speaker s(FastTiming());
  ASSERT_TRUE(s.Start({65001, base::ParseIP("192.0.2.10"), -1}));
  Route p = V4Path("198.51.100.0", 24, comms);
  EXPECT_TRUE(s.AddPath(p));
  // The same path with a 1001st community, so the length of the list is the sole reason for the
  // refusal.
  p.communities.push_back(1);
  auto refused = s.AddPath(p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "too many communities: 1001 (at most 1000 fit an UPDATE)");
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
    // FNV-1a XORs before it multiplies; the other order gives a different hash. The 32-bit
    // unsigned product wraps, as the algorithm requires.
    want ^= b;
    want *= 16777619u;
  }
  EXPECT_EQ(h, want);
  EXPECT_NE(h, 0u);
}

}  // namespace
}  // namespace speaker
