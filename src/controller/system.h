#pragma once
// Host network actions through the host's own tools: route lookups, loopback addresses and
// destination-NAT rules.
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace controller {

// The program the two route lookups run through.
inline const std::string execCmd = "bash";

std::vector<std::string> getCmdList(const std::string& mainCmd);
base::Result<base::IPAddr> gateway();
base::Result<base::IPAddr> via(const base::IPAddr& dest);
base::Result<base::IPAddr> localAddress(const base::IPAddr& gw);
// "lo:" plus the name, cut to 15 bytes.
std::string loopbackLabel(const std::string& name);
base::Result<void> addLoopback(const std::string& name, const base::IPPrefix& addr);
base::Result<void> deleteLoopback(const base::IPPrefix& addr);
// op is "A" or "D". "A" first asks `iptables -C` and appends only when the rule is absent.
base::Result<void> natRule(const std::string& op, const base::IPAddr& vip,
                           const base::IPAddr& localAddr, const std::string& protocol,
                           const std::string& lport, const std::string& dport);

}  // namespace controller
