#pragma once
// Destination-NAT rules that send a VIP's port to a local address and port.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ip.h"
#include "controller/host/interface_addresses.h"

namespace controller {

// What is done with a rule: appended to PREROUTING, checked for, deleted from it.
enum class NatOp { Append, Check, Delete };
// The tool's letter for the operation ("A", "C", "D"), as argv and restore files take it.
std::string_view NatOpLetter(NatOp op);

// One destination-NAT rule: traffic to `vip`:`lport` over `protocol` goes to
// `localAddr`:`dport`.
struct NatRuleSpec {
  base::IPAddr vip;
  base::IPAddr localAddr;
  std::string protocol;
  std::uint16_t lport = 0;
  std::uint16_t dport = 0;
  bool operator==(const NatRuleSpec&) const = default;
};

// Append first asks the tool with -C and appends only when the rule is absent. IPv4 VIPs go
// through iptables, IPv6 VIPs through ip6tables with the destination written [address]:port.
base::Result<void> natRule(NatOp op, const NatRuleSpec& rule);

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
