#pragma once
// One neighbour: its configuration, its BGP finite state machine and its connection. Every
// method runs on the serve loop. The FSM takes events (a variant) through one handler, and
// every state change goes through changeState. Time and the network come in through a Clock
// and a Transport, so the FSM runs the same on a fake clock over a scripted stream.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "base/ip.h"
#include "speaker/clock.h"
#include "speaker/peer_record.h"
#include "speaker/route.h"
#include "speaker/speaker.h"
#include "speaker/transport.h"
#include "speaker/update_builder.h"
#include "speaker/wire/capability.h"
#include "speaker/wire/iana.h"
#include "speaker/wire/message.h"
#include "speaker/wire/notification.h"
#include "speaker/wire/open.h"
#include "speaker/wire/update.h"

namespace speaker {

// What every session shares: set by Start, owned by the speaker, outliving the sessions.
struct LocalSettings {
  std::uint32_t as = 0;
  std::uint32_t bgpId = 0;
  std::string hostname;
  Timing timing;
  // End-of-RIB markers wait (StartConfig::holdEndOfRib) until the speaker releases them.
  bool endOfRibHeld = false;
  std::function<std::uint32_t(std::uint32_t)> random;  // [0, n)
  // Called on the serve loop after a session changed state; must not block.
  std::function<void()> onStateChange;
};

// FSM events, named after their RFC 4271 8.1 counterparts.
namespace event {
struct ManualStart {};  // 1: the neighbour was added
struct ManualStop {     // 2: shut down or de-configured
  wire::CeaseSubcode subcode;
};
struct AutomaticStop {  // 8: a local cause ends the session (BFD Down)
  wire::CeaseSubcode subcode;
};
struct ConnectRetryTimerExpires {};  // 9: time for the next attempt
struct HoldTimerExpires {};          // 10
struct KeepaliveTimerExpires {};     // 11
struct IdleHoldTimerExpires {};      // 13: the idle wait after a session
struct TcpConnected {                // 16: our connect completed
  std::shared_ptr<MessageStream> stream;
};
struct TcpConnectionConfirmed {  // 17: the peer's connection, accepted
  std::shared_ptr<MessageStream> stream;
};
struct TcpConnectionFails {  // 18: refused, timed out or closed
  std::string reason;
  bool timedOut = false;  // our connect timeout ended the attempt
};
struct OpenReceived {  // 19 (checked in the handler)
  wire::Open open;
};
struct MessageError {  // 21, 22, 28: a NOTIFICATION is due
  wire::DecodeError error;
};
struct NotificationReceived {  // 24, 25
  wire::Notification notification;
};
struct KeepaliveReceived {};  // 26
struct UpdateReceived {       // 27
  wire::DecodedUpdate update;
};
struct RouteRefreshReceived {
  wire::RouteRefresh request;
};
}  // namespace event

using Event =
    std::variant<event::ManualStart, event::ManualStop, event::AutomaticStop,
                 event::ConnectRetryTimerExpires, event::HoldTimerExpires,
                 event::KeepaliveTimerExpires, event::IdleHoldTimerExpires, event::TcpConnected,
                 event::TcpConnectionConfirmed, event::TcpConnectionFails, event::OpenReceived,
                 event::MessageError, event::NotificationReceived, event::KeepaliveReceived,
                 event::UpdateReceived, event::RouteRefreshReceived>;

const char* StateName(SessionState s);

// The socket options of a neighbour's connections: its TTL, the GTSM minimum, its TCP-MD5 key.
// A dial sets them all before connecting. A listener shared by several neighbours takes each
// one's md5 (a key per address); the TTL settings are per socket, so a connection accepted
// from a GTSM neighbour gets them right after accept (its SYN was not checked, every later
// segment is).
SocketOptions SocketOptionsFor(const NeighborConfig& n);

// The session's timers, each firing one FSM event.
enum class SessionTimer : std::uint8_t {
  ConnectRetry,    // ConnectRetryTimerExpires: the next attempt
  ConnectTimeout,  // TcpConnectionFails: the attempt took too long
  Hold,            // HoldTimerExpires: also the wait for the peer's OPEN
  Keepalive,       // KeepaliveTimerExpires
  IdleHold,        // IdleHoldTimerExpires: the idle wait after a session
  Stable,          // a minute Established: the idle wait returns to its configured value
};
inline constexpr std::size_t kSessionTimers = 6;
// A session that ends sooner after Established is a flap [RFC 4271 8.1.1]: each one doubles
// the idle wait for the next end, up to kMaxIdleHold (or the configured wait when longer).
inline constexpr std::chrono::seconds kStableAfter{60};
inline constexpr std::chrono::seconds kMaxIdleHold{60};
inline constexpr std::int64_t kCannotComeUpEvery = 60;  // seconds between such WARNINGs
// After a restart in place a graceful-restart helper may close our first connections before
// its OPEN while it still clears the session before the restart (FRR closes every connection
// that comes in then): the next attempt follows after this wait instead of the idle hold, up
// to kRestartRefusals times.
inline constexpr std::chrono::milliseconds kRestartRefusedWait{200};
inline constexpr int kRestartRefusals = 5;
// The timer's name, as the clock is told it: "connect_retry", "hold", ...
const char* TimerName(SessionTimer t);

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `clock`, `transport`, `local` and `routes` outlive the session.
  Session(Clock& clock, Transport& transport, const LocalSettings& local, const RouteTable& routes,
          NeighborConfig cfg);
  ~Session();

