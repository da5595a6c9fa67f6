#include "speaker/session.h"

#include <chrono>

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
  ++c.total;
}

// A random whole number of jitter units below `jitter`, as a duration.
milliseconds Jitter(const LocalSettings& l, milliseconds jitter) {
  auto unit = l.timing.jitterUnit.count() > 0 ? l.timing.jitterUnit : milliseconds(1000);
  auto n = std::uint32_t(jitter / unit);
  if (n == 0 || !l.random) return milliseconds(0);
  return unit * (l.random(n) % n);
}

constexpr const char* kGtsmCause =
    "the peer's packets arrive with a TTL below the GTSM minimum (its ttl-security is off, or "
    "it is more hops away)";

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
  }
  return event::HoldTimerExpires{};
}

}  // namespace

const char* TimerName(SessionTimer t) {
  static constexpr const char* kNames[kSessionTimers] = {"connect_retry", "connect_timeout", "hold",
                                                         "keepalive", "idle_hold"};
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

Session::Session(Clock& clock, Transport& transport, const LocalSettings& local,
                 const RouteTable& routes, NeighborConfig cfg)
    : clock_(clock),
      transport_(transport),
      local_(local),
      timing_(local.timing),
      routes_(routes),
      cfg_(std::move(cfg)),
      family_(cfg_.address.Is4() ? kIPv4Unicast : kIPv6Unicast),
      localCaps_(wire::OurCapabilities(local.hostname, local.as, family_)),
      downtime_(clock.WallSeconds()) {
  for (std::size_t i = 0; i < kSessionTimers; ++i) {
    timers_[i] = clock.MakeTimer(TimerName(SessionTimer(i)));
  }
}

Session::~Session() {
  stopTimers();
  dialing_.reset();
  if (conn_) conn_->CloseAfterFlush();
}

namespace {

void Write(logging::speaker::Level level, const base::IPAddr& peer, std::string_view msg,
           std::initializer_list<std::pair<const char*, std::string>> fields) {
  if (!logging::speaker::Enabled(level)) return;
  // Fields in key order; every line names the neighbour and the topic.
  std::vector<logging::speaker::Field> out;
  out.push_back({"Key", peer.String()});
  for (const auto& [k, v] : fields) out.push_back({k, v});
  out.push_back({"Topic", "Peer"});
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  // Write takes an initializer list; pass the sorted fields through a fixed-size shim.
  switch (out.size()) {
    case 2:
      logging::speaker::Write(level, msg, {out[0], out[1]});
      break;
    case 3:
      logging::speaker::Write(level, msg, {out[0], out[1], out[2]});
      break;
    case 4:
      logging::speaker::Write(level, msg, {out[0], out[1], out[2], out[3]});
      break;
    default:
      logging::speaker::Write(level, msg, {out[0], out[1], out[2], out[3], out[4]});
      break;
  }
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

void Session::Handle(Event ev) {
  std::visit([this](auto& e) { On(e); }, ev);
}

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
  SessionState old = state_;
  stopTimers();
  bool leavingSession =
      connected() && next != SessionState::OpenConfirm && next != SessionState::Established;
  if (leavingSession && conn_) {
    conn_->CloseAfterFlush();
    conn_.reset();
  }
  if (next != SessionState::Connect) dialing_.reset();
  if (old == SessionState::Established && next != SessionState::Established) {
    adjRibIn_.clear();
    ++flaps_;
  }
  state_ = next;
  if (next == SessionState::Established) {
    uptime_ = clock_.WallSeconds();
  } else {
    downtime_ = clock_.WallSeconds();
  }
  if (old != next) {
    log(false, "Peer state changed", {{"Old", StateName(old)}, {"State", StateName(next)}});
  }
}

void Session::startTimer(SessionTimer t, milliseconds after) {
  auto i = std::size_t(t);
  std::uint64_t arming = ++armings_[i];
  timers_[i]->Start(after, [weak = weak_from_this(), t, arming] {
    auto self = weak.lock();
    // An expiry already queued when the timer was re-armed or stopped is stale.
    if (!self || self->armings_[std::size_t(t)] != arming) return;
    self->Handle(ExpiryEvent(t));
  });
}

void Session::stopTimer(SessionTimer t) {
  ++armings_[std::size_t(t)];
  timers_[std::size_t(t)]->Stop();
}

// First attempt: 5 s plus whole seconds below 5, timeout 4 s. Later ones: 120 s plus whole
// seconds below 120 after the previous attempt ended, timeout 119 s.
void Session::scheduleAttempt(bool first) {
  const Timing& t = timing_;
  milliseconds wait = first ? t.firstConnectMin + Jitter(local_, t.firstConnectJitter)
                            : t.retryMin + Jitter(local_, t.retryJitter);
  connectTimeout_ = first ? t.firstConnectTimeout : t.retryConnectTimeout;
  log(true, "Connect scheduled",
      {{"Delay", fmt::format("{}ms", wait.count())},
       {"Timeout", fmt::format("{}ms", connectTimeout_.count())}});
  startTimer(SessionTimer::ConnectRetry, wait);
}

SocketOptions SocketOptionsFor(const NeighborConfig& n) {
  SocketOptions options;
  if (n.ebgpMultihop) options.ttl = n.multihopTtl ? n.multihopTtl : 255;
  if (n.ttlSecurityHops > 0) {
    options.ttl = 255;
    options.minTtl = 256 - n.ttlSecurityHops;
  }
  if (!n.md5Key.empty()) options.md5 = SocketOptions::Md5{n.address, n.md5Key};
  return options;
}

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
  if (!pending) return Handle(event::TcpConnectionFails{pending.error().message()});
  dialing_ = std::move(*pending);
  log(true, "Connecting", {{"Port", std::to_string(cfg_.remotePort)}});
  // The connect timeout ends the attempt like a failure.
  startTimer(SessionTimer::ConnectTimeout, connectTimeout_);
}

void Session::restartHoldTimer() {
  stopTimer(SessionTimer::Hold);
  if (negotiated_->holdTime == 0) return;
  startTimer(SessionTimer::Hold, std::chrono::seconds(negotiated_->holdTime));
}

void Session::restartKeepaliveTimer() {
  stopTimer(SessionTimer::Keepalive);
  if (negotiated_->keepalive == 0) return;
  startTimer(SessionTimer::Keepalive, std::chrono::seconds(negotiated_->keepalive));
}

void Session::send(std::vector<std::uint8_t> msg, wire::MessageType type) {
  if (!conn_) return;
  Count(sent_, type);
  log(true, "sent", {{"Type", TypeName(type)}, {"Length", std::to_string(msg.size())}});
  conn_->Send(std::move(msg));
  // Each KEEPALIVE or UPDATE sent restarts the keepalive timer [RFC 4271 8.2.2].
  if (state_ == SessionState::Established &&
      (type == wire::MessageType::Update || type == wire::MessageType::Keepalive)) {
    restartKeepaliveTimer();
  }
}

void Session::sendNotification(const wire::Notification& n) {
  log(false, "sent notification", {{"Code", wire::Describe(n)}});
  send(wire::EncodeNotification(n), wire::MessageType::Notification);
}

void Session::endSession(std::optional<wire::Notification> n, const std::string& why) {
  if (n) sendNotification(*n);
  log(false, "Peer down", {{"Reason", why}});
  changeState(SessionState::Idle);
  startTimer(SessionTimer::IdleHold, timing_.idleAfterSession);
}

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
  if (state_ != SessionState::Idle || adminDown_) return;
  changeState(SessionState::Active);
  scheduleAttempt(true);
}

