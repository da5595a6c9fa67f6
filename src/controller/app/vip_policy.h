#pragma once
// Which prefixes may be VIPs. What the agent announces the network believes, and the VIP is
// bound to lo and matched by NAT rules on this host: a prefix that covers the world, a special
// range, the router, the host's own addresses or networks, or a next hop would break the
// network or the host.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "controller/host/host_networks.h"

namespace controller {

struct VipRules {
  bool allowShort = false;              // agent.allow_short_vips
  std::vector<base::IPPrefix> allowed;  // agent.allowed_vips; empty: anywhere
};

// Refuses, with a message naming the rule: length 0; IPv4 shorter than /8 or IPv6 shorter than
// /16 unless allowShort; a prefix overlapping the unspecified, loopback, link-local, multicast
// or (IPv4) broadcast ranges; one outside every allowed prefix (when there are any); one that
// contains a peer address or an address of an interface other than lo, overlaps (inside or
// containing) a connected network of such an interface, or contains a gateway or next hop of
// a route in the main table. An IPv4-mapped prefix is judged as the IPv4 prefix it maps.
base::Result<void> CheckVip(const base::IPPrefix& vip, const VipRules& rules,
                            std::span<const base::IPAddr> peers, const HostNetworks& host);

// What a VIP collides with among the host's addresses, connected networks and next hops
// ("overlaps the connected network 192.0.2.0/24 of eth0"); none when nothing.
std::optional<std::string> HostCollision(const base::IPPrefix& vip, const HostNetworks& host);

// A VIP that collides with the host's networks as they are now.
struct VipCollision {
  base::IPPrefix vip;
  std::string message;  // "VIP 192.0.2.128/25 overlaps the connected network 192.0.2.0/24 of eth0"
};

// The announced VIPs that an address or route which appeared since collides with, in the
// order given.
std::vector<VipCollision> CollidingVips(const HostNetworks& host,
                                        std::span<const base::IPPrefix> announced);

// True when the two prefixes share an address (same family, one contains the other).
bool Overlaps(const base::IPPrefix& a, const base::IPPrefix& b);

}  // namespace controller
