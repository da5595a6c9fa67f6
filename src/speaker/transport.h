#pragma once
// What a session needs from the network, so that the FSM runs the same over real sockets and
// over a scripted fake: dial a peer, and a connected stream of framed BGP messages. The asio
// implementation is AsioTransport with Connection; tests script their own.
//
// A connection accepted from the peer (a listener, for collision resolution) reaches a session
// as the same MessageStream a dial yields, and a listener's socket takes the same
// SocketOptions before it listens.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "speaker/wire/message.h"
#include "speaker/wire/notification.h"

namespace speaker {

// Set on a socket before it connects (or listens), so that the SYN already carries them.
// Whatever a socket needs before its first packet belongs here (a TCP-MD5 key, a minimum TTL
// on receipt), so that a dial and a listener set it alike.
struct SocketOptions {
  std::optional<int> ttl{};  // IP_TTL or IPV6_UNICAST_HOPS; the system's default when absent
  // GTSM (RFC 5082): segments arriving with a lower TTL (IPv6: hop limit) are dropped by the
  // kernel, through IP_MINTTL or IPV6_MINHOPCOUNT.
  std::optional<int> minTtl{};
  // TCP-MD5 (RFC 2385): the key for segments to and from one peer address. A listener takes
  // one per peer; the kernel drops segments from that address that are unsigned or signed with
  // another key, so a wrong key shows only as a connect that never completes.
  struct Md5 {
    base::IPAddr peer;
    std::string key;  // 1 to kMaxMd5Key bytes; never logged
    bool operator==(const Md5&) const = default;
  };
  std::optional<Md5> md5{};
  bool operator==(const SocketOptions&) const = default;
};
// The kernel's limit on a TCP-MD5 key (TCP_MD5SIG_MAXKEYLEN).
inline constexpr std::size_t kMaxMd5Key = 80;

struct Endpoint {
  base::IPAddr address;
  std::uint16_t port = 179;
  bool operator==(const Endpoint&) const = default;
};

// A connected TCP stream carrying BGP messages. Its owner may let go of it at any time with
// CloseAfterFlush: what is queued still leaves (a NOTIFICATION before the close), and no
// handler runs after that call.
class MessageStream {
 public:
  struct Handlers {
    // A whole message whose header passed the checks.
    std::function<void(const wire::Header&, std::span<const std::uint8_t> body)> message;
    // A header that failed the checks; nothing more is read.
    std::function<void(const wire::DecodeError&)> headerError;
    // The peer closed the connection or a read or write failed.
    std::function<void(const std::string& reason)> closed;
  };

  virtual ~MessageStream() = default;
  // Starts reading; the handlers run on the serve loop, never from inside Start.
  virtual void Start(Handlers handlers) = 0;
  // Queues one whole message; writes go out in order.
  virtual void Send(std::vector<std::uint8_t> message) = 0;
  virtual void CloseAfterFlush() = 0;
  // The local address of the TCP connection, as text.
  virtual std::string LocalAddress() const = 0;
};

// A connect in progress. Destroying it abandons the attempt: the socket closes and its
// callback never runs.
class PendingDial {
 public:
  virtual ~PendingDial() = default;
};

class Transport {
 public:
  // The connect's outcome, on the serve loop: a stream, or why there is none.
  using Connected = std::function<void(base::Result<std::shared_ptr<MessageStream>>)>;

  virtual ~Transport() = default;
  // Starts a connect. A socket that cannot even be set up fails at once (the callback does not
  // run); otherwise `done` runs once, later, unless the attempt is abandoned first. The time
  // limit is the caller's: the FSM's connect timeout abandons the attempt.
  virtual base::Result<std::unique_ptr<PendingDial>> Dial(const Endpoint& peer,
                                                          const SocketOptions& options,
                                                          Connected done) = 0;
};

}  // namespace speaker
