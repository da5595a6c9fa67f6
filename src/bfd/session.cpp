#include "bfd/session.h"

#include <algorithm>

namespace bfd {

Session::Session(SessionConfig config, Random random, TimePoint now)
    : config_(config), random_(std::move(random)), nextTx_(now) {
  v_.desiredMinTx = std::max(config.desiredMinTx, kSlowTxInterval);
  v_.requiredMinRx = config.requiredMinRx;
  v_.txInUse = v_.desiredMinTx;
  v_.rxInUse = v_.requiredMinRx;
}

ControlPacket Session::Packet() const {
  ControlPacket p;
  p.diagnostic = v_.localDiagnostic;
  p.state = v_.state;
  p.poll = v_.pollActive;
  // C = 0: this BFD runs in the process of the BGP it protects, so it fails with that control
  // plane (RFC 5880 4.1). A planned restart hands the sessions over and keeps them Up; a BFD
  // Down means the agent or its host is gone, and the routers measured (BIRD, FRR) act on it
  // the same whichever C they hear.
  p.controlPlaneIndependent = false;
  p.detectMult = config_.detectMult;
  p.myDiscriminator = config_.localDiscriminator;
  p.yourDiscriminator = v_.remoteDiscriminator;
  p.desiredMinTx = v_.desiredMinTx;
  p.requiredMinRx = v_.requiredMinRx;
  return p;
}

Micros Session::TxInterval() const {
  return std::max(v_.txInUse, v_.remoteMinRx);
}
Micros Session::RxInterval() const {
  return std::max(v_.rxInUse, v_.remoteDesiredMinTx);
}
Micros Session::DetectionTime() const {
  return RxInterval() * v_.remoteDetectMult;
}

bool Session::PeriodicAllowed() const {
  // RFC 5880 6.8.7: nothing while the remote asks for nothing, nor while it runs demand mode
  // over a session that is Up on both sides.
  if (v_.remoteMinRx.count() == 0) return false;
  return !(v_.remoteDemand && v_.state == State::Up && v_.remoteState == State::Up);
}

// With a multiplier of 1 a single interval is the whole detection time, so at least 10 % is kept
// as margin. A cut of 2500 turns 300 ms into 225 ms; multiplying before dividing keeps the
// precision.
Micros Session::Jittered(Micros interval) {
  // RFC 5880 6.8.7: 75-100 % of the interval, 75-90 % with a Detect Mult of 1; in basis points.
  std::uint32_t cut = config_.detectMult == 1 ? 1000 + random_(1501) : random_(2501);
  return interval * (10000 - cut) / 10000;
}

// The caller takes `before` ahead of its change. An unchanged interval keeps the existing plan, so
// incoming packets cannot keep postponing ours. A new interval counts from the last transmission:
// going from 1 s to 300 ms when 400 ms have passed makes the packet due at once.
void Session::Reschedule(Micros before, TimePoint now) {
  if (!PeriodicAllowed()) {
    nextTx_.reset();
    return;
  }
  if (nextTx_ && TxInterval() == before) return;
  nextTx_ = lastTx_ ? *lastTx_ + Jittered(TxInterval()) : now;
}

void Session::SetLocalIntervals(Micros desiredMinTx, Micros requiredMinRx, TimePoint now) {
  if (desiredMinTx == v_.desiredMinTx && requiredMinRx == v_.requiredMinRx) return;
  Micros before = TxInterval();
  if (v_.state == State::Up) {
    // A slower transmission or a shorter detection waits until the remote has confirmed the
    // new values, so that it never declares the session down on the old ones.
    v_.txInUse = std::min(v_.txInUse, desiredMinTx);
    v_.rxInUse = std::max(v_.rxInUse, requiredMinRx);
    v_.pollActive = true;
  } else {
    v_.txInUse = desiredMinTx;
    v_.rxInUse = requiredMinRx;
  }
  v_.desiredMinTx = desiredMinTx;
  v_.requiredMinRx = requiredMinRx;
  Reschedule(before, now);
}

void Session::EndPoll(TimePoint now) {
  Micros before = TxInterval();
  v_.pollActive = false;
  v_.txInUse = v_.desiredMinTx;
  v_.rxInUse = v_.requiredMinRx;
  Reschedule(before, now);
}

void Session::ChangeState(State to, Diagnostic diag, Step& step) {
  if (to == v_.state) return;
  step.transition = Transition{v_.state, to, diag, v_.remoteState, v_.remoteDiagnostic};
  v_.state = to;
  v_.localDiagnostic = diag;
  if (to == State::Down || to == State::AdminDown) v_.lastDiagnostic = diag;
  if (to == State::Up) v_.everUp = true;
}

Step Session::Receive(const ControlPacket& p, TimePoint now) {
  Step step;
  if (v_.state == State::AdminDown) return step;
  Micros before = TxInterval();
  v_.remoteDiscriminator = p.myDiscriminator;
  v_.remoteState = p.state;
  v_.remoteDiagnostic = p.diagnostic;
  v_.remoteDemand = p.demand;
  v_.remoteMinRx = p.requiredMinRx;
  v_.remoteDesiredMinTx = p.desiredMinTx;
  v_.remoteDetectMult = p.detectMult;
  if (p.final && v_.pollActive) {
    EndPoll(now);
  } else {
    Reschedule(before, now);
  }

  State was = v_.state;
  if (p.state == State::AdminDown) {
    if (v_.state != State::Down)
      ChangeState(State::Down, Diagnostic::NeighborSignaledSessionDown, step);
  } else if (v_.state == State::Down) {
    if (p.state == State::Down) ChangeState(State::Init, Diagnostic::None, step);
    if (p.state == State::Init) ChangeState(State::Up, Diagnostic::None, step);
  } else if (v_.state == State::Init) {
    if (p.state == State::Init || p.state == State::Up)
      ChangeState(State::Up, Diagnostic::None, step);
  } else if (p.state == State::Down) {
    ChangeState(State::Down, Diagnostic::NeighborSignaledSessionDown, step);
  }
  // Slow start: the configured transmit rate only once Up, and back to 1 s when it is lost.
  if (was != State::Up && v_.state == State::Up)
    SetLocalIntervals(config_.desiredMinTx, config_.requiredMinRx, now);
  if (was == State::Up && v_.state != State::Up) {
    v_.pollActive = false;
    SetLocalIntervals(std::max(config_.desiredMinTx, kSlowTxInterval), config_.requiredMinRx, now);
  }
  detectAt_ = now + DetectionTime();

  if (p.poll) {
    // The Final answer leaves at once, outside the transmit schedule, and carries no P.
    ControlPacket f = Packet();
    f.poll = false;
    f.final = true;
    step.send.push_back(f);
  }
  return step;
}

Step Session::Expire(TimePoint now) {
  Step step;
  if (detectAt_ && now >= *detectAt_) {
    detectAt_.reset();
    v_.remoteDiscriminator = 0;
    if (v_.state == State::Init || v_.state == State::Up) {
      bool wasUp = v_.state == State::Up;
      ChangeState(State::Down, Diagnostic::ControlDetectionTimeExpired, step);
      if (wasUp) {
        v_.pollActive = false;
        SetLocalIntervals(std::max(config_.desiredMinTx, kSlowTxInterval), config_.requiredMinRx,
                          now);
      }
    }
  }
  if (nextTx_ && now >= *nextTx_) {
    step.send.push_back(Packet());
    lastTx_ = now;
    nextTx_ = now + Jittered(TxInterval());
  }
  return step;
}

TimePoint Session::NextDeadline() const {
  TimePoint t = TimePoint::max();
  if (nextTx_) t = std::min(t, *nextTx_);
  if (detectAt_) t = std::min(t, *detectAt_);
  return t;
}

ControlPacket Session::AdminDown() {
  Step ignored;
  ChangeState(State::AdminDown, Diagnostic::AdministrativelyDown, ignored);
  v_.pollActive = false;
  nextTx_.reset();
  detectAt_.reset();
  return Packet();
}

std::optional<ControlPacket> Session::TransmitNow(TimePoint now) {
  if (!nextTx_) return std::nullopt;
  lastTx_ = now;
  nextTx_ = now + Jittered(TxInterval());
  return Packet();
}

SessionView Session::View() const {
  SessionView v;
  v.state = v_.state;
  v.remoteState = v_.remoteState;
  v.localDiscriminator = config_.localDiscriminator;
  v.remoteDiscriminator = v_.remoteDiscriminator;
  v.txInterval = TxInterval();
  v.rxInterval = RxInterval();
  v.detectionTime = DetectionTime();
  v.lastDiagnostic = v_.lastDiagnostic;
  v.pollActive = v_.pollActive;
  v.everUp = v_.everUp;
  return v;
}

SessionState Session::Save(TimePoint now) const {
  SessionState s{v_, std::nullopt};
  if (detectAt_) {
    auto since = DetectionTime() - std::chrono::duration_cast<Micros>(*detectAt_ - now);
    s.sinceReceived = std::max(since, Micros{0});
  }
  return s;
}

Session Session::Restore(SessionConfig config, Random random, const SessionState& saved,
                         Micros elapsed, TimePoint now) {
  Session s(config, std::move(random), now);
  s.v_ = saved.vars;
  if (saved.sinceReceived) {
    // Never longer than the remote allowed: the time spent in the handover counts too.
    Micros left = s.DetectionTime() - *saved.sinceReceived - std::max(elapsed, Micros{0});
    s.detectAt_ = now + std::max(left, Micros{0});
  }
  if (!s.PeriodicAllowed()) s.nextTx_.reset();
  return s;
}

}  // namespace bfd
