#pragma once
// The UDP sockets of BFD: RFC 5881 single-hop (destination port 3784, TTL / hop limit 255 sent
// and required on receipt) and RFC 5883 multi-hop (port 4784), IPv4 and IPv6. Every socket is
// close-on-exec and non-blocking; the service waits on them with its event loop.
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/fd.h"
#include "base/ip.h"
#include "bfd/session.h"

namespace bfd {

enum class Hop { Single, Multi };

// The well-known ports by hop kind; tests move them.
struct Ports {
  std::uint16_t singleHop = 3784;
  std::uint16_t multiHop = 4784;
  std::uint16_t For(Hop h) const { return h == Hop::Single ? singleHop : multiHop; }
};

// Source ports of sessions (RFC 5881 4).
inline constexpr std::uint16_t kSourcePortMin = 49152;
inline constexpr std::uint16_t kSourcePortMax = 65535;
inline constexpr int kSendTtl = 255;

// A received datagram and what the reception checks need to know about it.
struct Datagram {
  std::span<const std::uint8_t> payload;
  base::IPAddr source;
  base::IPAddr destination;  // unset when the kernel did not say
  int ttl = -1;              // TTL / hop limit; -1 when the kernel did not say
};

// A socket bound to `local` (the wildcard address of `ipv6`'s family when unset) on `port`
// that reports the TTL (IP_RECVTTL / IPV6_RECVHOPLIMIT) and the destination address of each
// datagram. Wildcard and specific receivers of one port coexist (SO_REUSEADDR); the kernel
// hands a datagram to the most specific one.
base::Result<base::UniqueFd> OpenReceiver(bool ipv6, const base::IPAddr& local, std::uint16_t port);

// Reads one datagram into `buffer`; nothing when no datagram is waiting (or on an error,
// which a receiver cannot act on).
std::optional<Datagram> ReceiveDatagram(int fd, std::span<std::uint8_t> buffer);

// A sending socket bound to `local` (or the family's wildcard when unset) and a source port
// picked at random in 49152-65535, sending with TTL / hop limit 255.
struct Sender {
  base::UniqueFd fd;
  std::uint16_t sourcePort = 0;
};
base::Result<Sender> OpenSender(bool ipv6, const base::IPAddr& local, const Random& random);

// A socket handed over from the previous process, taken after checking that it is what it is
// said to be: a UDP socket of `ipv6`'s family bound to `port` of `local` (the wildcard when
// unset). Its options are set again, and it is made close-on-exec and non-blocking.
base::Result<base::UniqueFd> AdoptReceiver(base::UniqueFd fd, bool ipv6, const base::IPAddr& local,
                                           std::uint16_t port);
base::Result<Sender> AdoptSender(base::UniqueFd fd, bool ipv6, const base::IPAddr& local,
                                 std::uint16_t sourcePort);

// Sends one datagram; a full socket buffer loses the packet, as a lossy path would.
base::Result<void> SendDatagram(int fd, const base::IPAddr& peer, std::uint16_t port,
                                std::span<const std::uint8_t> payload);

}  // namespace bfd
