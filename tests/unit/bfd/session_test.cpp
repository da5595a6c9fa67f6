// The asynchronous-mode state machine on simulated time: the reception table of RFC 5880
// 6.8.6, slow start and the Poll Sequence to the configured intervals, jitter bounds,
// detection time, and two sessions brought Up against each other over a simulated link.
#include <deque>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bfd/session.h"

namespace bfd {
namespace {

using namespace std::chrono_literals;

const TimePoint kStart{};

// A random source that always answers the same share of its range: 0 (no jitter) to 1 (most).
Random Fixed(double share) {
  return [share](std::uint32_t n) { return n == 0 ? 0 : std::uint32_t(share * (n - 1)); };
}

SessionConfig Config(std::uint32_t disc, std::uint8_t mult = 3) {
  return SessionConfig{disc, 300ms, 300ms, mult};
}

ControlPacket From(State s, std::uint32_t yours = 1, Micros tx = 300ms, Micros rx = 300ms) {
  ControlPacket p;
  p.state = s;
  p.detectMult = 3;
  p.myDiscriminator = 99;
  p.yourDiscriminator = yours;
  p.desiredMinTx = tx;
  p.requiredMinRx = rx;
  return p;
}

// Brings a fresh session (discriminator 1) into `s` by what a remote would send.
Session InState(State s) {
  Session x(Config(1), Fixed(0), kStart);
  (void)x.Expire(kStart);
  if (s == State::Init) (void)x.Receive(From(State::Down, 0), kStart);
  if (s == State::Up) (void)x.Receive(From(State::Init), kStart);
  EXPECT_EQ(x.View().state, s);
  return x;
}

TEST(BfdSession, ReceptionTable) {
  using S = State;
  using D = Diagnostic;
  struct Case {
    S local, received, want;
    std::optional<D> diag;  // the transition's diagnostic; none when the state stays
  };
  const Case cases[] = {
      {S::Down, S::Down, S::Init, D::None},
      {S::Down, S::Init, S::Up, D::None},
      {S::Down, S::Up, S::Down, {}},
      {S::Down, S::AdminDown, S::Down, {}},
      {S::Init, S::Down, S::Init, {}},
      {S::Init, S::Init, S::Up, D::None},
      {S::Init, S::Up, S::Up, D::None},
      {S::Init, S::AdminDown, S::Down, D::NeighborSignaledSessionDown},
      {S::Up, S::Down, S::Down, D::NeighborSignaledSessionDown},
      {S::Up, S::Init, S::Up, {}},
      {S::Up, S::Up, S::Up, {}},
      {S::Up, S::AdminDown, S::Down, D::NeighborSignaledSessionDown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} receives {}", StateName(c.local), StateName(c.received)));
    Session s = InState(c.local);
    ControlPacket p = From(c.received, c.received == S::AdminDown || c.received == S::Down ? 0 : 1);
    p.diagnostic = D::PathDown;  // handed on with the transition
    Step step = s.Receive(p, kStart + 1ms);
    EXPECT_EQ(s.View().state, c.want);
    ASSERT_EQ(step.transition.has_value(), c.diag.has_value());
    if (step.transition) {
      EXPECT_EQ(step.transition->from, c.local);
      EXPECT_EQ(step.transition->to, c.want);
      EXPECT_EQ(step.transition->diagnostic, *c.diag);
      EXPECT_EQ(step.transition->remoteState, c.received);
      EXPECT_EQ(step.transition->remoteDiagnostic, D::PathDown);
    }
    EXPECT_EQ(s.View().remoteDiscriminator, 99u);
    EXPECT_TRUE(step.send.empty()) << "only a Poll is answered outside the schedule";
  }
}

TEST(BfdSession, SlowStartThenPollToConfiguredIntervals) {
  Session s(Config(1), Fixed(0), kStart);
  Step first = s.Expire(kStart);
  ASSERT_EQ(first.send.size(), 1u);
  EXPECT_EQ(first.send[0].state, State::Down);
  EXPECT_EQ(first.send[0].desiredMinTx, 1s) << "at least 1 s until Up";
  EXPECT_EQ(first.send[0].requiredMinRx, 300ms);
  EXPECT_EQ(first.send[0].yourDiscriminator, 0u);
  EXPECT_FALSE(first.send[0].poll);
  EXPECT_EQ(s.NextDeadline(), kStart + 1s);

  (void)s.Receive(From(State::Init, 1, 1s), kStart + 100ms);
  ASSERT_EQ(s.View().state, State::Up);
  // The faster rate takes effect at once (a decrease of Desired Min TX needs no wait) ...
  EXPECT_EQ(s.NextDeadline(), kStart + 300ms);
  Step poll = s.Expire(kStart + 300ms);
  ASSERT_EQ(poll.send.size(), 1u);
  EXPECT_TRUE(poll.send[0].poll);
  EXPECT_EQ(poll.send[0].desiredMinTx, 300ms);
  EXPECT_EQ(poll.send[0].yourDiscriminator, 99u);
  // ... and P stays on every packet until the Final.
  Step again = s.Expire(kStart + 600ms);
  ASSERT_EQ(again.send.size(), 1u);
  EXPECT_TRUE(again.send[0].poll);
  EXPECT_TRUE(s.View().pollActive);

  ControlPacket fin = From(State::Up, 1, 300ms);
  fin.final = true;
  (void)s.Receive(fin, kStart + 610ms);
  EXPECT_FALSE(s.View().pollActive);
  Step after = s.Expire(kStart + 900ms);
  ASSERT_EQ(after.send.size(), 1u);
  EXPECT_FALSE(after.send[0].poll);
  EXPECT_EQ(s.View().txInterval, 300ms);
  EXPECT_EQ(s.View().rxInterval, 300ms);
  EXPECT_EQ(s.View().detectionTime, 900ms);
}

TEST(BfdSession, PollIsAnsweredAtOnceWithFinal) {
  Session s = InState(State::Up);
  ControlPacket p = From(State::Up, 1, 50ms, 500ms);
  p.poll = true;
  Step step = s.Receive(p, kStart + 10ms);
  ASSERT_EQ(step.send.size(), 1u);
  EXPECT_TRUE(step.send[0].final);
  EXPECT_FALSE(step.send[0].poll) << "our own Poll Sequence is running, yet P and F never meet";
  // The remote's new values count from this packet on.
  EXPECT_EQ(s.View().txInterval, 500ms);
  EXPECT_EQ(s.View().rxInterval, 300ms);
  EXPECT_EQ(s.View().detectionTime, 900ms);
}

TEST(BfdSession, JitterBounds) {
  struct Case {
    std::uint8_t mult;
    double share;
    Micros want;  // interval after the jitter, of 1 s
  };
  const Case cases[] = {
      {3, 0.0, 1000ms}, {3, 1.0, 750ms}, {1, 0.0, 900ms}, {1, 1.0, 750ms}, {2, 0.5, 875ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("mult {} share {}", c.mult, c.share));
    Session s(Config(1, c.mult), Fixed(c.share), kStart);
    (void)s.Expire(kStart);
    EXPECT_EQ(s.NextDeadline() - kStart, c.want);
  }
}

TEST(BfdSession, NothingPeriodicWhileRemoteRequiresZero) {
  Session s = InState(State::Init);
  (void)s.Receive(From(State::Down, 0, 1s, 0us), kStart + 1ms);
  EXPECT_TRUE(s.Expire(kStart + 10s).send.empty());
  // A packet asking again restarts the schedule.
  (void)s.Receive(From(State::Down, 0, 1s, 300ms), kStart + 10s);
  EXPECT_EQ(s.Expire(kStart + 10s).send.size(), 1u);
}

TEST(BfdSession, DetectionTimeExpiry) {
  Session s = InState(State::Up);
  ControlPacket fin = From(State::Up, 1, 300ms);
  fin.final = true;
  const TimePoint last = kStart + 500ms;
  (void)s.Receive(fin, last);
  ASSERT_EQ(s.View().detectionTime, 900ms);
  // Transmissions before the expiry are no failure.
  for (TimePoint t = kStart; t < last + 900ms; t = s.NextDeadline()) {
    Step step = s.Expire(t);
    EXPECT_FALSE(step.transition);
  }
  Step step = s.Expire(last + 900ms);
  ASSERT_TRUE(step.transition);
  EXPECT_EQ(step.transition->from, State::Up);
  EXPECT_EQ(step.transition->to, State::Down);
  EXPECT_EQ(step.transition->diagnostic, Diagnostic::ControlDetectionTimeExpired);
  SessionView v = s.View();
  EXPECT_EQ(v.remoteDiscriminator, 0u);
  EXPECT_EQ(v.lastDiagnostic, Diagnostic::ControlDetectionTimeExpired);
  EXPECT_TRUE(v.everUp);
  // Back to slow start, announcing Down with the reason.
  TimePoint next = s.NextDeadline();
  Step down = s.Expire(next);
  ASSERT_EQ(down.send.size(), 1u);
  EXPECT_EQ(down.send[0].state, State::Down);
  EXPECT_EQ(down.send[0].diagnostic, Diagnostic::ControlDetectionTimeExpired);
  EXPECT_EQ(down.send[0].desiredMinTx, 1s);
  EXPECT_EQ(down.send[0].yourDiscriminator, 0u);
}

TEST(BfdSession, AdminDownStopsEverything) {
  Session s = InState(State::Up);
  ControlPacket p = s.AdminDown();
  EXPECT_EQ(p.state, State::AdminDown);
  EXPECT_EQ(p.diagnostic, Diagnostic::AdministrativelyDown);
  EXPECT_EQ(s.NextDeadline(), TimePoint::max());
  EXPECT_FALSE(s.Receive(From(State::Up), kStart + 1s).transition);
}

// The packet sent ahead of schedule before a handover: the session's current one, and the
// schedule goes on a whole interval from it; none where periodic packets are not allowed.
TEST(BfdSession, TransmitNowRestartsTheSchedule) {
  Session s = InState(State::Up);
  ControlPacket fin = From(State::Up, 1, 300ms);
  fin.final = true;
  const TimePoint now = kStart + 500ms;
  (void)s.Receive(fin, now);  // at 300 ms x 3 now; the next packet was due at 300 ms
  ASSERT_EQ(s.NextDeadline(), kStart + 300ms);
  auto p = s.TransmitNow(now);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->state, State::Up);
  EXPECT_EQ(p->myDiscriminator, 1u);
  EXPECT_EQ(p->yourDiscriminator, 99u);
  EXPECT_EQ(s.NextDeadline(), now + 300ms);  // Fixed(0): no jitter