void Session::On(event::ManualStop& e) {
  adminDown_ = true;
  if (connected()) sendNotification(wire::MakeNotification(wire::ErrorCode::Cease, e.subcode));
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
  changeState(SessionState::Connect);
  dial();
}

void Session::On(event::TcpConnectionFails& e) {
  if (state_ == SessionState::Connect) {
    log(true, "Connect failed", {{"Reason", e.reason}});
    if (e.timedOut) noteTimeout();
    changeState(SessionState::Active);
    scheduleAttempt(false);
    return;
  }
  if (connected()) endSession(std::nullopt, e.reason);
}

void Session::On(event::TcpConnected& e) {
  if (state_ != SessionState::Connect || !dialing_) return;
  dialing_.reset();
  stopTimer(SessionTimer::ConnectTimeout);
  timeoutsInARow_ = 0;
  startOpen(std::move(e.stream));
}

// A kernel drops segments without the right TCP-MD5 signature, or below the GTSM minimum,
// without a word: the connect just times out. Say so at every timeout, naming what is set
// (never the key); the first one comes seconds after the start, later ones minutes apart.
void Session::noteTimeout() {
  ++timeoutsInARow_;
  const bool md5 = !cfg_.md5Key.empty();
  const bool gtsm = cfg_.ttlSecurityHops > 0;
  if (!md5 && !gtsm) return;
  std::string cause =
      md5 && gtsm ? "the peer's TCP-MD5 password differs from ours (or it has none), or its "
                    "packets arrive with a TTL below the GTSM minimum"
      : md5       ? "the peer's TCP-MD5 password differs from ours, or it has none"
                  : kGtsmCause;
  warn("Connect timed out",
       {{"Attempts", std::to_string(timeoutsInARow_)}, {"LikelyCause", std::move(cause)}});
}

