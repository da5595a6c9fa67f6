#pragma once
// Addresses of the host's interface list (getifaddrs) as IPAddr values.
#include <sys/socket.h>

#include "base/ip.h"

namespace controller {

// An interface address or mask; unset for families other than IPv4 and IPv6.
base::IPAddr FromSockaddr(const sockaddr* sa);

}  // namespace controller
