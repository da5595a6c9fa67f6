// The service over real UDP sockets on the loopback device of a private network namespace:
// two services talk to each other (one on the well-known ports, one moved), come Up, notice a
// silent peer and an AdminDown one, and drop single-hop packets that crossed a router.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bfd/handover.h"
#include "bfd/packet.h"
#include "bfd/service.h"

namespace bfd {
namespace {

using namespace std::chrono_literals;

// Both services run on one host, so they cannot share listening ports. One listens on these while
// the other keeps the defaults, and each names the other's ports as its remote ones.
const Ports kMoved{13784, 14784};

// `listen` is where this service receives and `remote` where it sends, so a pair must be given
// them crosswise: A as ({}, kMoved), B as (kMoved, {}).
ServiceOptions Options(Ports listen, Ports remote, DownHandler onDown = {}) {
  ServiceOptions o;
  o.listen = listen;
  o.remote = remote;
  o.onDown = std::move(onDown);
  return o;
}

// Collects DownEvents from the BFD loop.
struct Downs {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<DownEvent> events;
  DownHandler Handler() {
    // Captures `this`, so a Downs must outlive the Service that calls it; the tests declare it
    // first, and it is then destroyed last.
    return [this](const DownEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
      cv.notify_all();
    };
  }
  // Gives the first event, or nullopt after `limit`. The event stays in the list, so a second call
  // returns the same one at once.
  std::optional<DownEvent> Wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return !events.empty(); })) return std::nullopt;
    return events.front();
  }
};

SessionParams Params(const char* peer, const char* local, bool multihop) {
  SessionParams p;
  p.peer = base::ParseIP(peer);
  p.local = base::ParseIP(local);
  p.multihop = multihop;
  p.minTx = 50ms;
  p.minRx = 50ms;
  p.multiplier = 3;
  return p;
}

// Polls a snapshot until `ok` holds, for at most `limit`.
template <class Pred>
std::optional<SessionSnapshot> WaitFor(Service& s, SessionId id, Pred ok,
                                       std::chrono::milliseconds limit = 6s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto snap = s.Snapshot(id);
    if (snap && ok(*snap)) return snap;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Up with both Poll Sequences done: our own, and the remote's, which sets our detection time.
bool IsUp(const SessionSnapshot& s) {
  // 150 ms is 3 x 50 ms, the values from Params. While the remote still announces its slow-start
  // interval of 1 s, the detection time is 3 x 1 s = 3 s, so state Up alone would let a test go on
  // too early.
  return s.view.state == State::Up && !s.view.pollActive && s.view.detectionTime == 150ms;
}

struct Case {
  const char* name;
  const char* addrA;
  const char* addrB;
  bool multihop;
};

class BfdService : public ::testing::TestWithParam<Case> {};

TEST_P(BfdService, UpThenSilentPeerIsDetected) {
  const Case& c = GetParam();
  Downs downs;
  Service a(Options({}, kMoved, downs.Handler()));
  auto b = std::make_unique<Service>(Options(kMoved, {}));
  auto ida = a.Add(Params(c.addrB, c.addrA, c.multihop));
  ASSERT_TRUE(ida) << ida.error().message();
  auto idb = b->Add(Params(c.addrA, c.addrB, c.multihop));
  ASSERT_TRUE(idb) << idb.error().message();

  auto up = WaitFor(a, *ida, IsUp);
  ASSERT_TRUE(up) << "A never came Up";
  ASSERT_TRUE(WaitFor(*b, *idb, IsUp));
  // The id that Add returns is also the session's local discriminator, so each side must see the
  // other's id as the remote one.
  EXPECT_EQ(up->view.remoteDiscriminator, *idb);
  EXPECT_EQ(up->view.localDiscriminator, *ida);
  EXPECT_EQ(up->view.txInterval, 50ms);
  EXPECT_EQ(up->view.detectionTime, 150ms);
  EXPECT_GE(up->sourcePort, kSourcePortMin);
  EXPECT_EQ(a.Snapshots().size(), 1u);

  // B vanishes without a word: A times out on the detection time.
  auto gone = std::chrono::steady_clock::now();
  b.reset();
  auto e = downs.Wait(3s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, *ida);
  EXPECT_EQ(e->diagnostic, Diagnostic::ControlDetectionTimeExpired);
  EXPECT_FALSE(e->adminDown);
  EXPECT_TRUE(e->PathFailure());
  EXPECT_TRUE(e->peer.Equal(base::ParseIP(c.addrB)));
  EXPECT_LT(std::chrono::steady_clock::now() - gone, 2s);
  auto snap = a.Snapshot(*ida);
  // The session outlives its failure: it stays in A, in state Down, and keeps the reason.
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->view.state, State::Down);
  EXPECT_EQ(snap->view.lastDiagnostic, Diagnostic::ControlDetectionTimeExpired);
}

