#pragma once
// Destination-NAT rules that send a VIP's port to a local address and port.
#include <string>

#include "base/error.h"
#include "base/ip.h"

namespace controller {

// op is "A" or "D". "A" first asks `iptables -C` and appends only when the rule is absent.
base::Result<void> natRule(const std::string& op, const base::IPAddr& vip,
                           const base::IPAddr& localAddr, const std::string& protocol,
                           const std::string& lport, const std::string& dport);

}  // namespace controller
