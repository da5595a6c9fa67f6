#pragma once
// The host's interface addresses, as the kernel lists them.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace controller {

enum class AddrFamily { IPv4, IPv6 };

// IPv4 for 4-byte and IPv4-mapped addresses, IPv6 otherwise.
AddrFamily FamilyOf(const base::IPAddr& addr);
std::string_view FamilyName(AddrFamily f);  // "IPv4" or "IPv6"

struct InterfaceAddress {
  std::string name;    // the interface, or its label ("lo:web")
  base::IPPrefix net;  // the interface's own address (not the network) with its mask
};

// IPv4 and IPv6 addresses only, in the order the host lists them.
base::Result<std::vector<InterfaceAddress>> interfaceAddresses();

// False only when the kernel refuses to bind a socket to `addr` because no interface holds
// it: a test in constant time, where listening every address grows with their number.
bool MayBeLocalAddress(const base::IPAddr& addr);

// The loopback device under its own name or one of its labels.
bool OnLoopback(const InterfaceAddress& a);

// An address a peer can reach the host at: not unspecified, loopback, link-local or multicast.
bool IsGlobalUnicast(const base::IPAddr& addr);

}  // namespace controller