void Session::startOpen(std::shared_ptr<MessageStream> stream) {
  conn_ = std::move(stream);
  std::weak_ptr<Session> weak = weak_from_this();
  conn_->Start({
      [weak](const wire::Header& h, std::span<const std::uint8_t> body) {
        if (auto self = weak.lock()) self->onMessage(h, body);
      },
      [weak](const wire::DecodeError& err) {
        if (auto self = weak.lock()) self->Handle(event::MessageError{err});
      },
      [weak](const std::string& reason) {
        if (auto self = weak.lock()) self->Handle(event::TcpConnectionFails{reason});
      },
  });
  wire::Open open;
  open.myAs = local_.as > 0xffff ? wire::kAsTrans : std::uint16_t(local_.as);
  open.holdTime = timing_.holdTime;
  open.bgpId = local_.bgpId;
  open.capabilities = localCaps_;
  changeState(SessionState::OpenSent);
  send(wire::EncodeOpen(open), wire::MessageType::Open);
  // The wait for the peer's OPEN, ended by Hold Timer Expired.
  startTimer(SessionTimer::Hold, timing_.openWait);
}

void Session::On(event::OpenReceived& e) {
  if (state_ != SessionState::OpenSent) return unexpected("OPEN");
  remoteCaps_ = e.open.capabilities;
  auto v = wire::ValidateOpen(e.open, {cfg_.peerAs, local_.bgpId, cfg_.peerAs == local_.as});
  if (!v) {
    return endSession(v.error().notification, "bad OPEN: " + v.error().evidence);
  }
  peer_ = std::move(*v);
  negotiated_ = wire::Negotiate({family_, local_.as, timing_.holdTime, timing_.keepalive}, *peer_);
  changeState(SessionState::OpenConfirm);
  send(wire::EncodeKeepalive(), wire::MessageType::Keepalive);
  restartHoldTimer();
  restartKeepaliveTimer();
}