  Session quiet = InState(State::Init);
  (void)quiet.Receive(From(State::Down, 0, 1s, 0us), kStart + 1ms);
  EXPECT_FALSE(quiet.TransmitNow(kStart + 2ms)) << "the remote asks for no packets";
  (void)s.AdminDown();
  EXPECT_FALSE(s.TransmitNow(now + 1ms));
}

// Two sessions over a link with a fixed delay and a switch that drops everything.
struct Link {
  Session a{SessionConfig{11, 300ms, 300ms, 3}, Fixed(0.3), kStart};
  Session b{SessionConfig{22, 300ms, 300ms, 3}, Fixed(0.7), kStart + 123ms};
  struct InFlight {
    TimePoint at;
    bool toB;
    ControlPacket p;
  };
  std::deque<InFlight> wire;
  TimePoint now = kStart;
  bool cut = false;
  std::vector<std::pair<TimePoint, Transition>> transitionsA, transitionsB;
  std::vector<std::pair<TimePoint, ControlPacket>> sentByA;

  void Take(bool fromA, const Step& s) {
    for (const auto& p : s.send) {
      if (fromA) sentByA.push_back({now, p});
      if (!cut) wire.push_back({now + 2ms, fromA, p});
    }
    if (s.transition) (fromA ? transitionsA : transitionsB).push_back({now, *s.transition});
  }
  void RunUntil(TimePoint end) {
    for (int guard = 0; guard < 100000; ++guard) {
      TimePoint next = std::min(a.NextDeadline(), b.NextDeadline());
      if (!wire.empty()) next = std::min(next, wire.front().at);
      if (next > end) break;
      now = next;
      if (!wire.empty() && wire.front().at == now) {
        InFlight f = wire.front();
        wire.pop_front();
        Take(!f.toB, (f.toB ? b : a).Receive(f.p, now));
        continue;
      }
      if (a.NextDeadline() == now) Take(true, a.Expire(now));
      if (b.NextDeadline() == now) Take(false, b.Expire(now));
    }
    now = end;
  }
};

TEST(BfdSession, TwoSessionsComeUpNegotiateAndDetectACut) {
  Link l;
  l.RunUntil(kStart + 5s);
  ASSERT_EQ(l.a.View().state, State::Up);
  ASSERT_EQ(l.b.View().state, State::Up);
  ASSERT_FALSE(l.transitionsA.empty());
  TimePoint upA = l.transitionsA.back().first;
  EXPECT_LT(upA, kStart + 3s) << "slow start brings a session Up within a few seconds";
  EXPECT_EQ(l.a.View().remoteDiscriminator, 22u);
  EXPECT_EQ(l.b.View().remoteDiscriminator, 11u);
  for (const Session* s : {&l.a, &l.b}) {
    EXPECT_FALSE(s->View().pollActive);
    EXPECT_EQ(s->View().txInterval, 300ms);
    EXPECT_EQ(s->View().detectionTime, 900ms);
  }
  // Before Up A kept at least 750 ms between packets; well after it, 225-300 ms.
  for (std::size_t i = 1; i < l.sentByA.size(); ++i) {
    auto [t, p] = l.sentByA[i];
    auto gap = t - l.sentByA[i - 1].first;
    if (t <= upA) {
      EXPECT_GE(gap, 750ms);
    } else if (t > upA + 1s) {
      EXPECT_GE(gap, 225ms);
      EXPECT_LE(gap, 300ms);
      EXPECT_FALSE(p.poll);
    }
  }

  l.cut = true;
  TimePoint cutAt = l.now;
  l.RunUntil(cutAt + 3s);
  ASSERT_FALSE(l.transitionsA.empty());
  auto [downAt, t] = l.transitionsA.back();
  EXPECT_EQ(t.to, State::Down);
  EXPECT_EQ(t.diagnostic, Diagnostic::ControlDetectionTimeExpired);
  // The last packet came at most one interval before the cut; detection is 900 ms after it.
  EXPECT_GT(downAt - cutAt, 600ms);
  EXPECT_LE(downAt - cutAt, 900ms);

  // Healed, both come back Up.
  l.cut = false;
  l.RunUntil(l.now + 5s);
  EXPECT_EQ(l.a.View().state, State::Up);
  EXPECT_EQ(l.b.View().state, State::Up);
}

}  // namespace
}  // namespace bfd
