/*
 * Lists the host's addresses with their masks from a fresh getifaddrs call, and classifies single
 * addresses. The functions share no state. MayBeLocalAddress asks the kernel through a trial bind
 * instead of walking the list, while IsGlobalUnicast decides from the address bytes alone.
 */
#include "controller/host/interface_addresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/fd.h"

namespace controller {
namespace {

// An interface address or mask as an IPAddr; unset for families other than IPv4 and IPv6.
base::IPAddr FromSockaddr(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, b.size());
    return base::IPAddr::V4(b);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, b.size());
    return base::IPAddr::V6(b);
  }
  return {};
}

}  // namespace

AddrFamily FamilyOf(const base::IPAddr& addr) {
  return addr.Is4() ? AddrFamily::IPv4 : AddrFamily::IPv6;
}

std::string_view FamilyName(AddrFamily f) {
  return f == AddrFamily::IPv4 ? "IPv4" : "IPv6";
}

base::Result<std::vector<InterfaceAddress>> interfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail("{}", std::strerror(errno));
  // Frees the whole list from its head on every return, so the loop below walks with a pointer of
  // its own.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    base::IPAddr addr = FromSockaddr(ifa->ifa_addr);
    base::IPAddr mask = FromSockaddr(ifa->ifa_netmask);
    // An entry with no address or of another family comes out unset. The length test drops one
    // whose mask does not fit its address.
    if (!addr.IsSet() || mask.Len() != addr.Len()) continue;
    out.push_back({ifa->ifa_name ? ifa->ifa_name : "", base::IPPrefix(addr, mask)});
  }
  return out;
}

bool MayBeLocalAddress(const base::IPAddr& addr) {
  sockaddr_storage ss{};
  socklen_t len;
  const bool v4 = FamilyOf(addr) == AddrFamily::IPv4;
  if (v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    // Has a value here, since FamilyOf counts IPv4-mapped addresses as IPv4 too; those are tested
    // in their 4-byte form.
    auto b = *addr.To4();
    std::memcpy(&in->sin_addr, b.data(), b.size());
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    auto b = addr.To16();
    std::memcpy(&in6->sin6_addr, b.data(), b.size());
    len = sizeof *in6;
  }
  base::UniqueFd fd(::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return true;  // cannot tell
  // The port is still zero from the initialisation, so the kernel picks a free one and a port in
  // use cannot fail the bind. The socket closes on return.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) == 0) return true;
  // Another error says nothing about whether an interface holds the address, so the answer stays
  // "maybe".
  return errno != EADDRNOTAVAIL;
}

bool OnLoopback(const InterfaceAddress& a) {
  // The colon matters: a device called "lo1" is not the loopback.
  return a.name == "lo" || a.name.starts_with("lo:");
}

bool IsGlobalUnicast(const base::IPAddr& addr) {
  if (!addr.IsSet()) return false;
  auto b = addr.To16();
  if (auto v4 = addr.To4()) {
    const auto& o = *v4;
    return o[0] != 0 && o[0] != 127 && !(o[0] == 169 && o[1] == 254) && o[0] < 224;
  }
  bool zeroHigh = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
  if (zeroHigh && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  // The mask keeps the top two bits of the second byte: 0xbf gives 0x80 and matches, 0xc0 gives
  // 0xc0 and does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;   // fe80::/10
  return b[0] != 0xff;                                       // ff00::/8
}

}  // namespace controller