  void Handle(Event ev);

  // Route changes of the global table, sent at once while Established.
  void Announce(const Route& r);
  void Withdraw(const wire::Prefix& p);

  // A restart in place: the session ends for good, without a NOTIFICATION when the peer takes
  // part in graceful restart (the families it keeps stale are returned), else with
  // Cease/Administrative Reset.
  std::optional<std::vector<Family>> CloseForRestart();
  // The restart did not happen: the session connects again.
  void ReopenAfterRestart();
  // The End-of-RIB markers held back while the speaker held them, sent now when Established.
  void SendHeldEndOfRib();

  PeerRecord Record() const;
  SessionState state() const { return state_; }
  // The families this session offers: its address's, then the other one when the session
  // has a next hop of each.
  const std::vector<Family>& families() const { return families_; }

 private:
  // One overload per event, each deciding by the state.
  void On(event::ManualStart&);
  void On(event::ManualStop&);
  void On(event::AutomaticStop&);
  void On(event::ConnectRetryTimerExpires&);
  void On(event::HoldTimerExpires&);
  void On(event::KeepaliveTimerExpires&);
  void On(event::IdleHoldTimerExpires&);
  void onStable();
  void On(event::TcpConnected&);
  void On(event::TcpConnectionConfirmed&);
  void On(event::TcpConnectionFails&);
  void On(event::OpenReceived&);
  void On(event::MessageError&);
  void On(event::NotificationReceived&);
  void On(event::KeepaliveReceived&);
  void On(event::UpdateReceived&);
  void On(event::RouteRefreshReceived&);
  // An event the current state has no use for: FSM error on a session, else ignored.
  void unexpected(const char* what);

  void changeState(SessionState next);
  void stopTimers();
  void scheduleAttempt(bool first);
  void dial();
  // Starts the connected part on a stream: our OPEN, then the wait for the peer's.
  void startOpen(std::shared_ptr<MessageStream> stream, bool outbound);
  // Starts reading a stream; its messages go to the session's connection or to the
  // candidate, whichever it is at the time, and nowhere once it is neither.
  void startReading(const std::shared_ptr<MessageStream>& stream);
  std::vector<std::uint8_t> ourOpen() const;

