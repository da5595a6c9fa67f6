#pragma once
// One neighbour: its configuration, its BGP finite state machine and its connection. Every
// method runs on the serve loop. The FSM takes events (a variant) through one handler, and
// every state change goes through changeState.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <utility>  // before Boost 1.74, which uses std::exchange without including it

#include <boost/asio.hpp>

#include "base/ip.h"
#include "speaker/connection.h"
#include "speaker/peer_record.h"
#include "speaker/route.h"
#include "speaker/speaker.h"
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
  std::function<std::uint32_t(std::uint32_t)> random;  // [0, n)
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
  std::shared_ptr<boost::asio::ip::tcp::socket> socket;
};
struct TcpConnectionFails {  // 18: refused, timed out or closed
  std::string reason;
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
                 event::TcpConnectionFails, event::OpenReceived, event::MessageError,
                 event::NotificationReceived, event::KeepaliveReceived, event::UpdateReceived,
                 event::RouteRefreshReceived>;

const char* StateName(SessionState s);

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::io_context& io, const LocalSettings& local, const RouteTable& routes,
          NeighborConfig cfg, base::IPAddr address);
  ~Session();

  void Handle(Event ev);

  // Route changes of the global table, sent at once while Established.
  void Announce(const Route& r);
  void Withdraw(const wire::Prefix& p);

  PeerRecord Record() const;
  SessionState state() const { return state_; }
  Family family() const { return family_; }

 private:
  // One overload per event, each deciding by the state.
  void On(event::ManualStart&);
  void On(event::ManualStop&);
  void On(event::AutomaticStop&);
  void On(event::ConnectRetryTimerExpires&);
  void On(event::HoldTimerExpires&);
  void On(event::KeepaliveTimerExpires&);
  void On(event::IdleHoldTimerExpires&);
  void On(event::TcpConnected&);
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
  void startTimer(boost::asio::steady_timer& t, std::chrono::milliseconds after, Event ev);
  void restartHoldTimer();
  void restartKeepaliveTimer();
  void send(std::vector<std::uint8_t> msg, wire::MessageType type);
  void sendNotification(const wire::Notification& n);
  // Ends a connected session: NOTIFICATION (if any) goes first, then Idle for a while.
  void endSession(std::optional<wire::Notification> n, const std::string& why);
  void onMessage(const wire::Header& h, std::span<const std::uint8_t> body);
  void advertiseAll();
  // Several peers on several links each need a next hop of their own.
  Route withOwnNextHop(Route r) const;
  void countReceived(const wire::DecodedUpdate& d);
  bool connected() const;
  void log(bool debug, std::string_view msg,
           std::initializer_list<std::pair<const char*, std::string>> fields) const;

  boost::asio::io_context& io_;
  const LocalSettings& local_;
  const RouteTable& routes_;
  NeighborConfig cfg_;
  base::IPAddr address_;
  Family family_;
  std::vector<Capability> localCaps_;

  SessionState state_ = SessionState::Idle;
  bool adminDown_ = false;
  bool firstAttempt_ = true;  // the next attempt uses the first-attempt timing
  std::chrono::milliseconds connectTimeout_{0};

  boost::asio::steady_timer connectRetryTimer_;
  boost::asio::steady_timer connectTimeoutTimer_;
  boost::asio::steady_timer holdTimer_;
  boost::asio::steady_timer keepaliveTimer_;
  boost::asio::steady_timer idleHoldTimer_;
  std::shared_ptr<boost::asio::ip::tcp::socket> dialing_;
  std::shared_ptr<Connection> conn_;

  // Negotiated with the peer's last OPEN.
  std::optional<wire::PeerOpen> peer_;
  std::optional<std::vector<Capability>> remoteCaps_;
  std::optional<wire::Negotiated> negotiated_;

  MessageCounters sent_;
  MessageCounters received_;
  std::set<wire::Prefix> adjRibIn_;
  std::optional<std::int64_t> uptime_;
  std::int64_t downtime_ = 0;
};

}  // namespace speaker
