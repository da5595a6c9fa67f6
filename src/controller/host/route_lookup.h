#pragma once
// Route lookups through the host's own tools, for discovering the peer and local addresses.
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "controller/host/interface_addresses.h"

namespace controller {

// The program the two route lookups run through.
inline const std::string execCmd = "bash";

std::vector<std::string> getCmdList(const std::string& mainCmd);
// The gateway of the IPv4 default route, else of the IPv6 one; an error that says what to
// configure when there is none or it names no single address.
base::Result<base::IPAddr> gateway();
base::Result<base::IPAddr> via(const base::IPAddr& dest);
base::Result<base::IPAddr> localAddress(const base::IPAddr& gw);
// The first global address of `family` on the interface the host routes `dest` through: the
// local address of NAT rules and next hops of the family the session does not carry.
base::Result<base::IPAddr> globalAddressTowards(AddrFamily family, const base::IPAddr& dest);
}  // namespace controller
