// The handover text between two agent processes: a round trip keeps every value, and a text
// that is garbage, cut short, of another version or with impossible values is refused (the
// whole text) or loses the one line (the rest goes on). A session saved and restored on
// simulated time stays Up, speaks at once, and times out when the original would have.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bfd/handover.h"

namespace bfd {
namespace {

using namespace std::chrono_literals;

const TimePoint kStart{};

Random NoJitter() {
  return [](std::uint32_t) { return 0u; };
}

HandoverState Sample() {
  HandoverState h;
  h.savedAtNs = 123456789012;
  h.receivers = {{Hop::Single, false, {}, 5}, {Hop::Multi, true, base::ParseIP("2001:db8::1"), 6}};
  SessionRecord s;
  s.id = 0xfffffffe;
  s.params.peer = base::ParseIP("192.0.2.1");
  s.params.local = base::ParseIP("192.0.2.2");
  s.params.followPeer = true;
  s.params.minTtl = 254;
  s.params.minTx = 300ms;
  s.params.minRx = 250ms;
  s.params.multiplier = 3;
  s.hop = Hop::Multi;
  s.params.multihop = true;
  s.fd = 7;
  s.sourcePort = 50123;
  s.state = SessionState{State::Up,
                         State::Up,
                         Diagnostic::None,
                         Diagnostic::ControlDetectionTimeExpired,
                         Diagnostic::PathDown,
                         true,
                         42,
                         300ms,
                         250ms,
                         300ms,
                         250ms,
                         false,
                         300ms,
                         400ms,
                         4,
                         false,
                         120ms};
  SessionRecord v6 = s;
  v6.id = 1;
  v6.params.peer = base::ParseIP("2001:db8::2");
  v6.params.local = {};
  v6.hop = Hop::Single;
  v6.params.multihop = false;
  v6.params.followPeer = false;
  v6.state.state = State::Down;
  v6.state.remoteDiscriminator = 0;
  v6.state.sinceReceived.reset();
  h.sessions = {s, v6};
  return h;
}

void ExpectSameSession(const SessionRecord& a, const SessionRecord& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_TRUE(a.params.peer.Equal(b.params.peer));
  EXPECT_EQ(a.params.local.String(), b.params.local.String());
  EXPECT_EQ(a.params.multihop, b.params.multihop);
  EXPECT_EQ(a.params.followPeer, b.params.followPeer);
  EXPECT_EQ(a.params.minTtl, b.params.minTtl);
  EXPECT_EQ(a.params.minTx, b.params.minTx);
  EXPECT_EQ(a.params.minRx, b.params.minRx);
  EXPECT_EQ(a.params.multiplier, b.params.multiplier);
  EXPECT_EQ(a.hop, b.hop);
  EXPECT_EQ(a.fd, b.fd);
  EXPECT_EQ(a.sourcePort, b.sourcePort);
  EXPECT_EQ(a.state, b.state);
}

TEST(BfdHandover, RoundTrip) {
  const HandoverState h = Sample();
  auto text = FormatHandover(h);
  auto back = ParseHandover(text);
  ASSERT_TRUE(back) << back.error().message() << "\n" << text;
  EXPECT_TRUE(back->skipped.empty()) << back->skipped.front();
  EXPECT_EQ(back->state.savedAtNs, h.savedAtNs);
  ASSERT_EQ(back->state.receivers.size(), 2u);
  EXPECT_EQ(back->state.receivers[0].hop, Hop::Single);
  EXPECT_FALSE(back->state.receivers[0].local.IsSet());
  EXPECT_EQ(back->state.receivers[1].ipv6, true);
  EXPECT_TRUE(back->state.receivers[1].local.Equal(base::ParseIP("2001:db8::1")));
  EXPECT_EQ(back->state.receivers[1].fd, 6);
  ASSERT_EQ(back->state.sessions.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) ExpectSameSession(back->state.sessions[i], h.sessions[i]);
  EXPECT_EQ(FormatHandover(back->state), text);
}

TEST(BfdHandover, WholeTextRefused) {
  const std::string good = FormatHandover(Sample());
  const std::string cases[] = {
      "",
      "garbage\n",
      "\x01\x02\xff",
      good.substr(0, 10),                 // cut inside the first line
      "bfd-handover 2 saved_at_ns=1\n",   // a version this build does not know
      "bfd-handover saved_at_ns=1\n",     // no version
      "bfd-handover 1\n",                 // no time of the export
      "bfd-handover 1 saved_at_ns=-5\n",  // a time before the clock's start
      "bfd-handover 1 saved_at_ns=99999999999999999999\n",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(ParseHandover(c));
  }
}

// Each line that does not hold what a session or receiver can be is left out alone.
TEST(BfdHandover, BadLinesLeftOut) {
  const std::string text = FormatHandover(Sample());
  const std::string session = text.substr(text.find("session id=4294967294"));
  const std::string line = session.substr(0, session.find('\n'));
  auto with = [&](std::string_view from, std::string_view to) {
    std::string l = line;
    auto at = l.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return l.replace(at, from.size(), to);
  };
  const std::string head = "bfd-handover 1 saved_at_ns=1\n";
  const std::string cases[] = {
      line.substr(0, line.size() / 2),  // cut short
      with("id=4294967294", "id=0"),
      with("id=4294967294", "id=4294967296"),
      with("peer=192.0.2.1", "peer=-"),
      with("peer=192.0.2.1", "peer=banana"),
      with("local=192.0.2.2", "local=2001:db8::9"),
      with("hop=multi", "hop=triple"),
      with("mult=3", "mult=0"),
      with("min_tx_us=300000", "min_tx_us=0"),
      with("min_rx_us=250000", "min_rx_us=4294967296"),
      with("source_port=50123", "source_port=80"),
      with("fd=7", "fd=-1"),
      with("state=3", "state=4"),
      with("remote_id=42", "remote_id=0"),  // Up without the remote's discriminator
      with("follow=1", "follow=yes"),
      with("since_rx_us=120000", "since_rx_us=12x"),
      "receiver hop=single family=5 local=- fd=5",
      "receiver hop=single family=4 local=2001:db8::1 fd=5",
      "receiver hop=single family=4 local=-",
      "router id=1",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    auto p = ParseHandover(head + c + "\n" + line + "\n");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->skipped.size(), 1u);
    EXPECT_TRUE(p->state.receivers.empty());
    ASSERT_EQ(p->state.sessions.size(), 1u) << "the good line goes on";
    EXPECT_EQ(p->state.sessions[0].id, 0xfffffffe);
  }
}

ControlPacket Remote(State st, bool final = false) {
  ControlPacket p;
  p.state = st;
  p.final = final;
  p.detectMult = 3;
  p.myDiscriminator = 99;
  p.yourDiscriminator = 11;
  p.desiredMinTx = 300ms;
  p.requiredMinRx = 300ms;
  return p;
}

// Saved 100 ms after the remote was last heard and restored 200 ms later: the restored session
// is the same Up session, sends at once and times out 600 ms on, as the original would have.
TEST(BfdHandover, RestoredSessionGoesOn) {
  const SessionConfig cfg{11, 300ms, 300ms, 3};
  Session a(cfg, NoJitter(), kStart);
  (void)a.Expire(kStart);
  (void)a.Receive(Remote(State::Init), kStart);
  const TimePoint heard = kStart + 10ms;
  (void)a.Receive(Remote(State::Up, true), heard);  // ends our Poll Sequence
  ASSERT_EQ(a.View().state, State::Up);
  ASSERT_FALSE(a.View().pollActive);
  ASSERT_EQ(a.View().detectionTime, 900ms);

  const SessionState saved = a.Save(heard + 100ms);
  ASSERT_EQ(saved.sinceReceived, 100ms);
  const TimePoint at = kStart + 10s;  // another process, another time
  Session b = Session::Restore(cfg, NoJitter(), saved, 200ms, at);
  EXPECT_EQ(b.Save(at).state, State::Up);
  const SessionView va = a.View(), vb = b.View();
  EXPECT_EQ(vb.remoteDiscriminator, 99u);
  EXPECT_EQ(vb.localDiscriminator, 11u);
  EXPECT_EQ(vb.txInterval, va.txInterval);
  EXPECT_EQ(vb.detectionTime, va.detectionTime);
  EXPECT_TRUE(vb.everUp);

  EXPECT_EQ(b.NextDeadline(), at) << "the next packet leaves at once";
  Step first = b.Expire(at);
  ASSERT_EQ(first.send.size(), 1u);
  EXPECT_EQ(first.send[0].state, State::Up);
  EXPECT_EQ(first.send[0].yourDiscriminator, 99u);
  EXPECT_EQ(first.send[0].desiredMinTx, 300ms);
  EXPECT_FALSE(first.send[0].controlPlaneIndependent) << "C = 0: it fails with the agent's BGP";
  EXPECT_FALSE(first.transition);

  EXPECT_FALSE(b.Expire(at + 599ms).transition);
  EXPECT_EQ(b.View().state, State::Up);
  Step down = b.Expire(at + 600ms);
  ASSERT_TRUE(down.transition);
  EXPECT_EQ(down.transition->diagnostic, Diagnostic::ControlDetectionTimeExpired);

  // A handover slower than the detection time: Down at the first look, unless heard before.
  Session late = Session::Restore(cfg, NoJitter(), saved, 2s, at);
  EXPECT_TRUE(late.Expire(at).transition);
  Session heardAgain = Session::Restore(cfg, NoJitter(), saved, 2s, at);
  (void)heardAgain.Receive(Remote(State::Up), at);
  EXPECT_FALSE(heardAgain.Expire(at).transition);
  EXPECT_EQ(heardAgain.View().state, State::Up);
}

}  // namespace
}  // namespace bfd
