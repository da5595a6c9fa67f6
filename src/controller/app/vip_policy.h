#pragma once
// Which prefixes may be VIPs. What the agent announces the network believes, and the VIP is
// bound to lo and matched by NAT rules on this host: a prefix that covers the world, a special
// range, the router or the host's own addresses would break the network or the host.
#include <span>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "controller/host/interface_addresses.h"

namespace controller {

struct VipRules {
  bool allowShort = false;              // agent.allow_short_vips
  std::vector<base::IPPrefix> allowed;  // agent.allowed_vips; empty: anywhere
};

// Refuses, with a message naming the rule: length 0; IPv4 shorter than /8 or IPv6 shorter than
// /16 unless allowShort; a prefix overlapping the unspecified, loopback, link-local, multicast
// or (IPv4) broadcast ranges; one outside every allowed prefix (when there are any); one that
// contains a peer address or an address of an interface other than lo. An IPv4-mapped prefix
// is judged as the IPv4 prefix it maps.
base::Result<void> CheckVip(const base::IPPrefix& vip, const VipRules& rules,
                            std::span<const base::IPAddr> peers,
                            std::span<const InterfaceAddress> host);

// True when the two prefixes share an address (same family, one contains the other).
bool Overlaps(const base::IPPrefix& a, const base::IPPrefix& b);

}  // namespace controller
