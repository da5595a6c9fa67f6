#pragma once
// The host lookups that fill in a missing peer or local address at start-up.
#include <functional>

#include "base/error.h"
#include "base/ip.h"

namespace controller {

// Tests replace the lookups.
struct Discovery {
  std::function<base::Result<base::IPAddr>()> gateway;
  std::function<base::Result<base::IPAddr>(const base::IPAddr&)> via;
  std::function<base::Result<base::IPAddr>(const base::IPAddr&)> localAddress;
  // The host's global address of one family (IPv6 when true) on the interface towards a peer:
  // the next hop of the family the session's address does not have. Unset: none.
  std::function<base::Result<base::IPAddr>(bool ipv6, const base::IPAddr& peer)>
      globalAddressTowards;
  static Discovery Host();  // the real ones of controller/host/route_lookup.h
};

}  // namespace controller
