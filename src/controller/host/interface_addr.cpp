/*
 * Turns a getifaddrs socket address into an IPAddr by its family field; null, which the list holds
 * for an interface without an address, gives an unset value.
 */
#include "controller/host/interface_addr.h"

#include <netinet/in.h>

#include <array>
#include <cstring>

namespace controller {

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

}  // namespace controller