TEST_P(BfdService, RemovedPeerSaysAdminDown) {
  const Case& c = GetParam();
  Downs downs;
  Service a(Options({}, kMoved, downs.Handler()));
  Service b(Options(kMoved, {}));
  auto ida = a.Add(Params(c.addrB, c.addrA, c.multihop));
  auto idb = b.Add(Params(c.addrA, c.addrB, c.multihop));
  ASSERT_TRUE(ida && idb);
  ASSERT_TRUE(WaitFor(a, *ida, IsUp));
  // Unlike destroying the service in the test above, Remove tells the peer. A's event then comes
  // from a received packet and not from a timeout: its own diagnostic is
  // NeighborSignaledSessionDown, and the remote's says why.
  ASSERT_TRUE(b.Remove(*idb));
  EXPECT_FALSE(b.Snapshot(*idb));
  EXPECT_FALSE(b.Remove(*idb));
  auto e = downs.Wait(2s);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->adminDown) << "AdminDown is the remote's decision, not a failure";
  EXPECT_FALSE(e->PathFailure());
  EXPECT_EQ(e->remoteDiagnostic, Diagnostic::AdministrativelyDown);
  EXPECT_EQ(e->diagnostic, Diagnostic::NeighborSignaledSessionDown);
}

// IPv6 loopback has the single address ::1, so both ends share it and only the ports keep the two
// services apart.
INSTANTIATE_TEST_SUITE_P(Families, BfdService,
                         ::testing::Values(Case{"ipv4_single_hop", "127.0.0.1", "127.0.0.2", false},
                                           Case{"ipv6_multi_hop", "::1", "::1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BfdServiceAdd, Refusals) {
  Service s(Options(kMoved, {}));
  ASSERT_TRUE(s.Add(Params("127.0.0.2", "127.0.0.1", false)));
  struct Bad {
    const char* name;
    SessionParams p;
  };
  SessionParams noPeer = Params("127.0.0.3", "", false);
  noPeer.peer = {};
  SessionParams zeroMult = Params("127.0.0.3", "", false);
  zeroMult.multiplier = 0;
  SessionParams zeroTx = Params("127.0.0.3", "", false);
  zeroTx.minTx = 0ms;
  SessionParams hugeRx = Params("127.0.0.3", "", false);
  // 2 h is 7,200,000,000 us, above the 4,294,967,295 that a 32-bit field holds.
  hugeRx.minRx = std::chrono::hours(2);
  const Bad cases[] = {
      {"no peer", noPeer},
      {"other family", Params("127.0.0.3", "::1", false)},
      {"multiplier 0", zeroMult},
      {"min_tx 0", zeroTx},
      {"min_rx beyond 32 bits of microseconds", hugeRx},
      {"same peer and hop again", Params("127.0.0.2", "", false)},
      {"local address not on this host", Params("127.0.0.3", "192.0.2.99", false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.Add(c.p);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message().empty());
  }
  // The same peer over the other hop kind is a session of its own.
  EXPECT_TRUE(s.Add(Params("127.0.0.2", "", true)));
  // One from the first Add and one multihop; a refused Add must leave no session behind.
  EXPECT_EQ(s.Snapshots().size(), 2u);
}

// Auto mode: a session that starts single-hop answers a peer that speaks multi-hop on the
// multi-hop port and comes Up there; a session fixed to single-hop does not.
TEST(BfdServiceAdd, AutoFollowsThePeersHopKind) {
  for (bool follow : {true, false}) {
    SCOPED_TRACE(follow);
    Service a(Options({}, kMoved));
    Service b(Options(kMoved, {}));
    SessionParams pa = Params("127.0.0.2", "127.0.0.1", false);
    pa.followPeer = follow;
    auto ida = a.Add(pa);
    auto idb = b.Add(Params("127.0.0.1", "127.0.0.2", true));
    ASSERT_TRUE(ida && idb);
    auto up = WaitFor(b, *idb, IsUp, follow ? 6s : 1500ms);
    EXPECT_EQ(up.has_value(), follow);
    auto snap = a.Snapshot(*ida);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->params.multihop, follow);
    EXPECT_EQ(snap->view.state == State::Up, follow);
  }
}

// A single-hop session takes only packets sent with TTL 255 (RFC 5881 5).
// Sends a Down packet from 127.0.0.2 with `ttl` to `port` of 127.0.0.1; true when the session
// then reaches Init (within 2 s; a packet that is dropped is given 300 ms).
bool ReachesInit(Service& s, SessionId id, int ttl, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)), 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000002);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
  ControlPacket p;
  p.state = State::Down;
  p.detectMult = 3;
  p.myDiscriminator = 77;
  p.desiredMinTx = 1s;
  p.requiredMinRx = 1s;
  auto bytes = Encode(p);
  sockaddr_in to = from;
  to.sin_addr.s_addr = htonl(0x7f000001);
  to.sin_port = htons(port);
  EXPECT_EQ(
      ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
      ssize_t(bytes.size()));
  ::close(fd);
  auto snap = WaitFor(
      s, id, [](const SessionSnapshot& x) { return x.view.state == State::Init; },
      ttl == 255 ? 2s : 300ms);
  return snap.has_value();
}

