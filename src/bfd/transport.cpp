/*
 * Opens, configures and checks the UDP sockets that carry BFD packets over IPv4 and IPv6, and
 * moves single datagrams through them. A socket comes into use in one of two ways: opened and
 * bound here, or adopted from a descriptor handed over, which must first prove its type, family
 * and bound address. Both ways end in the same receive or send options. Reception depends on those
 * options, since the TTL and the destination address arrive only as control messages that the
 * socket has asked for. No state is kept between calls.
 */
#include "bfd/transport.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/errno_text.h"

namespace bfd {

namespace {

// How many random source ports are tried before giving up.
constexpr int kPortAttempts = 64;
// The whole TOS or traffic class byte: CS6 is DSCP 48 in the upper six bits, 48 << 2 = 0xc0, which
// leaves the two ECN bits zero.
constexpr int kNetworkControl = 0xc0;

// Room for an address of either family. `length` is the size of the family actually stored, which
// bind and sendto need, not the size of the storage.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// Takes the port in host order. An unset address leaves the zeroed bytes in place, which is the
// wildcard of the family, so the same call serves for binding to every local address.
SockAddr ToSockAddr(bool ipv6, const base::IPAddr& addr, std::uint16_t port) {
  SockAddr s;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s.storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    auto b = addr.To16();
    if (addr.IsSet()) std::memcpy(&a->sin6_addr, b.data(), b.size());
    s.length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&s.storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (auto b = addr.To4()) std::memcpy(&a->sin_addr, b->data(), b->size());
    s.length = sizeof(sockaddr_in);
  }
  return s;
}

// Gives an unset address for any family but the two, for example for storage that the kernel left
// zeroed.
base::IPAddr FromSockAddr(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&s);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &a->sin_addr, 4);
    return base::IPAddr::V4(b);
  }
  if (s.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&s);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &a->sin6_addr, 16);
    return base::IPAddr::V6(b);
  }
  return {};
}

base::Result<base::UniqueFd> OpenUdp(bool ipv6) {
  base::UniqueFd fd(
      ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail("socket: {}", base::ErrnoText(errno));
  return fd;
}

base::Result<void> SetInt(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0)
    return base::Fail("setsockopt {}: {}", what, base::ErrnoText(errno));
  return base::Ok();
}

// What a receiver needs to know about each datagram: its TTL and its destination address.
base::Result<void> SetReceiveOptions(int s, bool ipv6) {
  struct Option {
    int level, name;
    const char* what;
  };
  const std::array<Option, 2> v6{{{IPPROTO_IPV6, IPV6_RECVHOPLIMIT, "IPV6_RECVHOPLIMIT"},
                                  {IPPROTO_IPV6, IPV6_RECVPKTINFO, "IPV6_RECVPKTINFO"}}};
  const std::array<Option, 2> v4{
      {{IPPROTO_IP, IP_RECVTTL, "IP_RECVTTL"}, {IPPROTO_IP, IP_PKTINFO, "IP_PKTINFO"}}};
  for (const Option& o : ipv6 ? std::span<const Option>(v6) : std::span<const Option>(v4))
    if (auto ok = SetInt(s, o.level, o.name, 1, o.what); !ok) return base::Fail(ok.error());
  return base::Ok();
}

base::Result<void> SetSendOptions(int s, bool ipv6) {
  auto ttl = ipv6 ? SetInt(s, IPPROTO_IPV6, IPV6_UNICAST_HOPS, kSendTtl, "IPV6_UNICAST_HOPS")
                  : SetInt(s, IPPROTO_IP, IP_TTL, kSendTtl, "IP_TTL");
  if (!ttl) return ttl;
  // Network control class (CS6), as routers mark their own BFD, so that queues favour it.
  return ipv6 ? SetInt(s, IPPROTO_IPV6, IPV6_TCLASS, kNetworkControl, "IPV6_TCLASS")
              : SetInt(s, IPPROTO_IP, IP_TOS, kNetworkControl, "IP_TOS");
}

// Returns -1 on failure. That equals none of the constants CheckBound compares with, so a closed
// or foreign descriptor fails there without a separate error path.
int GetInt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof(v);
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

// That `fd` is a UDP socket of the family bound to `port` of `local` (the wildcard when unset);
// then close-on-exec and non-blocking, as every socket of BFD.
base::Result<void> CheckBound(int fd, bool ipv6, const base::IPAddr& local, std::uint16_t port) {
  if (GetInt(fd, SOL_SOCKET, SO_TYPE) != SOCK_DGRAM ||
      GetInt(fd, SOL_SOCKET, SO_PROTOCOL) != IPPROTO_UDP)
    return base::Fail("descriptor {} is not a UDP socket", fd);
  if (GetInt(fd, SOL_SOCKET, SO_DOMAIN) != (ipv6 ? AF_INET6 : AF_INET))
    return base::Fail("descriptor {} is not an IPv{} socket", fd, ipv6 ? 6 : 4);
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return base::Fail("getsockname {}: {}", fd, base::ErrnoText(errno));
  std::uint16_t boundPort = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  base::IPAddr addr = FromSockAddr(bound);
  // An unset `local` goes through a zeroed socket address and back, which yields the all-zero
  // address of the right family, the form in which getsockname reports a wildcard bind.
  const base::IPAddr want = local.IsSet() ? local : FromSockAddr(ToSockAddr(ipv6, {}, 0).storage);
  if (boundPort != port || !addr.Equal(want))
    return base::Fail("descriptor {} is bound to {} port {}, not {} port {}", fd, addr.String(),
                      boundPort, want.String(), port);
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return base::Fail("fcntl {}: {}", fd, base::ErrnoText(errno));
  // A descriptor that came through an exec had this flag clear; set again, it does not leak into
  // programs started later.
  base::SetCloseOnExec(fd);
  return base::Ok();
}

}  // namespace

