/*
 * Runs the BGP state machine of one neighbour: timer expiries, TCP outcomes and received messages
 * become events, and Handle passes each to its On overload. The overloads move the state through
 * changeState, which stops all timers, so a handler changes state first and arms timers after.
 * conn_ carries the session; candidate_ holds a second connection, opened by the peer, until the
 * collision is settled, and endSession falls back on it before going Idle. negotiated_ and peer_
 * come from the peer's OPEN and steer the timers, decoding and announcements. Events are handled
 * at once and can nest.
 */
#include "speaker/session.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "logging/logging.h"
#include "speaker/bgp_identifier.h"

namespace speaker {

using std::chrono::milliseconds;

namespace {

const char* TypeName(wire::MessageType t) {
  switch (t) {
    case wire::MessageType::Open:
      return "OPEN";
    case wire::MessageType::Update:
      return "UPDATE";
    case wire::MessageType::Notification:
      return "NOTIFICATION";
    case wire::MessageType::Keepalive:
      return "KEEPALIVE";
    case wire::MessageType::RouteRefresh:
      return "ROUTE-REFRESH";
  }
  // Reached by a value outside the enumeration. The switch has no default, so that a compiler can
  // warn when a new message type is left out.
  return "unknown";
}

void Count(MessageCounters& c, wire::MessageType t) {
  switch (t) {
    case wire::MessageType::Open:
      ++c.open;
      break;
    case wire::MessageType::Update:
      ++c.update;
      break;
    case wire::MessageType::Notification:
      ++c.notification;
      break;
    case wire::MessageType::Keepalive:
      ++c.keepalive;
      break;
    case wire::MessageType::RouteRefresh:
      ++c.refresh;
      break;
  }
  // Outside the switch, so a type without a counter of its own still shows in the total.
  ++c.total;
}

// A random whole number of jitter units below `jitter`, as a duration.
milliseconds Jitter(const LocalSettings& l, const Timing& t, milliseconds jitter) {
  // A unit of zero or less would make the division below fail or turn negative, so one second
  // takes its place.
  auto unit = t.jitterUnit.count() > 0 ? t.jitterUnit : milliseconds(1000);
  auto n = std::uint32_t(jitter / unit);
  // Jitter shorter than one unit gives n == 0, which must not reach the modulo; without a random
  // source there is no jitter either. With 5 s of jitter and a 1 s unit, n is 5 and the result is
  // a whole number of seconds from 0 to 4. The modulo holds that range even if the source returns
  // more.
  if (n == 0 || !l.random) return milliseconds(0);
  return unit * (l.random(n) % n);
}

// Shared by the warning for a connect timeout and the one for a missing OPEN, since a TTL filter
// can cause either.
constexpr const char* kGtsmCause =
    "the peer's packets arrive with a TTL below the GTSM minimum (its ttl-security is off, or "
    "it is more hops away)";

// Turns an expired timer into the event the state machine handles. The connect timeout has no
// event of its own: it arrives as a failed connection with the timed-out flag set, which On uses
// to tell silence from a refusal.
Event ExpiryEvent(SessionTimer t) {
  switch (t) {
    case SessionTimer::ConnectRetry:
      return event::ConnectRetryTimerExpires{};
    case SessionTimer::ConnectTimeout:
      return event::TcpConnectionFails{"connect timed out", true};
    case SessionTimer::Hold:
      return event::HoldTimerExpires{};
    case SessionTimer::Keepalive:
      return event::KeepaliveTimerExpires{};
    case SessionTimer::IdleHold:
      return event::IdleHoldTimerExpires{};
    case SessionTimer::Stable:
      break;  // not an FSM event: handled in startTimer
  }
  return event::HoldTimerExpires{};
}

// Ours, then Graceful Restart when it is on. After a restart in place (`restarting`) R is set,
// and F for each family whose forwarding state the agent kept; otherwise both stay 0. N stays
// 0, so that the Cease a stop sends ends graceful restart at the routers at once [RFC 8538 3].
std::vector<Capability> LocalCapabilities(const LocalSettings& local, const NeighborConfig& n,
                                          const std::vector<Family>& families, bool enh,
                                          bool restarting) {
  // The restart flag is a separate argument because n.restarted stays set for the life of the
  // session object: changeState passes false to rebuild the list once the first session after the
  // restart has ended.
  auto caps = wire::OurCapabilities(local.hostname, local.as, families, enh);
  if (n.gracefulRestart) {
    wire::GracefulRestartOffer gr;
    gr.restartTime = n.gracefulRestart->restartTime;
    gr.families = families;
    if (restarting && n.restarted) {
      gr.restarting = true;
      gr.forwarding = n.restarted->forwardingKept;
    }
    caps.push_back(wire::GracefulRestartCapability(gr));
  }
  return caps;
}

// An IPv4 session offers it as it always has; an IPv6 session that carries IPv4 offers it so
// that its IPv4 routes can take the IPv6 next hop (RFC 8950).
bool OffersExtendedNextHop(const NeighborConfig& n, const std::vector<Family>& families) {
  return n.address.Is4() ||
         std::find(families.begin(), families.end(), kIPv4Unicast) != families.end();
}

}  // namespace

// The names are indexed by the timer's numeric value, so their order must follow the enumerators
// of SessionTimer.
const char* TimerName(SessionTimer t) {
  static constexpr const char* kNames[kSessionTimers] = {
      "connect_retry", "connect_timeout", "hold", "keepalive", "idle_hold", "stable"};
  return kNames[std::size_t(t)];
}

const char* StateName(SessionState s) {
  switch (s) {
    case SessionState::Unknown:
      return "unknown";
    case SessionState::Idle:
      return "idle";
    case SessionState::Connect:
      return "connect";
    case SessionState::Active:
      return "active";
    case SessionState::OpenSent:
      return "opensent";
    case SessionState::OpenConfirm:
      return "openconfirm";
    case SessionState::Established:
      return "established";
  }
  return "unknown";
}

// Members are initialised in the order the class declares them, whatever the order here. timing_
// has to come before cfg_, which moves from the argument, and cfg_ and families_ before
// localCaps_, which reads both. No timer can be armed in here, as weak_from_this needs an owning
// shared_ptr first.
Session::Session(Clock& clock, Transport& transport, const LocalSettings& local,
                 const RouteTable& routes, NeighborConfig cfg)
    : clock_(clock),
      transport_(transport),
      local_(local),
      timing_(cfg.timing.value_or(local.timing)),
      routes_(routes),
      cfg_(std::move(cfg)),
      families_(OfferedFamilies(cfg_)),
      localCaps_(LocalCapabilities(local, cfg_, families_, OffersExtendedNextHop(cfg_, families_),
                                   cfg_.restarted && cfg_.gracefulRestart)),
      restarting_(cfg_.restarted && cfg_.gracefulRestart),
      connectAtOnce_(cfg_.restarted && cfg_.restarted->connectAtOnce),
      idleHold_(timing_.idleAfterSession),
      downtime_(clock.WallSeconds()) {
  // One timer per enumerator, stored at its numeric value; startTimer and stopTimer rely on that
  // index.
  for (std::size_t i = 0; i < kSessionTimers; ++i) {
    timers_[i] = clock.MakeTimer(TimerName(SessionTimer(i)));
  }
}

// Sends no NOTIFICATION. Dropping dialing_ abandons an open attempt, and messages already queued
// on conn_ still go out before it closes.
Session::~Session() {
  stopTimers();
  dialing_.reset();
  if (conn_) conn_->CloseAfterFlush();
}

namespace {

void Write(logging::speaker::Level level, const base::IPAddr& peer, std::string_view msg,
           std::initializer_list<std::pair<const char*, std::string>> fields) {
  // Checked first, so a disabled level costs no copying or sorting of the fields.
  if (!logging::speaker::Enabled(level)) return;
  // Fields in key order; every line names the neighbour and the topic.
  std::vector<logging::speaker::Field> out;
  out.push_back({"Key", peer.String()});
  for (const auto& [k, v] : fields) out.push_back({k, v});
  out.push_back({"Topic", "Peer"});
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  logging::speaker::Write(level, msg, out);
}

}  // namespace

void Session::log(bool debug, std::string_view msg,
                  std::initializer_list<std::pair<const char*, std::string>> fields) const {
  Write(debug ? logging::speaker::Level::Debug : logging::speaker::Level::Info, cfg_.address, msg,
        fields);
}

void Session::warn(std::string_view msg,
                   std::initializer_list<std::pair<const char*, std::string>> fields) const {
  Write(logging::speaker::Level::Warning, cfg_.address, msg, fields);
}

// The event is taken by value so that its handler can move the stream or the OPEN out of it.
// Handlers may call Handle again before they return, for example when a dial fails at once, so
// code after such a call must not assume the state it had before.
void Session::Handle(Event ev) {
  std::visit([this](auto& e) { On(e); }, ev);
}

// True in the three states that use conn_. Connect is not among them: there the TCP connection is
// still being set up.
bool Session::connected() const {
  return state_ == SessionState::OpenSent || state_ == SessionState::OpenConfirm ||
         state_ == SessionState::Established;
}

void Session::stopTimers() {
  for (std::size_t i = 0; i < kSessionTimers; ++i) stopTimer(SessionTimer(i));
}

// Entering a state: every timer stops (the caller starts the new state's own), a connection
// that is left behind closes once its queued messages are out, and the record's times move.
void Session::changeState(SessionState next) {
  // Kept for the comparisons below, which run after state_ has moved.
  SessionState old = state_;
  stopTimers();
  // OpenConfirm and Established go on with the same connection. OpenSent counts as leaving when it
  // is entered from a connected state, which is why promoteCandidate installs its stream only
  // after this call. startOpen comes from a state without a connection, so the stream it has just
  // stored is not closed here.
  bool leavingSession =
      connected() && next != SessionState::OpenConfirm && next != SessionState::Established;
  if (leavingSession && conn_) {
    conn_->CloseAfterFlush();
    conn_.reset();
  }
  // Only Connect has an attempt in flight. Dropping the handle abandons it, for instance when the
  // peer's own connection is taken instead.
  if (next != SessionState::Connect) dialing_.reset();
  if (candidate_ && next != SessionState::OpenSent && next != SessionState::OpenConfirm) {
    // Our connection is established: the peer kept it too [RFC 4271 6.8].
    if (next == SessionState::Established) {
      dropCandidate(wire::MakeNotification(wire::ErrorCode::Cease,
                                           wire::CeaseSubcode::ConnectionCollisionResolution),
                    "session established on the other connection");
    } else {
      dropCandidate(std::nullopt, "session ended");
    }
  }
  // The peer's prefixes and the End-of-RIB markers still held belong to the session that ends.
  // Left in place, they would count towards the next session's prefix limit or be sent to it
  // without its routes.
  if (old == SessionState::Established && next != SessionState::Established) {
    adjRibIn_.clear();
    ++flaps_;
    endOfRibHeld_.clear();
    if (restarting_) {  // the session that followed the restart is over: R goes
      restarting_ = false;
      localCaps_ =
          LocalCapabilities(local_, cfg_, families_, OffersExtendedNextHop(cfg_, families_), false);
    }
  }
  state_ = next;
  // Called after state_ is set, so a callback that reads the session sees the new state, and not
  // called when the same state is entered again.
  if (local_.onStateChange && old != next) local_.onStateChange();
  if (next == SessionState::Established) {
    uptime_ = clock_.WallSeconds();
  } else {
    // Written on each entry to a state other than Established, so steps between Active and Connect
    // move it too.
    downtime_ = clock_.WallSeconds();
  }
  if (old != next) {
    log(false, "Peer state changed", {{"Old", StateName(old)}, {"State", StateName(next)}});
  }
}

// Arms the timer and tags this arming with a new number, which the callback compares when it runs.
// The callback holds a weak pointer, so a pending timer does not keep the session alive.
void Session::startTimer(SessionTimer t, milliseconds after) {
  auto i = std::size_t(t);
  std::uint64_t arming = ++armings_[i];
  timers_[i]->Start(after, [weak = weak_from_this(), t, arming] {
    auto self = weak.lock();
    // An expiry already queued when the timer was re-armed or stopped is stale.
    if (!self || self->armings_[std::size_t(t)] != arming) return;
    // Stability is bookkeeping and not a protocol event, so it goes round Handle.
    if (t == SessionTimer::Stable) return self->onStable();
    self->Handle(ExpiryEvent(t));
  });
}

void Session::stopTimer(SessionTimer t) {
  // Raising the number here as well makes an expiry that is already queued harmless, even though
  // Stop comes too late for it.
  ++armings_[std::size_t(t)];
  timers_[std::size_t(t)]->Stop();
}

// First attempt: 5 s plus whole seconds below 5, timeout 4 s. Later ones: 120 s plus whole
// seconds below 120 after the previous attempt ended, timeout 119 s.
void Session::scheduleAttempt(bool first) {
  // Only sets the wait and the timeout; the dial follows when the retry timer fires in Active.
  // Call it after changeState(Active), which would otherwise stop the timer armed here.
  const Timing& t = timing_;
  milliseconds wait = first ? t.firstConnectMin + Jitter(local_, t, t.firstConnectJitter)
                            : t.retryMin + Jitter(local_, t, t.retryJitter);
  // After a restart the routers hold our routes stale (or lost them): the first attempt goes
  // out at once.
  if (first && connectAtOnce_) {
    // Used up by the first attempt, so later cycles wait as usual.
    connectAtOnce_ = false;
    wait = milliseconds(0);
  }
  // Kept in a member because dial needs it only when the retry timer has fired.
  connectTimeout_ = first ? t.firstConnectTimeout : t.retryConnectTimeout;
  log(true, "Connect scheduled",
      {{"Delay", fmt::format("{}ms", wait.count())},
       {"Timeout", fmt::format("{}ms", connectTimeout_.count())}});
  startTimer(SessionTimer::ConnectRetry, wait);
}

// Derives the socket options from the neighbour's settings. TTL security is applied after multihop
// and overrides its TTL.
SocketOptions SocketOptionsFor(const NeighborConfig& n) {
  SocketOptions options;
  // A multihop TTL of 0 means none was set, and the maximum is used.
  if (n.ebgpMultihop) options.ttl = n.multihopTtl ? n.multihopTtl : 255;
  if (n.ttlSecurityHops > 0) {
    options.ttl = 255;
    // Both ends send with TTL 255 and each router on the way takes one off. One allowed hop gives
    // a minimum of 255, two give 254.
    options.minTtl = 256 - n.ttlSecurityHops;
  }
  if (!n.md5Key.empty()) options.md5 = SocketOptions::Md5{n.address, n.md5Key};
  return options;
}

// Starts one connection attempt and expects the state to be Connect already, as changeState to any
// other state drops dialing_. The outcome comes back as an event: TcpConnected with the stream, or
// TcpConnectionFails with the reason.
void Session::dial() {
  const SocketOptions options = SocketOptionsFor(cfg_);
  // An abandoned attempt reports nothing, so an outcome is always the current attempt's.
  auto pending =
      transport_.Dial({cfg_.address, cfg_.remotePort}, options,
                      [weak = weak_from_this()](base::Result<std::shared_ptr<MessageStream>> r) {
                        auto self = weak.lock();
                        if (!self) return;
                        if (!r) return self->Handle(event::TcpConnectionFails{r.error().message()});
                        self->Handle(event::TcpConnected{std::move(*r)});
                      });
  // The attempt could not even be started. It takes the same path as a refused connection, so the
  // next attempt is scheduled there.
  if (!pending) return Handle(event::TcpConnectionFails{pending.error().message()});
  dialing_ = std::move(*pending);
  log(true, "Connecting", {{"Port", std::to_string(cfg_.remotePort)}});
  // The connect timeout ends the attempt like a failure.
  startTimer(SessionTimer::ConnectTimeout, connectTimeout_);
}

// Needs negotiated_, so it is called only once the peer's OPEN has been accepted. A negotiated
// hold time of 0 means no hold timer at all; stopping comes before that check so that no older
// timer is left running.
void Session::restartHoldTimer() {
  stopTimer(SessionTimer::Hold);
  if (negotiated_->holdTime == 0) return;
  startTimer(SessionTimer::Hold, std::chrono::seconds(negotiated_->holdTime));
}

// Works like the hold timer: an interval of 0 switches periodic KEEPALIVEs off.
void Session::restartKeepaliveTimer() {
  stopTimer(SessionTimer::Keepalive);
  if (negotiated_->keepalive == 0) return;
  startTimer(SessionTimer::Keepalive, std::chrono::seconds(negotiated_->keepalive));
}

// Counts, logs and sends on the given stream. It exists apart from send because messages for the
// candidate, or for a connection being refused, must not go to conn_ or touch the session's
// keepalive timer.
void Session::transmit(MessageStream& to, std::vector<std::uint8_t> msg, wire::MessageType type) {
  Count(sent_, type);
  // The length has to be read before the message is moved into Send.
  log(true, "sent", {{"Type", TypeName(type)}, {"Length", std::to_string(msg.size())}});
  to.Send(std::move(msg));
}

void Session::send(std::vector<std::uint8_t> msg, wire::MessageType type) {
  if (!conn_) return;
  transmit(*conn_, std::move(msg), type);
  // Each KEEPALIVE or UPDATE sent restarts the keepalive timer [RFC 4271 8.2.2].
  if (state_ == SessionState::Established &&
      (type == wire::MessageType::Update || type == wire::MessageType::Keepalive)) {
    restartKeepaliveTimer();
  }
}

// Only queues the message. The connection is closed by the state change or the promotion that
// follows, both of which let the queue drain first.
void Session::sendNotification(const wire::Notification& n) {
  log(false, "sent notification", {{"Code", wire::Describe(n)}});
  send(wire::EncodeNotification(n), wire::MessageType::Notification);
}

// The common end of a session, for our own errors, the peer's and lost connections. The
// NOTIFICATION goes first, while conn_ is still the failing connection. If the peer has a second
// connection open, the session goes on there and nothing below runs; otherwise it goes Idle for
// the current idle wait.
void Session::endSession(std::optional<wire::Notification> n, const std::string& why) {
  if (n) sendNotification(*n);
  if (promoteCandidate(why)) return;
  log(false, "Peer down", {{"Reason", why}});
  // Read before changeState, which overwrites the state.
  const bool lost = state_ == SessionState::Established;
  const bool flap = lost && !stable_;
  changeState(SessionState::Idle);
  const milliseconds wait = idleHold_;
  // Arms the quick retries used by On(TcpConnectionFails). At least one second, because doubling a
  // wait of zero would never grow.
  if (timing_.quickRetryAfterLoss && lost)
    refusedWait_ = std::max<milliseconds>(wait, std::chrono::seconds(1));
  if (flap) {
    // The cap is never below the configured idle wait, so a long setting is not shortened by a
    // flap.
    const milliseconds cap = std::max<milliseconds>(kMaxIdleHold, timing_.idleAfterSession);
    // This loss waits the old value and the next one the doubled value. With a configured wait of
    // 0, losses in a row wait 0, 1, 2 and 4 seconds, and so on up to the cap.
    idleHold_ = std::min(cap, std::max<milliseconds>(2 * idleHold_, std::chrono::seconds(1)));
    log(false, "Session ended within a minute of Established; the next idle wait is longer",
        {{"Wait", fmt::format("{}ms", wait.count())},
         {"NextWait", fmt::format("{}ms", idleHold_.count())}});
  }
  // Armed after changeState, which stops every timer.
  startTimer(SessionTimer::IdleHold, wait);
}

// The session has lasted long enough to be no flap: its end will not lengthen the idle wait, which
// goes back to the configured value.
void Session::onStable() {
  if (state_ != SessionState::Established) return;
  stable_ = true;
  idleHold_ = timing_.idleAfterSession;
}

// Handles an event that does not fit the state. Without a session it is only logged, as there is
// nobody to tell; with one it is an FSM error, whose subcode names the state it came in.
void Session::unexpected(const char* what) {
  if (!connected()) {
    log(true, "ignored event", {{"Event", what}, {"State", StateName(state_)}});
    return;
  }
  wire::FsmSubcode sub = state_ == SessionState::OpenSent ? wire::FsmSubcode::UnexpectedInOpenSent
                         : state_ == SessionState::OpenConfirm
                             ? wire::FsmSubcode::UnexpectedInOpenConfirm
                             : wire::FsmSubcode::UnexpectedInEstablished;
  endSession(wire::MakeNotification(wire::ErrorCode::FsmError, sub),
             fmt::format("unexpected {} in {}", what, StateName(state_)));
}

// ---- events ----

void Session::On(event::ManualStart&) {
  // Has an effect only in Idle and while the neighbour is enabled, so a repeated start does not
  // disturb a running session.
  if (state_ != SessionState::Idle || adminDown_) return;
  changeState(SessionState::Active);
  scheduleAttempt(true);
}

void Session::On(event::ManualStop& e) {
  // Keeps the neighbour down: the start, retry and idle handlers all check this flag, and incoming
  // connections are closed while it is set.
  adminDown_ = true;
  if (connected()) sendNotification(wire::MakeNotification(wire::ErrorCode::Cease, e.subcode));
  // Goes round endSession on purpose of the stop: no idle timer is armed, and a candidate is
  // closed by changeState instead of being promoted.
  changeState(SessionState::Idle);
}

void Session::On(event::AutomaticStop& e) {
  // Unlike a manual stop the neighbour stays enabled: the usual reconnect cycle follows.
  if (!connected()) return;
  auto n = wire::MakeNotification(wire::ErrorCode::Cease, e.subcode);
  endSession(n, wire::Describe(n));
}

void Session::On(event::ConnectRetryTimerExpires&) {
  if (state_ != SessionState::Active || adminDown_) return unexpected("connect retry timer");
  // Connect must be entered before dial, because the failure and success handlers act on an
  // attempt only in that state.
  changeState(SessionState::Connect);
  dial();
}

// In Connect this is a failed attempt, and the next one is scheduled from Active. In a connected
// state it is a lost connection, which ends the session. In Idle and Active it means nothing.
void Session::On(event::TcpConnectionFails& e) {
  if (state_ == SessionState::Connect) {
    log(true, "Connect failed", {{"Reason", e.reason}});
    if (e.timedOut) noteTimeout();
    changeState(SessionState::Active);
    // After a lost session a refusal usually means that the peer is restarting, so it is tried
    // again soon, with the wait doubling each time. Starting at 1 s with a minimum retry of 120 s,
    // the waits are 1, 2, 4, 8, 16, 32 and 64 s; 128 is no longer below 120, and the normal
    // schedule takes over. A timeout ends the quick retries at once.
    if (!e.timedOut && refusedWait_ && *refusedWait_ < timing_.retryMin) {
      const milliseconds wait = *refusedWait_;
      refusedWait_ = 2 * wait;
      connectTimeout_ = timing_.firstConnectTimeout;
      log(true, "Connect scheduled", {{"Delay", fmt::format("{}ms", wait.count())}});
      startTimer(SessionTimer::ConnectRetry, wait);
      return;
    }
    refusedWait_.reset();
    scheduleAttempt(false);
    return;
  }
  if (!connected()) return;
  // Worked out before endSession changes the state. The limit on the count keeps a peer that
  // closes each connection early from being tried at the short wait for ever.
  const bool refusedAfterRestart =
      restarting_ && state_ == SessionState::OpenSent && refusedAfterRestart_ < kRestartRefusals;
  endSession(std::nullopt, e.reason);
  // Idle has to be checked again, since endSession may have moved on to the candidate. The short
  // wait replaces the idle wait only when it is in fact shorter.
  if (refusedAfterRestart && state_ == SessionState::Idle && kRestartRefusedWait < idleHold_) {
    ++refusedAfterRestart_;
    log(false, "Closed before the peer's OPEN after the restart: trying again soon",
        {{"Delay", fmt::format("{}ms", kRestartRefusedWait.count())}});
    stopTimer(SessionTimer::IdleHold);
    startTimer(SessionTimer::IdleHold, kRestartRefusedWait);
  }
}

void Session::On(event::TcpConnected& e) {
  // Without a pending attempt in Connect the stream belongs to nobody here, and the event is
  // ignored.
  if (state_ != SessionState::Connect || !dialing_) return;
  dialing_.reset();
  stopTimer(SessionTimer::ConnectTimeout);
  // TCP got through, so the run of timeouts that noteTimeout reports is over.
  timeoutsInARow_ = 0;
  startOpen(std::move(e.stream), true);
}

// A kernel drops segments without the right TCP-MD5 signature, or below the GTSM minimum,
// without a word: the connect just times out. Say so, naming what is set (never the key), at
// most once a minute.
void Session::noteTimeout() {
  ++timeoutsInARow_;
  const bool md5 = !cfg_.md5Key.empty();
  const bool gtsm = cfg_.ttlSecurityHops > 0;
  std::string cause =
      md5 && gtsm ? "TCP-MD5 or a filter? The peer's TCP-MD5 password differs from ours (or it "
                    "has none), or its packets arrive with a TTL below the GTSM minimum"
      : md5       ? "TCP-MD5 or a filter? The peer's TCP-MD5 password differs from ours, or it "
                    "has none"
      : gtsm      ? kGtsmCause
                  : "a filter, or the peer is down";
  warnCannotComeUp("Connect timed out",
                   {{"Attempts", std::to_string(timeoutsInARow_)}, {"LikelyCause", cause}});
}

void Session::warnCannotComeUp(std::string_view msg,
                               std::initializer_list<std::pair<const char*, std::string>> fields) {
  // One time stamp serves both warnings, connect timeouts and missing OPENs, so together they keep
  // to the interval. It is cleared when a session comes up, so the next trouble is reported at
  // once.
  const std::int64_t now = clock_.WallSeconds();
  // A wall clock set back does not silence the warnings until it catches up.
  if (cannotComeUpWarned_ && now >= *cannotComeUpWarned_ &&
      now - *cannotComeUpWarned_ < kCannotComeUpEvery)
    return;
  cannotComeUpWarned_ = now;
  warn(msg, fields);
}

// The peer's connection: taken instead of our attempt while there is no session, kept as the
// candidate while ours is opening, refused once a session is established.
void Session::On(event::TcpConnectionConfirmed& e) {
  // Cease with the collision subcode answers both a candidate that is replaced and a connection
  // that comes while a session is established.
  const auto cease = wire::MakeNotification(wire::ErrorCode::Cease,
                                            wire::CeaseSubcode::ConnectionCollisionResolution);
  switch (state_) {
    case SessionState::Idle:
    case SessionState::Active:
    case SessionState::Connect:
      if (adminDown_) {
        // A disabled neighbour gets no OPEN and no NOTIFICATION, just the close.
        e.stream->CloseAfterFlush();
        return;
      }
      log(false, "Accepted the peer's connection", {{"State", StateName(state_)}});
      // Cuts short any idle or retry wait. The change to OpenSent inside also abandons our own
      // attempt if one is in flight.
      return startOpen(std::move(e.stream), false);
    case SessionState::OpenSent:
    case SessionState::OpenConfirm:
      if (candidate_) {
        // A third connection: the newest of the peer's stays, as the peer gave up the other.
        dropCandidate(cease, "replaced by a newer connection of the peer");
      }
      log(false, "Connection collision", {{"State", StateName(state_)}});
      // Stored before reading starts, because the callbacks find out whose stream it is by
      // comparing it with conn_ and candidate_.
      candidate_ = std::move(e.stream);
      candidateOpen_.reset();
      startReading(candidate_);
      // The candidate gets its own OPEN right away, so promotion has nothing left to send. send
      // would put it on conn_.
      transmit(*candidate_, ourOpen(), wire::MessageType::Open);
      return;
    case SessionState::Established:
    case SessionState::Unknown:
      log(false, "Refused the peer's connection: a session is established", {});
      transmit(*e.stream, wire::EncodeNotification(cease), wire::MessageType::Notification);
      e.stream->CloseAfterFlush();
      return;
  }
}

// Each callback looks up the stream's role when it runs, not when it was registered. A promoted
// candidate's messages therefore go to onMessage without a new registration, and a stream that was
// dropped matches neither member and is ignored. The raw pointer is only compared, never followed;
// a shared one would let the stream own itself through its callbacks.
void Session::startReading(const std::shared_ptr<MessageStream>& stream) {
  std::weak_ptr<Session> weak = weak_from_this();
  const MessageStream* raw = stream.get();
  stream->Start({
      [weak, raw](const wire::Header& h, std::span<const std::uint8_t> body) {
        auto self = weak.lock();
        if (!self) return;
        if (self->conn_.get() == raw) return self->onMessage(h, body);
        if (self->candidate_.get() == raw) self->onCandidateMessage(h, body);
      },
      [weak, raw](const wire::DecodeError& err) {
        auto self = weak.lock();
        if (!self) return;
        if (self->conn_.get() == raw) return self->Handle(event::MessageError{err});
        if (self->candidate_.get() == raw) self->dropCandidate(err.notification, err.evidence);
      },
      [weak, raw](const std::string& reason) {
        auto self = weak.lock();
        if (!self) return;
        if (self->conn_.get() == raw) return self->Handle(event::TcpConnectionFails{reason});
        if (self->candidate_.get() == raw) self->dropCandidate(std::nullopt, reason);
      },
  });
}

std::vector<std::uint8_t> Session::ourOpen() const {
  wire::Open open;
  // The OPEN's AS field has 16 bits. A larger number, such as 65536, is replaced by AS_TRANS, and
  // the real one goes to the peer in the capabilities, which were built from local_.as.
  open.myAs = local_.as > 0xffff ? wire::kAsTrans : std::uint16_t(local_.as);
  open.holdTime = timing_.holdTime;
  open.bgpId = local_.bgpId;
  open.capabilities = localCaps_;
  return wire::EncodeOpen(open);
}

// Makes the stream the session's connection and sends our OPEN on it. The caller must not be in a
// connected state, or changeState would close the stream stored here.
void Session::startOpen(std::shared_ptr<MessageStream> stream, bool outbound) {
  conn_ = std::move(stream);
  outbound_ = outbound;
  startReading(conn_);
  changeState(SessionState::OpenSent);
  send(ourOpen(), wire::MessageType::Open);
  // The wait for the peer's OPEN, ended by Hold Timer Expired.
  startTimer(SessionTimer::Hold, timing_.openWait);
}

// Anything but a valid OPEN first ends the candidate alone (a NOTIFICATION silently); a valid
// OPEN settles the collision.
void Session::onCandidateMessage(const wire::Header& h, std::span<const std::uint8_t> body) {
  // The candidate's messages go into the same counters as the session's.
  Count(received_, h.type);
  // The peer settled the collision first and closed its connection: nothing to answer.
  if (h.type == wire::MessageType::Notification) {
    auto n = wire::DecodeNotification(body);
    return dropCandidate(std::nullopt,
                         "notification received: " + (n ? wire::Describe(*n) : "malformed"));
  }
  if (h.type != wire::MessageType::Open) {
    return dropCandidate(
        wire::MakeNotification(wire::ErrorCode::FsmError, wire::FsmSubcode::UnexpectedInOpenSent),
        fmt::format("{} before OPEN", TypeName(h.type)));
  }
  auto open = wire::DecodeOpen(body);
  if (!open) return dropCandidate(open.error().notification, open.error().evidence);
  // Checked before the collision is settled, so that a bad OPEN on the candidate cannot cost us a
  // working connection. On(OpenReceived) validates it again after a promotion, to fill peer_.
  auto v = wire::ValidateOpen(*open, {cfg_.peerAs, local_.bgpId, cfg_.peerAs == local_.as});
  if (!v) return dropCandidate(v.error().notification, "bad OPEN: " + v.error().evidence);
  resolveCollision(std::move(*open), v->bgpId, v->as);
}

// The connection opened by the side with the higher BGP identifier stays (with equal
// identifiers, the side with the higher AS number [RFC 6286 2.3]); the other ends with Cease
// 6/7. Of two connections both opened by the peer, the newer stays.
void Session::resolveCollision(wire::Open open, std::uint32_t peerId, std::uint32_t peerAs) {
  const bool peerWins = peerId != local_.bgpId ? local_.bgpId < peerId : local_.as < peerAs;
  const auto cease = wire::MakeNotification(wire::ErrorCode::Cease,
                                            wire::CeaseSubcode::ConnectionCollisionResolution);
  if (outbound_ && !peerWins) {
    return dropCandidate(cease, "connection collision: our connection stays");
  }
  // Kept for promoteCandidate, which endSession calls after sending the Cease on the losing
  // connection. The OPEN has been read from the stream already and would not come again.
  candidateOpen_ = std::move(open);
  endSession(cease, "connection collision: the peer's connection stays");
}

// Closes the candidate without touching the session, with a NOTIFICATION first if one is given.
// Does nothing when there is no candidate.
void Session::dropCandidate(std::optional<wire::Notification> n, const std::string& why) {
  if (!candidate_) return;
  // Taken out of the member first, so that a callback from this stream finds no match while it
  // closes.
  auto c = std::move(candidate_);
  candidateOpen_.reset();
  if (n) {
    log(false, "sent notification", {{"Code", wire::Describe(*n)}});
    transmit(*c, wire::EncodeNotification(*n), wire::MessageType::Notification);
  }
  log(false, "Closed the other connection", {{"Reason", why}});
  c->CloseAfterFlush();
}

// Puts the candidate in the place of the failing connection and returns true, which tells
// endSession not to go Idle. An established session ends for real, so it is refused there.
bool Session::promoteCandidate(const std::string& why) {
  if (!candidate_ || state_ == SessionState::Established) return false;
  log(false, "Continuing on the other connection", {{"Reason", why}});
  if (conn_) {
    conn_->CloseAfterFlush();
    conn_.reset();
  }
  auto next = std::move(candidate_);
  auto open = std::exchange(candidateOpen_, std::nullopt);
  // Both were agreed on the old connection and must not be applied to the new one.
  peer_.reset();
  negotiated_.reset();
  changeState(SessionState::OpenSent);  // our OPEN went out on it already
  // Set after changeState, which closes whatever conn_ holds when a connected state goes back to
  // OpenSent.
  conn_ = std::move(next);
  outbound_ = false;
  // The wait for the OPEN starts afresh. If the OPEN is here already, handling it next replaces
  // this timer with the negotiated one.
  startTimer(SessionTimer::Hold, timing_.openWait);
  if (open) Handle(event::OpenReceived{std::move(*open)});
  return true;
}

void Session::On(event::OpenReceived& e) {
  if (state_ != SessionState::OpenSent) return unexpected("OPEN");
  // Stored before validation, so the record shows what the peer offered even when its OPEN is
  // turned down.
  remoteCaps_ = e.open.capabilities;
  auto v = wire::ValidateOpen(e.open, {cfg_.peerAs, local_.bgpId, cfg_.peerAs == local_.as});
  if (!v) {
    return endSession(v.error().notification, "bad OPEN: " + v.error().evidence);
  }
  peer_ = std::move(*v);
  // Must be in place before the timers are restarted below, as both read their intervals from it.
  negotiated_ = wire::Negotiate({families_, OffersExtendedNextHop(cfg_, families_), local_.as,
                                 timing_.holdTime, timing_.keepalive},
                                *peer_);
  changeState(SessionState::OpenConfirm);
  send(wire::EncodeKeepalive(), wire::MessageType::Keepalive);
  restartHoldTimer();
  // send restarts this timer only in Established, so the first KEEPALIVE needs it done here.
  restartKeepaliveTimer();
}

void Session::On(event::KeepaliveReceived&) {
  switch (state_) {
    case SessionState::OpenConfirm:
      // The peer's first KEEPALIVE accepts our OPEN. The change also ends a candidate that is
      // still waiting, with a Cease.
      changeState(SessionState::Established);
      log(false, "Peer Up", {{"RouterId", IdentifierText(peer_->bgpId)}});
      cannotComeUpWarned_.reset();
      refusedWait_.reset();
      restartHoldTimer();
      restartKeepaliveTimer();
      // Until the Stable timer fires, the loss of this session counts as a flap.
      stable_ = false;
      startTimer(SessionTimer::Stable, kStableAfter);
      // Comes after the timers are set up, because each UPDATE it sends starts the keepalive
      // interval again.
      advertiseAll();
      break;
    case SessionState::Established:
      restartHoldTimer();
      break;
    default:
      unexpected("KEEPALIVE");
  }
}

void Session::On(event::UpdateReceived& e) {
  if (state_ != SessionState::Established) return unexpected("UPDATE");
  restartHoldTimer();
  // May end the session through the prefix limit, so nothing that relies on an established session
  // may follow it.
  countReceived(e.update);
}

void Session::On(event::RouteRefreshReceived& e) {
  if (state_ != SessionState::Established) return unexpected("ROUTE-REFRESH");
  restartHoldTimer();
  // Subtypes other than a plain request, and families we do not carry, are ignored.
  const Family f{e.request.afi, e.request.safi};
  if (e.request.subtype != 0 || !carries(f)) {
    log(true, "ignored route refresh",
        {{"Afi", std::to_string(e.request.afi)}, {"Safi", std::to_string(e.request.safi)}});
    return;
  }
  // Sends the whole family again, ending with its End-of-RIB or holding that back, just as when
  // the session came up.
  advertise(f);
}

void Session::On(event::NotificationReceived& e) {
  if (!connected()) return;
  log(false, "received notification", {{"Code", wire::Describe(e.notification)}});
  // BGP does not answer a NOTIFICATION with another one, so none is passed on.
  endSession(std::nullopt, "notification received");
}

void Session::On(event::MessageError& e) {
  if (!connected()) return;
  // The decoder has already chosen the NOTIFICATION that fits the error.
  endSession(e.error.notification, e.error.evidence);
}

// The one Hold timer has two uses: in OpenSent it limits the wait for the peer's OPEN, later it is
// the negotiated hold time. Both end with the same NOTIFICATION, and only the first also warns
// about the likely cause.
void Session::On(event::HoldTimerExpires&) {
  if (!connected()) return;
  // A peer whose SYN-ACK carried 255 but whose OPEN did not: the kernel dropped the OPEN.
  if (state_ == SessionState::OpenSent) {
    warnCannotComeUp("No OPEN from the peer",
                     {{"LikelyCause", cfg_.ttlSecurityHops > 0
                                          ? std::string("TTL security? ") + kGtsmCause
                                          : "the peer's BGP does not take the connection"}});
  }
  endSession(wire::MakeNotification(wire::ErrorCode::HoldTimerExpired, 0), "hold timer expired");
}

void Session::On(event::KeepaliveTimerExpires&) {
  if (state_ != SessionState::OpenConfirm && state_ != SessionState::Established) return;
  send(wire::EncodeKeepalive(), wire::MessageType::Keepalive);
  // Needed in OpenConfirm, where send does not restart the timer. In Established it is armed a
  // second time, and the later arming replaces the earlier.
  restartKeepaliveTimer();
}

void Session::On(event::IdleHoldTimerExpires&) {
  if (state_ != SessionState::Idle || adminDown_) return;
  changeState(SessionState::Active);
  // Counts as a first attempt again, with the short wait and timeout.
  scheduleAttempt(true);
}

// ---- messages ----

void Session::onMessage(const wire::Header& h, std::span<const std::uint8_t> body) {
  // Turns a message on conn_ into an event. A body that does not decode becomes a MessageError,
  // whose handler ends the session with the matching NOTIFICATION.
  Count(received_, h.type);
  log(true, "received", {{"Type", TypeName(h.type)}, {"Length", std::to_string(h.length)}});
  switch (h.type) {
    case wire::MessageType::Open: {
      auto open = wire::DecodeOpen(body);
      if (!open) return Handle(event::MessageError{open.error()});
      return Handle(event::OpenReceived{std::move(*open)});
    }
    case wire::MessageType::Keepalive:
      return Handle(event::KeepaliveReceived{});
    case wire::MessageType::Notification: {
      auto n = wire::DecodeNotification(body);
      // A broken NOTIFICATION cannot be answered; it still ends the session.
      return Handle(event::NotificationReceived{n ? *n : wire::Notification{}});
    }
    case wire::MessageType::Update: {
      // Checked before decoding, because the decoder needs negotiated_, which is not set until the
      // peer's OPEN is accepted.
      if (state_ != SessionState::Established) return unexpected("UPDATE");
      auto u = wire::DecodeUpdate(body, *negotiated_);
      if (!u) {
        // Counted here, since such an UPDATE never reaches countReceived.
        ++received_.session_reset;
        ++received_.discarded;
        return Handle(event::MessageError{u.error()});
      }
      return Handle(event::UpdateReceived{std::move(*u)});
    }
    case wire::MessageType::RouteRefresh: {
      auto rr = wire::DecodeRouteRefresh(body);
      if (!rr) return Handle(event::MessageError{rr.error()});
      return Handle(event::RouteRefreshReceived{*rr});
    }
  }
}

// Applies an UPDATE to the set of the peer's prefixes and counts what it did. Withdrawals are
// taken out first and announcements put in after, so a prefix named in both is present at the end.
// Prefixes of a family that was not negotiated are only tallied and logged.
void Session::countReceived(const wire::DecodedUpdate& d) {
  const auto& u = d.update;
  for (const auto& p : d.problems) {
    log(false, "malformed update", {{"Problem", p.error.evidence}});
    // A withdraw supersedes the discards beside it.
    if (p.action == wire::UpdateAction::AttributeDiscard &&
        d.action != wire::UpdateAction::TreatAsWithdraw) {
      ++received_.attribute_discard;
    }
  }
  std::size_t withdrawn = 0;
  auto erase = [&](const wire::Prefix& p) { withdrawn += adjRibIn_.erase(p); };
  bool v4 = carries(kIPv4Unicast);
  std::size_t ignored = 0;
  // The withdrawn and NLRI fields outside the multiprotocol attributes can carry only IPv4
  // unicast, so they count only if that family was negotiated.
  if (v4) {
    for (const auto& p : u.withdrawn) erase(p);
  } else {
    ignored += u.withdrawn.size();
  }
  if (u.attrs.mpUnreach) {
    if (carries(u.attrs.mpUnreach->family)) {
      for (const auto& p : u.attrs.mpUnreach->withdrawn) erase(p);
    } else {
      ignored += u.attrs.mpUnreach->withdrawn.size();
    }
  }
  std::vector<wire::Prefix> reach;
  if (v4) {
    reach.insert(reach.end(), u.nlri.begin(), u.nlri.end());
  } else {
    ignored += u.nlri.size();
  }
  if (u.attrs.mpReach) {
    if (carries(u.attrs.mpReach->family)) {
      reach.insert(reach.end(), u.attrs.mpReach->nlri.begin(), u.attrs.mpReach->nlri.end());
    } else {
      ignored += u.attrs.mpReach->nlri.size();
    }
  }
  // The attributes are too damaged to use, but the prefixes could be read. Treating them as
  // withdrawn removes routes the peer announced earlier and keeps the session up.
  if (d.action == wire::UpdateAction::TreatAsWithdraw) {
    ++received_.treat_as_withdraw;
    ++received_.discarded;
    for (const auto& p : reach) erase(p);
  } else {
    adjRibIn_.insert(reach.begin(), reach.end());
  }
  if (!u.withdrawn.empty() || (u.attrs.mpUnreach && !u.attrs.mpUnreach->withdrawn.empty())) {
    ++received_.withdraw_update;
    // Counts what the message asked for, whether or not the prefixes were known or their family is
    // carried. Three plain withdrawals and two multiprotocol ones make one withdraw update and
    // five prefixes.
    received_.withdraw_prefix +=
        u.withdrawn.size() + (u.attrs.mpUnreach ? u.attrs.mpUnreach->withdrawn.size() : 0);
  }
  if (ignored > 0)
    log(true, "ignored prefixes of another family", {{"Count", std::to_string(ignored)}});
  // Last, because going over the limit ends the session and clears the set used above.
  overPrefixLimit();
}

// RFC 4486 3: the data is the family and the limit, AFI(2) SAFI(1) limit(4). The session is
// retried like after any other end.
bool Session::overPrefixLimit() {
  // The limit itself is still allowed and covers all families together: with a limit of 100, 60
  // IPv4 and 40 IPv6 prefixes pass, and one more ends the session.
  if (adjRibIn_.size() <= cfg_.maxPrefixes) return false;
  const std::uint32_t limit = cfg_.maxPrefixes;
  // Numbers go out with the high byte first. For IPv4 unicast and a limit of 1000 the bytes are 00
  // 01, 01, 00 00 03 E8.
  std::vector<std::uint8_t> data = {std::uint8_t(families_.front().afi >> 8),
                                    std::uint8_t(families_.front().afi),
                                    families_.front().safi,
                                    std::uint8_t(limit >> 24),
                                    std::uint8_t(limit >> 16),
                                    std::uint8_t(limit >> 8),
                                    std::uint8_t(limit)};
  warn("Peer exceeded its prefix limit", {{"Limit", std::to_string(limit)}});
  endSession(wire::MakeNotification(wire::ErrorCode::Cease, wire::CeaseSubcode::MaximumPrefixes,
                                    std::move(data)),
             fmt::format("maximum number of prefixes reached ({})", limit));
  return true;
}

// ---- our routes ----

bool Session::carries(Family f) const {
  // False until an OPEN has been accepted. negotiated_ is not cleared when a session ends, so true
  // does not mean that one is up; callers that send check the state as well.
  return negotiated_ && negotiated_->Carries(f);
}

void Session::advertiseAll() {
  if (!negotiated_) return;
  // A family we offered and the peer did not: its routes stay here, which the log must say.
  for (const Family& f : families_) {
    if (negotiated_->Carries(f)) continue;
    log(false, "Peer does not take routes of a family; none are sent to it",
        {{"Family", f == kIPv4Unicast ? "ipv4-unicast" : "ipv6-unicast"}});
  }
  for (const Family& f : negotiated_->families) advertise(f);
}

// Sends all routes of one family and then the End-of-RIB marker, which goes out even when there
// are no routes, since it tells the peer that the initial set is complete.
void Session::advertise(Family f) {
  auto routes = routes_.OfFamily(f);
  for (auto& r : routes) r = withOwnNextHop(r);
  for (auto& m : BuildAnnouncements(routes, *negotiated_)) {
    send(std::move(m), wire::MessageType::Update);
  }
  // The marker is kept back for SendHeldEndOfRib. The routes above have gone out already.
  if (local_.endOfRibHeld) {
    endOfRibHeld_.push_back(f);
    return;
  }
  send(wire::EncodeEndOfRib(f), wire::MessageType::Update);
}

void Session::SendHeldEndOfRib() {
  // The list is emptied whether or not there is a session to send on, so a second call sends
  // nothing twice.
  auto held = std::exchange(endOfRibHeld_, {});
  if (state_ != SessionState::Established) return;
  for (const Family& f : held)
    if (carries(f)) send(wire::EncodeEndOfRib(f), wire::MessageType::Update);
  if (!held.empty()) log(false, "End-of-RIB sent after the restart", {});
}

// Takes the session down before a restart and leaves it disabled. Returns the families whose
// routes the peer keeps, or nothing when graceful restart was not agreed by both sides or no
// session was established.
std::optional<std::vector<Family>> Session::CloseForRestart() {
  adminDown_ = true;
  std::optional<std::vector<Family>> kept;
  if (state_ == SessionState::Established && cfg_.gracefulRestart && peer_ &&
      peer_->caps.gracefulRestart) {
    // No NOTIFICATION on this path: it would end graceful restart at the peer and make it drop our
    // routes.
    kept = negotiated_->families;
    log(false, "Closed for a restart without a NOTIFICATION: the peer keeps our routes as stale",
        {});
  } else if (connected()) {
    sendNotification(
        wire::MakeNotification(wire::ErrorCode::Cease, wire::CeaseSubcode::AdministrativeReset));
    warn(
        "Peer without graceful restart: its routes leave now and come back with the session "
        "after the restart",
        {});
  }
  // Closes the connection once its queue has drained, so the Cease above still gets out.
  changeState(SessionState::Idle);
  return kept;
}

void Session::ReopenAfterRestart() {
  // Cleared first, because a start is ignored while the neighbour is disabled.
  adminDown_ = false;
  Handle(event::ManualStart{});
}

void Session::Announce(const Route& r) {
  // The state is checked as well as the family, since the negotiated families outlive the session
  // they came from.
  if (state_ != SessionState::Established || !carries(r.family())) return;
  const Route own = withOwnNextHop(r);
  for (auto& m : BuildAnnouncements(std::span(&own, 1), *negotiated_)) {
    send(std::move(m), wire::MessageType::Update);
  }
}

// IPv4 routes over an IPv6 session take the IPv6 next hop where extended next hop was
// negotiated, else the IPv4 one; every other route (IPv4 sessions included, which offer the
// capability without using it) takes the next hop of its family.
Route Session::withOwnNextHop(Route r) const {
  const bool v4 = r.family() == kIPv4Unicast;
  const bool extended = v4 && !cfg_.address.Is4() && negotiated_ && negotiated_->extendedNextHop;
  const base::IPAddr& own = v4 && !extended ? cfg_.nextHopIPv4 : cfg_.nextHopIPv6;
  // Without an address of our own for the family, the route keeps the next hop it came with.
  if (own.IsSet()) r.nextHop = own;
  return r;
}

void Session::Withdraw(const wire::Prefix& p) {
  // Only in Established is there a peer that holds our routes; negotiated_ is set in that state,
  // so it can be used below.
  if (state_ != SessionState::Established) return;
  for (auto& m : BuildWithdrawals(std::span(&p, 1), *negotiated_)) {
    send(std::move(m), wire::MessageType::Update);
  }
}

// ---- record ----

PeerRecord Session::Record() const {
  // Builds a snapshot that can be taken in any state. What the peer told us comes from members
  // that outlive a session, so the fields that must describe a live one check for Established
  // themselves.
  PeerRecord r;
  r.localAs = local_.as;
  r.neighborAddress = cfg_.address.String();
  r.peerAs = cfg_.peerAs;
  r.external = cfg_.peerAs != local_.as;
  r.multihopEnabled = cfg_.ebgpMultihop;
  r.multihopTtl = cfg_.ebgpMultihop ? cfg_.multihopTtl : 0;
  r.ttlSecurityHops = cfg_.ttlSecurityHops;
  r.received = received_;
  r.sent = sent_;
  // Count keeps no withdraw figures for sent messages, so these are reported as 0.
  r.sent.withdraw_update = 0;
  r.sent.withdraw_prefix = 0;
  r.sessionState = state_;
  // 1 stands for a neighbour that was taken down, 0 for one that is enabled.
  r.adminState = adminDown_ ? 1 : 0;
  r.remoteCap = remoteCaps_;
  r.localCap = localCaps_;
  if (state_ == SessionState::Established && peer_) r.routerId = IdentifierText(peer_->bgpId);
  r.holdTime = timing_.holdTime;
  r.keepaliveInterval = timing_.keepalive;
  // Stays filled after a session ends, showing the last agreed times until a new OPEN replaces
  // them or a promotion clears them.
  if (negotiated_) {
    r.keepaliveInUse = negotiated_->keepalive;
    r.negotiatedHoldTime = negotiated_->holdTime;
  }
  r.uptime = uptime_;
  r.downtime = downtime_;
  r.flaps = flaps_;
  if (cfg_.gracefulRestart) {
    GracefulRestartStatus gr;
    // A configured time above the cap is shown as the cap.
    gr.restartTime = std::min(cfg_.gracefulRestart->restartTime, wire::kMaxRestartTime);
    if (restarting_) {
      gr.restarting = true;
      // restarting_ is set only when cfg_.restarted is, so there is a value to read.
      gr.forwardingKept = cfg_.restarted->forwardingKept;
    }
    if (peer_ && peer_->caps.gracefulRestart) {
      const auto& theirs = *peer_->caps.gracefulRestart;
      gr.peerOffered = true;
      gr.peerRestartTime = theirs.restartTime;
      gr.peerRestarting = theirs.restarting;
      gr.peerNotification = theirs.notification;
    }
    r.gracefulRestart = gr;
  }
  if (state_ == SessionState::Established && conn_) {
    r.localAddress = conn_->LocalAddress();
  } else {
    // Without an established session there is no local address to name, and the unspecified one of
    // the neighbour's family stands in.
    r.localAddress = cfg_.address.Is4() ? "0.0.0.0" : "::";
  }
  for (const Family& f : families_) {
    AfiSafiState af;
    af.family = f;
    af.enabled = true;
    af.received =
        std::size_t(std::count_if(adjRibIn_.begin(), adjRibIn_.end(), [&](const wire::Prefix& p) {
          // Splits the prefixes two ways, IPv4 or not: both tests must agree, so a prefix that is
          // not IPv4 counts for the family that is not IPv4 unicast.
          return (p.afi == wire::Afi::IPv4) == (f == kIPv4Unicast);
        }));
    // Received prefixes are kept without filtering, so the two numbers are equal.
    af.accepted = af.received;
    // Every route of a carried family goes to the peer once Established.
    if (state_ == SessionState::Established && carries(f)) af.advertised = routes_.CountOf(f);
    r.afiSafis.push_back(af);
  }
  return r;
}

}  // namespace speaker
