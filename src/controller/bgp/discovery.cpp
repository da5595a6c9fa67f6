// The real host lookups behind NewController, kept apart from the controller so that code
// built with other lookups does not pull in the host commands.
#include "controller/bgp/discovery.h"

#include "controller/host/route_lookup.h"

namespace controller {

Discovery Discovery::Host() {
  return Discovery{
      .gateway = [] { return controller::gateway(); },
      .via = [](const base::IPAddr& dest) { return controller::via(dest); },
      .localAddress = [](const base::IPAddr& gw) { return controller::localAddress(gw); },
      .globalAddressTowards =
          [](bool ipv6, const base::IPAddr& peer) {
            return controller::globalAddressTowards(ipv6 ? AddrFamily::IPv6 : AddrFamily::IPv4,
                                                    peer);
          },
  };
}

}  // namespace controller