base::Result<base::UniqueFd> OpenReceiver(bool ipv6, const base::IPAddr& local,
                                          std::uint16_t port) {
  auto fd = OpenUdp(ipv6);
  if (!fd) return fd;
  int s = fd->get();
  if (auto ok = SetInt(s, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR"); !ok)
    return base::Fail(ok.error());
  // Keeps IPv4 traffic off the IPv6 socket, where it would show up with mapped addresses. It has
  // to precede bind, as the kernel refuses the change afterwards.
  if (ipv6)
    if (auto ok = SetInt(s, IPPROTO_IPV6, IPV6_V6ONLY, 1, "IPV6_V6ONLY"); !ok)
      return base::Fail(ok.error());
  // Done before bind, so that the options are in force when the first datagram can arrive.
  if (auto ok = SetReceiveOptions(s, ipv6); !ok) return base::Fail(ok.error());
  SockAddr a = ToSockAddr(ipv6, local, port);
  if (::bind(s, a.get(), a.length) != 0)
    return base::Fail("bind {} port {}: {}",
                      local.IsSet() ? local.String() : (ipv6 ? "[::]" : "0.0.0.0"), port,
                      base::ErrnoText(errno));
  return fd;
}

// The payload is a view into `buffer`, valid only until the caller reuses it. Nullopt covers an
// empty queue and any other recvmsg error alike, while a datagram of zero bytes still counts as
// one and gives an empty payload.
std::optional<Datagram> ReceiveDatagram(int fd, std::span<std::uint8_t> buffer) {
  sockaddr_storage from{};
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) std::uint8_t control[256];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof(from);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n = ::recvmsg(fd, &msg, 0);
  if (n < 0) return std::nullopt;
  Datagram d;
  // A truncated datagram keeps its real size out of reach; the decoder sees what fit.
  d.payload = buffer.first(std::size_t(n));
  d.source = FromSockAddr(from);
  // A value whose control message does not come keeps the default of Datagram. The data is copied
  // out with memcpy because CMSG_DATA does not promise the alignment of the type.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
        (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)) {
      int ttl = 0;
      std::memcpy(&ttl, CMSG_DATA(c), sizeof(ttl));
      d.ttl = ttl;
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      std::array<std::uint8_t, 4> b{};
      // `ipi_addr` is the destination in the packet's header; `ipi_spec_dst` beside it is the
      // local address and may differ.
      std::memcpy(b.data(), &info.ipi_addr, 4);
      d.destination = base::IPAddr::V4(b);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &info.ipi6_addr, 16);
      d.destination = base::IPAddr::V6(b);
    }
  }
  return d;
}

base::Result<Sender> OpenSender(bool ipv6, const base::IPAddr& local, const Random& random) {
  auto fd = OpenUdp(ipv6);
  if (!fd) return base::Fail(fd.error());
  int s = fd->get();
  if (auto ok = SetSendOptions(s, ipv6); !ok) return base::Fail(ok.error());
  int err = 0;
  for (int i = 0; i < kPortAttempts; ++i) {
    // `random(n)` stays below n, so the + 1 makes the upper bound reachable: 0 gives
    // kSourcePortMin and the largest result gives kSourcePortMax.
    auto port = std::uint16_t(kSourcePortMin + random(kSourcePortMax - kSourcePortMin + 1));
    SockAddr a = ToSockAddr(ipv6, local, port);
    if (::bind(s, a.get(), a.length) == 0) return Sender{std::move(*fd), port};
    err = errno;
    // Only a taken port is worth another draw; the failed bind leaves the socket unbound, so the
    // next attempt reuses it. Other errors, such as a local address the host does not have, would
    // repeat for every port.
    if (err != EADDRINUSE) break;
  }
  return base::Fail("bind {} for BFD: {}", local.IsSet() ? local.String() : "wildcard",
                    base::ErrnoText(err));
}

// Owns `fd` from the call on, so a refused descriptor is closed on return. The options are set
// anew because CheckBound does not look at them.
base::Result<base::UniqueFd> AdoptReceiver(base::UniqueFd fd, bool ipv6, const base::IPAddr& local,
                                           std::uint16_t port) {
  if (auto ok = CheckBound(fd.get(), ipv6, local, port); !ok) return base::Fail(ok.error());
  if (auto ok = SetReceiveOptions(fd.get(), ipv6); !ok) return base::Fail(ok.error());
  return fd;
}

base::Result<Sender> AdoptSender(base::UniqueFd fd, bool ipv6, const base::IPAddr& local,
                                 std::uint16_t sourcePort) {
  if (auto ok = CheckBound(fd.get(), ipv6, local, sourcePort); !ok) return base::Fail(ok.error());
  if (auto ok = SetSendOptions(fd.get(), ipv6); !ok) return base::Fail(ok.error());
  return Sender{std::move(fd), sourcePort};
}

// The family follows the peer, so `fd` must be a socket of that family. With MSG_DONTWAIT a full
// send buffer comes back as an error instead of holding up the calling thread.
base::Result<void> SendDatagram(int fd, const base::IPAddr& peer, std::uint16_t port,
                                std::span<const std::uint8_t> payload) {
  SockAddr a = ToSockAddr(peer.Is6(), peer, port);
  if (::sendto(fd, payload.data(), payload.size(), MSG_DONTWAIT, a.get(), a.length) < 0)
    return base::Fail("send to {}: {}", peer.String(), base::ErrnoText(errno));
  return base::Ok();
}

}  // namespace bfd