// A single-hop session takes only packets sent with TTL 255 (RFC 5881 5); a multi-hop one
// any TTL, unless it carries the BGP session's GTSM minimum.
TEST(BfdServiceAdd, ReceivedTtlRules) {
  struct Case {
    bool multihop;
    int minTtl;
    int ttl;
    bool taken;
  };
  for (const Case& c :
       {Case{false, 0, 254, false}, Case{false, 0, 255, true}, Case{true, 0, 2, true},
        Case{true, 255, 254, false}, Case{true, 255, 255, true}}) {
    SCOPED_TRACE(fmt::format("multihop {} min {} ttl {}", c.multihop, c.minTtl, c.ttl));
    Service s(Options(kMoved, {}));
    SessionParams p = Params("127.0.0.2", "127.0.0.1", c.multihop);
    p.minTtl = c.minTtl;
    auto id = s.Add(p);
    ASSERT_TRUE(id);
    EXPECT_EQ(ReachesInit(s, *id, c.ttl, kMoved.For(c.multihop ? Hop::Multi : Hop::Single)),
              c.taken);
  }
}

// Timers a loaded machine keeps easily: 900 ms of detection.
SessionParams Slow(const char* peer, const char* local) {
  SessionParams p = Params(peer, local, false);
  p.minTx = p.minRx = 300ms;
  return p;
}

bool IsSlowUp(const SessionSnapshot& s) {
  return s.view.state == State::Up && !s.view.pollActive && s.view.detectionTime == 900ms;
}