  // Collisions [RFC 4271 6.8]: a connection of the peer accepted while ours is opening waits
  // as the candidate, with our OPEN sent, until its OPEN tells which one stays.
  void onCandidateMessage(const wire::Header& h, std::span<const std::uint8_t> body);
  void resolveCollision(wire::Open open, std::uint32_t peerId, std::uint32_t peerAs);
  // Closes the candidate, with a NOTIFICATION first when one is given.
  void dropCandidate(std::optional<wire::Notification> n, const std::string& why);
  // The candidate becomes the session's connection when the current one ends before the
  // session is established; false when there is none.
  bool promoteCandidate(const std::string& why);
  void startTimer(SessionTimer t, std::chrono::milliseconds after);
  void stopTimer(SessionTimer t);
  void restartHoldTimer();
  void restartKeepaliveTimer();
  void send(std::vector<std::uint8_t> msg, wire::MessageType type);
  void transmit(MessageStream& to, std::vector<std::uint8_t> msg, wire::MessageType type);
  void sendNotification(const wire::Notification& n);
  // Ends a connected session: NOTIFICATION (if any) goes first, then Idle for a while.
  void endSession(std::optional<wire::Notification> n, const std::string& why);
  void onMessage(const wire::Header& h, std::span<const std::uint8_t> body);
  void advertiseAll();
  // Every route of one family the session carries, then that family's End-of-RIB.
  void advertise(Family f);
  // Whether routes of `f` go to the peer: negotiated with it while Established.
  bool carries(Family f) const;
  // Several peers on several links each need a next hop of their own.
  Route withOwnNextHop(Route r) const;
  void countReceived(const wire::DecodedUpdate& d);
  bool connected() const;
  void log(bool debug, std::string_view msg,
           std::initializer_list<std::pair<const char*, std::string>> fields) const;
  void warn(std::string_view msg,
            std::initializer_list<std::pair<const char*, std::string>> fields) const;
  // A connect that timed out: a WARNING with the likely cause (TCP-MD5 or GTSM when set).
  void noteTimeout();
  // A session that cannot come up says why at WARNING, once a minute at most.
  void warnCannotComeUp(std::string_view msg,
                        std::initializer_list<std::pair<const char*, std::string>> fields);
  // Ends the session with Cease 6/1 once more routes are held than the peer may send.
  bool overPrefixLimit();

  Clock& clock_;
  Transport& transport_;
  const LocalSettings& local_;
  Timing timing_;  // this peer's own, else a copy of the speaker's
  const RouteTable& routes_;
  NeighborConfig cfg_;
  std::vector<Family> families_;  // the address's family first
  std::vector<Capability> localCaps_;
  // Our OPEN carries R until the first session after the restart ends [RFC 4724 4.1].
  bool restarting_ = false;
  bool connectAtOnce_ = false;   // the first attempt after a restart skips the first-connect delay
  int refusedAfterRestart_ = 0;  // connections closed before the peer's OPEN, while restarting
  std::vector<Family> endOfRibHeld_;  // families whose End-of-RIB waits for the release

  SessionState state_ = SessionState::Idle;
  bool adminDown_ = false;
  bool firstAttempt_ = true;  // the next attempt uses the first-attempt timing
  std::chrono::milliseconds connectTimeout_{0};
  int timeoutsInARow_ = 0;  // connect attempts that timed out since the last connect
  // The idle wait after the next session ends; doubled by flaps, reset by a stable session.
  std::chrono::milliseconds idleHold_;
  bool stable_ = false;  // the current session has been Established for kStableAfter
  std::optional<std::int64_t> cannotComeUpWarned_;  // wall seconds of the last such WARNING
  // Set after a lost session with quickRetryAfterLoss: the wait after the next refused attempt.
  std::optional<std::chrono::milliseconds> refusedWait_;

  std::array<std::unique_ptr<Timer>, kSessionTimers> timers_;
  // Counts every start and stop of each timer; an expiry whose count has moved on is stale.
  std::array<std::uint64_t, kSessionTimers> armings_{};
  std::unique_ptr<PendingDial> dialing_;
  std::shared_ptr<MessageStream> conn_;
  bool outbound_ = false;  // conn_ is our connect, not the peer's
  std::shared_ptr<MessageStream> candidate_;
  std::optional<wire::Open> candidateOpen_;  // the candidate's OPEN, once it won

  // Negotiated with the peer's last OPEN.
  std::optional<wire::PeerOpen> peer_;
  std::optional<std::vector<Capability>> remoteCaps_;
  std::optional<wire::Negotiated> negotiated_;

  MessageCounters sent_;
  MessageCounters received_;
  // The prefixes held from the peer, without their attributes: the record shows only their
  // number, and counting a re-announcement or a withdrawal right needs to know which are held.
  // Bounded by cfg_.maxPrefixes.
  std::set<wire::Prefix> adjRibIn_;
  std::optional<std::int64_t> uptime_;
  std::int64_t downtime_ = 0;
  std::uint64_t flaps_ = 0;
};

}  // namespace speaker
