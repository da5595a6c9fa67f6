#pragma once
// One BFD session in asynchronous mode (RFC 5880 6.8), without demand mode or echo, as a pure
// state machine: it owns no socket and no timer. The caller feeds it received packets and the
// current time, arms one timer at NextDeadline() and sends the packets each step returns, so
// tests run it on simulated time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "bfd/packet.h"

namespace bfd {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Micros = std::chrono::microseconds;

// Desired Min TX while the session is not Up (RFC 5880 6.8.3).
inline constexpr Micros kSlowTxInterval{1'000'000};

struct SessionConfig {
  std::uint32_t localDiscriminator = 0;  // non-zero, unique per service
  Micros desiredMinTx{300'000};
  Micros requiredMinRx{300'000};
  std::uint8_t detectMult = 3;
};

// A whole number in [0, n), for the transmit jitter.
using Random = std::function<std::uint32_t(std::uint32_t)>;

struct Transition {
  State from = State::Down;
  State to = State::Down;
  Diagnostic diagnostic = Diagnostic::None;
  State remoteState = State::Down;                 // as last received; AdminDown is not a failure
  Diagnostic remoteDiagnostic = Diagnostic::None;  // of the last packet received
};

// What the caller does after an input: send `send` in order, then report `transition`.
struct Step {
  std::vector<ControlPacket> send;
  std::optional<Transition> transition;
};

struct SessionView {
  State state = State::Down;
  State remoteState = State::Down;
  std::uint32_t localDiscriminator = 0;
  std::uint32_t remoteDiscriminator = 0;
  Micros txInterval{0};     // max(local Desired Min TX in use, remote Required Min RX)
  Micros rxInterval{0};     // max(local Required Min RX in use, remote Desired Min TX)
  Micros detectionTime{0};  // remote Detect Mult x rxInterval; 0 before the first packet
  Diagnostic lastDiagnostic = Diagnostic::None;  // reason of the last change to Down
  bool pollActive = false;
  bool everUp = false;
};

// The protocol variables of a session (RFC 5880 6.8.1) beside its configuration.
struct SessionVariables {
  State state = State::Down;
  State remoteState = State::Down;
  Diagnostic localDiagnostic = Diagnostic::None;
  Diagnostic remoteDiagnostic = Diagnostic::None;
  Diagnostic lastDiagnostic = Diagnostic::None;  // reason of the last change to Down
  bool everUp = false;
  std::uint32_t remoteDiscriminator = 0;
  // Advertised values (bfd.DesiredMinTxInterval, bfd.RequiredMinRxInterval) and the ones the
  // timers use until a Poll Sequence confirms the advertised ones.
  Micros desiredMinTx{0};
  Micros requiredMinRx{0};
  Micros txInUse{0};
  Micros rxInUse{0};
  bool pollActive = false;
  // Last values from the remote; Required Min RX starts at 1 us (RFC 5880 6.8.1).
  Micros remoteMinRx{1};
  Micros remoteDesiredMinTx{0};
  std::uint8_t remoteDetectMult = 0;
  bool remoteDemand = false;

  bool operator==(const SessionVariables&) const = default;
};

// What a session carries across a restart of the agent, so that the next process goes on in
// the same state without the remote noticing: its variables and how long ago the remote was
// last heard.
struct SessionState {
  SessionVariables vars;
  // Since the last packet received, while the detection timer runs; unset when it does not.
  std::optional<Micros> sinceReceived;

  bool operator==(const SessionState&) const = default;
};

class Session {
 public:
  // The first packet is due at `now`.
  Session(SessionConfig config, Random random, TimePoint now);

  // A decoded packet that selected this session (RFC 5880 6.8.6 from "set bfd.RemoteDiscr").
  Step Receive(const ControlPacket& p, TimePoint now);
  // Runs the detection and transmit timers that are due at `now`.
  Step Expire(TimePoint now);
  // When Expire next has work; TimePoint::max() when nothing is scheduled.
  TimePoint NextDeadline() const;
  // Goes AdminDown (diagnostic 7) and returns the packet that tells the remote so.
  ControlPacket AdminDown();
  // The next periodic packet, sent at `now` ahead of its schedule (which goes on from it);
  // nothing while periodic packets are not allowed. Before a handover: the remote's detection
  // timer then starts from it, so the next process has the whole detection time.
  std::optional<ControlPacket> TransmitNow(TimePoint now);

  SessionView View() const;

  // The state at `now`, for the next process.
  SessionState Save(TimePoint now) const;
  // A session that goes on from `saved`, `elapsed` after it was saved: its next packet is due at
  // `now`, and its detection timer runs out when it would have (at once when that is past).
  static Session Restore(SessionConfig config, Random random, const SessionState& saved,
                         Micros elapsed, TimePoint now);

 private:
  ControlPacket Packet() const;
  void ChangeState(State to, Diagnostic diag, Step& step);
  // Sets the advertised intervals; while Up through a Poll Sequence (RFC 5880 6.8.3).
  void SetLocalIntervals(Micros desiredMinTx, Micros requiredMinRx, TimePoint now);
  void EndPoll(TimePoint now);
  Micros TxInterval() const;
  Micros RxInterval() const;
  Micros DetectionTime() const;
  bool PeriodicAllowed() const;
  Micros Jittered(Micros interval);
  // Re-plans the next periodic packet after the transmit interval changed.
  void Reschedule(Micros before, TimePoint now);

  SessionConfig config_;
  Random random_;

  SessionVariables v_;

  std::optional<TimePoint> lastTx_;
  std::optional<TimePoint> nextTx_;
  std::optional<TimePoint> detectAt_;  // the last reception + the detection time
};

}  // namespace bfd
