// The real host lookups behind NewController, kept apart from the controller so that code
// built with other lookups does not pull in the host commands.
#include "controller/bgp/discovery.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/fd.h"
#include "controller/host/route_lookup.h"

namespace controller {
namespace {

base::IPAddr FromSockaddr(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, b.size());
    return base::IPAddr::V4(b);
  }
  if (sa->sa_family == AF_INET6) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, b.size());
    return base::IPAddr::V6(b);
  }
  return {};
}

// The kernel's source address towards `dest`: a connected UDP socket sends nothing but goes
// through the routing lookup.
base::Result<base::IPAddr> SourceTowards(const base::IPAddr& dest) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (auto v4 = dest.To4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(179);
    std::memcpy(&in->sin_addr, v4->data(), v4->size());
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(179);
    auto b = dest.To16();
    std::memcpy(&in6->sin6_addr, b.data(), b.size());
    len = sizeof(sockaddr_in6);
  }
  base::UniqueFd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail("socket: {}", std::strerror(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0)
    return base::Fail("no route to {}: {}", dest.String(), std::strerror(errno));
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &localLen) != 0)
    return base::Fail("getsockname: {}", std::strerror(errno));
  return FromSockaddr(reinterpret_cast<const sockaddr*>(&local));
}

// Reachable from a peer: not loopback, link-local, unspecified or multicast.
bool Global(const base::IPAddr& a) {
  if (auto v4 = a.To4()) {
    auto b = *v4;
    return b[0] != 0 && b[0] != 127 && !(b[0] == 169 && b[1] == 254) && b[0] < 224;
  }
  auto b = a.To16();
  bool unspecifiedOrLoopback = true;
  for (std::size_t i = 0; i < 15; ++i) unspecifiedOrLoopback &= b[i] == 0;
  return !unspecifiedOrLoopback && !(b[0] == 0xfe && (b[1] & 0xc0) == 0x80) && b[0] != 0xff;
}

// The first global address of the wanted family on the interface the host routes `peer`
// through. The loopback device is never that interface: the VIPs live there.
base::Result<base::IPAddr> GlobalAddressTowards(bool ipv6, const base::IPAddr& peer) {
  auto source = SourceTowards(peer);
  if (!source) return base::Fail(source.error());
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return base::Fail("getifaddrs: {}", std::strerror(errno));
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, ::freeifaddrs);
  std::string name;
  for (auto* i = raw; i && name.empty(); i = i->ifa_next)
    if (FromSockaddr(i->ifa_addr) == *source) name = i->ifa_name;
  if (name.empty() || name == "lo")
    return base::Fail("no interface towards {} besides loopback", peer.String());
  for (auto* i = raw; i; i = i->ifa_next) {
    if (name != i->ifa_name) continue;
    auto a = FromSockaddr(i->ifa_addr);
    if (a.IsSet() && a.Is6() == ipv6 && Global(a)) return a;
  }
  return base::Fail("no global {} address on {}", ipv6 ? "IPv6" : "IPv4", name);
}

}  // namespace

Discovery Discovery::Host() {
  return Discovery{
      .gateway = [] { return controller::gateway(); },
      .via = [](const base::IPAddr& dest) { return controller::via(dest); },
      .localAddress = [](const base::IPAddr& gw) { return controller::localAddress(gw); },
      .globalAddressTowards = GlobalAddressTowards,
  };
}

}  // namespace controller