// A service hands its Up session to the next one: the remote never sees it go Down, the
// discriminators stay, and the next Add of the same session is answered by it.
TEST(BfdServiceHandover, UpSessionStaysUp) {
  Downs remoteDowns;
  Service remote(Options(kMoved, {}, remoteDowns.Handler()));
  auto idr = remote.Add(Slow("127.0.0.1", "127.0.0.2"));
  auto first = std::make_unique<Service>(Options({}, kMoved));
  auto id = first->Add(Slow("127.0.0.2", "127.0.0.1"));
  ASSERT_TRUE(id && idr);
  ASSERT_TRUE(WaitFor(*first, *id, IsSlowUp, 15s));
  ASSERT_TRUE(WaitFor(remote, *idr, IsSlowUp, 15s));

  Handover h = first->Export();
  EXPECT_TRUE(first->Snapshots().empty());
  first.reset();                        // sends nothing
  EXPECT_EQ(h.descriptors.size(), 2u);  // the receiver and the sender
  Service next(Options({}, kMoved), std::move(h));
  auto snap = next.Snapshot(*id);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->resumed);
  EXPECT_EQ(snap->view.state, State::Up);
  EXPECT_EQ(snap->view.remoteDiscriminator, *idr);

  // Several detection times: the remote stays Up and keeps hearing the same discriminator.
  EXPECT_FALSE(remoteDowns.Wait(3s)) << "the remote saw the session go Down";
  auto r = remote.Snapshot(*idr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->view.state, State::Up);
  EXPECT_EQ(r->view.remoteDiscriminator, *id);
  EXPECT_EQ(next.Add(Slow("127.0.0.2", "127.0.0.1")), *id) << "claimed, not a second session";
  EXPECT_EQ(next.RemoveUnclaimed(), 0u);
  EXPECT_EQ(next.Snapshots().size(), 1u);
}

