#include "bfd/session.h"

#include <algorithm>

namespace bfd {

Session::Session(SessionConfig config, Random random, TimePoint now)
    : config_(config),
      random_(std::move(random)),
      desiredMinTx_(std::max(config.desiredMinTx, kSlowTxInterval)),
      requiredMinRx_(config.requiredMinRx),
      txInUse_(desiredMinTx_),
      rxInUse_(requiredMinRx_),
      nextTx_(now) {}

ControlPacket Session::Packet() const {
  ControlPacket p;
  p.diagnostic = localDiag_;
  p.state = state_;
  p.poll = pollActive_;
  // C = 0: this BFD runs in the process of the BGP it protects, so it fails with that control
  // plane (RFC 5880 4.1). A planned restart hands the sessions over and keeps them Up; a BFD
  // Down means the agent or its host is gone, and the routers measured (BIRD, FRR) act on it
  // the same whichever C they hear.
  p.controlPlaneIndependent = false;
  p.detectMult = config_.detectMult;
  p.myDiscriminator = config_.localDiscriminator;
  p.yourDiscriminator = remoteDiscriminator_;
  p.desiredMinTx = desiredMinTx_;
  p.requiredMinRx = requiredMinRx_;
  return p;
}

Micros Session::TxInterval() const {
  return std::max(txInUse_, remoteMinRx_);
}
Micros Session::RxInterval() const {
  return std::max(rxInUse_, remoteDesiredMinTx_);
}
Micros Session::DetectionTime() const {
  return RxInterval() * remoteDetectMult_;
}

bool Session::PeriodicAllowed() const {
  // RFC 5880 6.8.7: nothing while the remote asks for nothing, nor while it runs demand mode
  // over a session that is Up on both sides.
  if (remoteMinRx_.count() == 0) return false;
  return !(remoteDemand_ && state_ == State::Up && remoteState_ == State::Up);
}

Micros Session::Jittered(Micros interval) {
  // RFC 5880 6.8.7: 75-100 % of the interval, 75-90 % with a Detect Mult of 1; in basis points.
  std::uint32_t cut = config_.detectMult == 1 ? 1000 + random_(1501) : random_(2501);
  return interval * (10000 - cut) / 10000;
}

void Session::Reschedule(Micros before, TimePoint now) {
  if (!PeriodicAllowed()) {
    nextTx_.reset();
    return;
  }
  if (nextTx_ && TxInterval() == before) return;
  nextTx_ = lastTx_ ? *lastTx_ + Jittered(TxInterval()) : now;
}

void Session::SetLocalIntervals(Micros desiredMinTx, Micros requiredMinRx, TimePoint now) {
  if (desiredMinTx == desiredMinTx_ && requiredMinRx == requiredMinRx_) return;
  Micros before = TxInterval();
  if (state_ == State::Up) {
    // A slower transmission or a shorter detection waits until the remote has confirmed the
    // new values, so that it never declares the session down on the old ones.
    txInUse_ = std::min(txInUse_, desiredMinTx);
    rxInUse_ = std::max(rxInUse_, requiredMinRx);
    pollActive_ = true;
  } else {
    txInUse_ = desiredMinTx;
    rxInUse_ = requiredMinRx;
  }
  desiredMinTx_ = desiredMinTx;
  requiredMinRx_ = requiredMinRx;
  Reschedule(before, now);
}

void Session::EndPoll(TimePoint now) {
  Micros before = TxInterval();
  pollActive_ = false;
  txInUse_ = desiredMinTx_;
  rxInUse_ = requiredMinRx_;
  Reschedule(before, now);
}

void Session::ChangeState(State to, Diagnostic diag, Step& step) {
  if (to == state_) return;
  step.transition = Transition{state_, to, diag, remoteState_, remoteDiag_};
  state_ = to;
  localDiag_ = diag;
  if (to == State::Down || to == State::AdminDown) lastDiag_ = diag;
  if (to == State::Up) everUp_ = true;
}

Step Session::Receive(const ControlPacket& p, TimePoint now) {
  Step step;
  if (state_ == State::AdminDown) return step;
  Micros before = TxInterval();
  remoteDiscriminator_ = p.myDiscriminator;
  remoteState_ = p.state;
  remoteDiag_ = p.diagnostic;
  remoteDemand_ = p.demand;
  remoteMinRx_ = p.requiredMinRx;
  remoteDesiredMinTx_ = p.desiredMinTx;
  remoteDetectMult_ = p.detectMult;
  if (p.final && pollActive_) {
    EndPoll(now);
  } else {
    Reschedule(before, now);
  }

  State was = state_;
  if (p.state == State::AdminDown) {
    if (state_ != State::Down)
      ChangeState(State::Down, Diagnostic::NeighborSignaledSessionDown, step);
  } else if (state_ == State::Down) {
    if (p.state == State::Down) ChangeState(State::Init, Diagnostic::None, step);
    if (p.state == State::Init) ChangeState(State::Up, Diagnostic::None, step);
  } else if (state_ == State::Init) {
    if (p.state == State::Init || p.state == State::Up)
      ChangeState(State::Up, Diagnostic::None, step);
  } else if (p.state == State::Down) {
    ChangeState(State::Down, Diagnostic::NeighborSignaledSessionDown, step);
  }
  // Slow start: the configured transmit rate only once Up, and back to 1 s when it is lost.
  if (was != State::Up && state_ == State::Up)
    SetLocalIntervals(config_.desiredMinTx, config_.requiredMinRx, now);
  if (was == State::Up && state_ != State::Up) {
    pollActive_ = false;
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
    remoteDiscriminator_ = 0;
    if (state_ == State::Init || state_ == State::Up) {
      bool wasUp = state_ == State::Up;
      ChangeState(State::Down, Diagnostic::ControlDetectionTimeExpired, step);
      if (wasUp) {
        pollActive_ = false;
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
  pollActive_ = false;
  nextTx_.reset();
  detectAt_.reset();
  return Packet();
}

SessionView Session::View() const {
  SessionView v;
  v.state = state_;
  v.remoteState = remoteState_;
  v.localDiscriminator = config_.localDiscriminator;
  v.remoteDiscriminator = remoteDiscriminator_;
  v.txInterval = TxInterval();
  v.rxInterval = RxInterval();
  v.detectionTime = DetectionTime();
  v.lastDiagnostic = lastDiag_;
  v.pollActive = pollActive_;
  v.everUp = everUp_;
  return v;
}

SessionState Session::Save(TimePoint now) const {
  SessionState s;
  s.state = state_;
  s.remoteState = remoteState_;
  s.localDiagnostic = localDiag_;
  s.remoteDiagnostic = remoteDiag_;
  s.lastDiagnostic = lastDiag_;
  s.everUp = everUp_;
  s.remoteDiscriminator = remoteDiscriminator_;
  s.desiredMinTx = desiredMinTx_;
  s.requiredMinRx = requiredMinRx_;
  s.txInUse = txInUse_;
  s.rxInUse = rxInUse_;
  s.pollActive = pollActive_;
  s.remoteMinRx = remoteMinRx_;
  s.remoteDesiredMinTx = remoteDesiredMinTx_;
  s.remoteDetectMult = remoteDetectMult_;
  s.remoteDemand = remoteDemand_;
  if (detectAt_) {
    auto since = DetectionTime() - std::chrono::duration_cast<Micros>(*detectAt_ - now);
    s.sinceReceived = std::max(since, Micros{0});
  }
  return s;
}

Session Session::Restore(SessionConfig config, Random random, const SessionState& saved,
                         Micros elapsed, TimePoint now) {
  Session s(config, std::move(random), now);
  s.state_ = saved.state;
  s.remoteState_ = saved.remoteState;
  s.localDiag_ = saved.localDiagnostic;
  s.remoteDiag_ = saved.remoteDiagnostic;
  s.lastDiag_ = saved.lastDiagnostic;
  s.everUp_ = saved.everUp;
  s.remoteDiscriminator_ = saved.remoteDiscriminator;
  s.desiredMinTx_ = saved.desiredMinTx;
  s.requiredMinRx_ = saved.requiredMinRx;
  s.txInUse_ = saved.txInUse;
  s.rxInUse_ = saved.rxInUse;
  s.pollActive_ = saved.pollActive;
  s.remoteMinRx_ = saved.remoteMinRx;
  s.remoteDesiredMinTx_ = saved.remoteDesiredMinTx;
  s.remoteDetectMult_ = saved.remoteDetectMult;
  s.remoteDemand_ = saved.remoteDemand;
  if (saved.sinceReceived) {
    // Never longer than the remote allowed: the time spent in the handover counts too.
    Micros left = s.DetectionTime() - *saved.sinceReceived - std::max(elapsed, Micros{0});
    s.detectAt_ = now + std::max(left, Micros{0});
  }
  if (!s.PeriodicAllowed()) s.nextTx_.reset();
  return s;
}

}  // namespace bfd
