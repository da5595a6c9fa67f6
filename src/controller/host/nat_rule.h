#pragma once
// Destination-NAT rules that send a VIP's port to a local address and port.
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/ip.h"
#include "controller/host/interface_addresses.h"

namespace controller {

// op is "A" or "D". "A" first asks the tool with -C and appends only when the rule is absent.
// IPv4 VIPs go through iptables, IPv6 VIPs through ip6tables with the destination written
// [address]:port.
base::Result<void> natRule(const std::string& op, const base::IPAddr& vip,
                           const base::IPAddr& localAddr, const std::string& protocol,
                           const std::string& lport, const std::string& dport);

// "iptables" or "ip6tables".
std::string NatTool(AddrFamily family);

// Whether the host's NAT tool of a family has a nat table (`-t nat -S PREROUTING`). An app with
// NAT entries of a family without one is refused where it enters instead of failing every
// check. A table found is remembered; a missing one is asked again on the next app (the
// module may be loaded meanwhile) but logged only the first time.
class NatTableProbe {
 public:
  base::Result<void> Ready(AddrFamily family);

 private:
  struct State {
    bool present = false;
    bool reported = false;
  };
  std::mutex mu_;
  State states_[2];
};

}  // namespace controller