// The export sends every session's next packet at once, so the remote's detection timer
// starts from the export: a listener on the remote's port hears it although the schedule (a
// 10 s interval) would send nothing for 7.5 s or more.
TEST(BfdServiceHandover, ExportSendsOnceMore) {
  base::UniqueFd remote(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(0x7f000001);
  at.sin_port = htons(kMoved.singleHop);
  ASSERT_EQ(::bind(remote.get(), reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
  auto heard = [&](std::chrono::milliseconds limit) {
    pollfd p{remote.get(), POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) != 1) return std::optional<ControlPacket>{};
    std::array<std::uint8_t, 128> buf{};
    ssize_t n = ::recv(remote.get(), buf.data(), buf.size(), 0);
    auto d =
        Decode(std::span<const std::uint8_t>(buf.data(), std::size_t(std::max<ssize_t>(n, 0))));
    return d ? std::optional<ControlPacket>(*d) : std::nullopt;
  };
  Service first(Options({}, kMoved));
  SessionParams p = Params("127.0.0.1", "127.0.0.2", false);
  p.minTx = p.minRx = 10s;
  auto id = first.Add(p);
  ASSERT_TRUE(id);
  ASSERT_TRUE(heard(5s)) << "the first packet";
  Handover h = first.Export();
  auto last = heard(5s);
  ASSERT_TRUE(last) << "no packet at the export";
  EXPECT_EQ(last->myDiscriminator, *id);
  EXPECT_FALSE(heard(300ms)) << "the exported session goes on sending";
}

// A Down that comes while the service has no handler yet (resumed before the BGP side exists)
// reaches the handler once it is set.
TEST(BfdServiceHandover, DownBeforeTheHandlerIsKept) {
  Service a(Options({}, kMoved));
  Service b(Options(kMoved, {}));
  auto ida = a.Add(Params("127.0.0.2", "127.0.0.1", false));
  auto idb = b.Add(Params("127.0.0.1", "127.0.0.2", false));
  ASSERT_TRUE(ida && idb);
  ASSERT_TRUE(WaitFor(a, *ida, IsUp));
  ASSERT_TRUE(b.Remove(*idb));
  ASSERT_TRUE(
      WaitFor(a, *ida, [](const SessionSnapshot& x) { return x.view.state == State::Down; }));
  Downs downs;
  a.OnDown(downs.Handler());
  auto e = downs.Wait(2s);
  ASSERT_TRUE(e) << "the Down before the handler was lost";
  EXPECT_EQ(e->id, *ida);
  EXPECT_TRUE(e->adminDown);
}

// A resumed session asked for with other settings is removed with AdminDown (no failure at
// the remote) and started afresh with the new ones.
TEST(BfdServiceHandover, OtherSettingsStartAfresh) {
  Downs remoteDowns;
  Service remote(Options(kMoved, {}, remoteDowns.Handler()));
  ASSERT_TRUE(remote.Add(Slow("127.0.0.1", "127.0.0.2")));
  auto first = std::make_unique<Service>(Options({}, kMoved));
  auto id = first->Add(Slow("127.0.0.2", "127.0.0.1"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(WaitFor(*first, *id, IsSlowUp, 15s));
  Service next(Options({}, kMoved), first->Export());
  first.reset();
  SessionParams other = Slow("127.0.0.2", "127.0.0.1");
  other.multiplier = 5;
  auto fresh = next.Add(other);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_NE(*fresh, *id);
  ASSERT_EQ(next.Snapshots().size(), 1u);
  EXPECT_FALSE(next.Snapshots()[0].resumed);
  auto e = remoteDowns.Wait(5s);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->adminDown);
  EXPECT_FALSE(e->PathFailure());
}

// What cannot be trusted is left out: the session starts afresh through Add, and the resumed
// one that nobody claims is removed.
TEST(BfdServiceHandover, RefusedStartsAfresh) {
  struct Case {
    const char* name;
    std::function<void(Handover&)> spoil;
    bool resumed;
  };
  auto senderFd = [](const Handover& h) {
    auto p = ParseHandover(h.state);
    return p && !p->state.sessions.empty() ? p->state.sessions[0].fd : -1;
  };
  // Puts a fresh socket of `type` where the sender's descriptor was.
  auto replaceSender = [&](int type) {
    return [&, type](Handover& h) {
      int other = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
      ASSERT_GE(::dup2(other, senderFd(h)), 0);
      ::close(other);
    };
  };
  const Case cases[] = {
      {"as exported", [](Handover&) {}, true},
      {"garbage",
       [](Handover& h) {
         h.state =
             "\x7f"
             "ELF...";
       },
       false},
      {"unknown version",
       [](Handover& h) { h.state.replace(0, h.state.find(' ', 13), "bfd-handover 9"); }, false},
      {"descriptors not handed over", [](Handover& h) { h.descriptors.clear(); }, false},
      {"sender replaced by a TCP socket", replaceSender(SOCK_STREAM), false},
      {"sender replaced by a UDP socket of another port", replaceSender(SOCK_DGRAM), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = std::make_unique<Service>(Options({}, kMoved));
    auto id = first->Add(Slow("127.0.0.2", "127.0.0.1"));
    ASSERT_TRUE(id);
    Handover h = first->Export();
    first.reset();
    c.spoil(h);
    Service next(Options({}, kMoved), std::move(h));
    EXPECT_EQ(next.Snapshots().size(), c.resumed ? 1u : 0u);
    if (c.resumed) {
      EXPECT_EQ(next.RemoveUnclaimed(), 1u) << "no Add asked for it";
      EXPECT_TRUE(next.Snapshots().empty());
    }
    auto fresh = next.Add(Slow("127.0.0.2", "127.0.0.1"));
    ASSERT_TRUE(fresh) << fresh.error().message();
    auto snap = next.Snapshot(*fresh);
    ASSERT_TRUE(snap);
    EXPECT_FALSE(snap->resumed);
  }
}

}  // namespace
}  // namespace bfd
