#include "controller/host/nat_rule.h"

#include <vector>

#include <fmt/format.h>

#include "controller/host/host_tool.h"

namespace controller {

base::Result<void> natRule(const std::string& op, const base::IPAddr& vip,
                           const base::IPAddr& localAddr, const std::string& protocol,
                           const std::string& lport, const std::string& dport) {
  auto argsFor = [&](const std::string& o) {
    return std::vector<std::string>{"-t",
                                    "nat",
                                    "-" + o,
                                    "PREROUTING",
                                    "-p",
                                    protocol,
                                    "-d",
                                    vip.String(),
                                    "--dport",
                                    lport,
                                    "-j",
                                    "DNAT",
                                    "--to-destination",
                                    fmt::format("{}:{}", localAddr.String(), dport)};
  };
  // Appending only when the check finds no identical rule keeps one copy however often the
  // app is announced, so one deletion leaves none. Any answer but "present" goes on to the
  // append, which then reports what the tool refused.
  if (op == "A" && RunTool("iptables", argsFor("C"))) return base::Ok();
  auto args = argsFor(op);
  auto r = RunTool("iptables", args);
  if (!r)
    return base::Fail("Failed to {} nat rule: {}: {}", op, CommandText("iptables", args),
                      r.error());
  return base::Ok();
}

}  // namespace controller