void Session::On(event::KeepaliveReceived&) {
  switch (state_) {
    case SessionState::OpenConfirm:
      changeState(SessionState::Established);
      log(false, "Peer Up", {{"RouterId", IdentifierText(peer_->bgpId)}});
      restartHoldTimer();
      restartKeepaliveTimer();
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
  countReceived(e.update);
}

void Session::On(event::RouteRefreshReceived& e) {
  if (state_ != SessionState::Established) return unexpected("ROUTE-REFRESH");
  restartHoldTimer();
  // Subtypes other than a plain request, and families we do not carry, are ignored.
  if (e.request.subtype != 0 || Family{e.request.afi, e.request.safi} != family_) {
    log(true, "ignored route refresh",
        {{"Afi", std::to_string(e.request.afi)}, {"Safi", std::to_string(e.request.safi)}});
    return;
  }
  advertiseAll();
}

void Session::On(event::NotificationReceived& e) {
  if (!connected()) return;
  log(false, "received notification", {{"Code", wire::Describe(e.notification)}});
  endSession(std::nullopt, "notification received");
}

void Session::On(event::MessageError& e) {
  if (!connected()) return;
  endSession(e.error.notification, e.error.evidence);
}

void Session::On(event::HoldTimerExpires&) {
  if (!connected()) return;
  // A peer whose SYN-ACK carried 255 but whose OPEN did not: the kernel dropped the OPEN.
  if (state_ == SessionState::OpenSent && cfg_.ttlSecurityHops > 0)
    warn("No OPEN from the peer", {{"LikelyCause", kGtsmCause}});
  endSession(wire::MakeNotification(wire::ErrorCode::HoldTimerExpired, 0), "hold timer expired");
}

void Session::On(event::KeepaliveTimerExpires&) {
  if (state_ != SessionState::OpenConfirm && state_ != SessionState::Established) return;
  send(wire::EncodeKeepalive(), wire::MessageType::Keepalive);
  restartKeepaliveTimer();
}

void Session::On(event::IdleHoldTimerExpires&) {
  if (state_ != SessionState::Idle || adminDown_) return;
  changeState(SessionState::Active);
  scheduleAttempt(true);
}

// ---- messages ----

void Session::onMessage(const wire::Header& h, std::span<const std::uint8_t> body) {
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
      if (state_ != SessionState::Established) return unexpected("UPDATE");
      auto u = wire::DecodeUpdate(body, *negotiated_);
      if (!u) {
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
  bool v4 = family_ == kIPv4Unicast;
  std::size_t ignored = 0;
  if (v4) {
    for (const auto& p : u.withdrawn) erase(p);
  } else {
    ignored += u.withdrawn.size();
  }
  if (u.attrs.mpUnreach) {
    if (u.attrs.mpUnreach->family == family_) {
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
    if (u.attrs.mpReach->family == family_) {
      reach.insert(reach.end(), u.attrs.mpReach->nlri.begin(), u.attrs.mpReach->nlri.end());
    } else {
      ignored += u.attrs.mpReach->nlri.size();
    }
  }
  if (d.action == wire::UpdateAction::TreatAsWithdraw) {
    ++received_.treat_as_withdraw;
    ++received_.discarded;
    for (const auto& p : reach) erase(p);
  } else {
    adjRibIn_.insert(reach.begin(), reach.end());
  }
  if (!u.withdrawn.empty() || (u.attrs.mpUnreach && !u.attrs.mpUnreach->withdrawn.empty())) {
    ++received_.withdraw_update;
    received_.withdraw_prefix +=
        u.withdrawn.size() + (u.attrs.mpUnreach ? u.attrs.mpUnreach->withdrawn.size() : 0);
  }
  if (ignored > 0)
    log(true, "ignored prefixes of another family", {{"Count", std::to_string(ignored)}});
  overPrefixLimit();
}

// RFC 4486 3: the data is the family and the limit, AFI(2) SAFI(1) limit(4). The session is
// retried like after any other end.
bool Session::overPrefixLimit() {
  if (adjRibIn_.size() <= cfg_.maxPrefixes) return false;
  const std::uint32_t limit = cfg_.maxPrefixes;
  std::vector<std::uint8_t> data = {std::uint8_t(family_.afi >> 8),
                                    std::uint8_t(family_.afi),
                                    family_.safi,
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

void Session::advertiseAll() {
  if (!negotiated_ || !negotiated_->familyShared) {
    log(false, "peer does not carry the session's family", {});
    return;
  }
  auto routes = routes_.OfFamily(family_);
  for (auto& r : routes) r = withOwnNextHop(r);
  for (auto& m : BuildAnnouncements(routes, *negotiated_)) {
    send(std::move(m), wire::MessageType::Update);
  }
  send(wire::EncodeEndOfRib(family_), wire::MessageType::Update);
}

void Session::Announce(const Route& r) {
  if (state_ != SessionState::Established || r.family() != family_) return;
  if (!negotiated_->familyShared) return;
  const Route own = withOwnNextHop(r);
  for (auto& m : BuildAnnouncements(std::span(&own, 1), *negotiated_)) {
    send(std::move(m), wire::MessageType::Update);
  }
}

Route Session::withOwnNextHop(Route r) const {
  const base::IPAddr& own = r.family() == kIPv4Unicast ? cfg_.nextHopIPv4 : cfg_.nextHopIPv6;
  if (own.IsSet()) r.nextHop = own;
  return r;
}

void Session::Withdraw(const wire::Prefix& p) {
  if (state_ != SessionState::Established) return;
  if (!negotiated_->familyShared) return;
  for (auto& m : BuildWithdrawals(std::span(&p, 1), *negotiated_)) {
    send(std::move(m), wire::MessageType::Update);
  }
}

// ---- record ----

PeerRecord Session::Record() const {
  PeerRecord r;
  r.localAs = local_.as;
  r.neighborAddress = cfg_.address.String();
  r.peerAs = cfg_.peerAs;
  r.external = cfg_.peerAs != local_.as;
  r.multihopEnabled = cfg_.ebgpMultihop;
  r.multihopTtl = cfg_.ebgpMultihop ? cfg_.multihopTtl : 0;
  r.received = received_;
  r.sent = sent_;
  r.sent.withdraw_update = 0;
  r.sent.withdraw_prefix = 0;
  r.sessionState = state_;
  r.adminState = adminDown_ ? 1 : 0;
  r.remoteCap = remoteCaps_;
  r.localCap = localCaps_;
  if (state_ == SessionState::Established && peer_) r.routerId = IdentifierText(peer_->bgpId);
  r.holdTime = timing_.holdTime;
  r.keepaliveInterval = timing_.keepalive;
  if (negotiated_) {
    r.keepaliveInUse = negotiated_->keepalive;
    r.negotiatedHoldTime = negotiated_->holdTime;
  }
  r.uptime = uptime_;
  r.downtime = downtime_;
  r.flaps = flaps_;
  if (state_ == SessionState::Established && conn_) {
    r.localAddress = conn_->LocalAddress();
  } else {
    r.localAddress = family_ == kIPv4Unicast ? "0.0.0.0" : "::";
  }
  AfiSafiState af;
  af.family = family_;
  af.enabled = true;
  af.received = adjRibIn_.size();
  af.accepted = adjRibIn_.size();
  r.afiSafis.push_back(af);
  return r;
}

}  // namespace speaker
