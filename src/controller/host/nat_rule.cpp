/*
 * Runs iptables or ip6tables, picked by the family of the VIP, to append, check or delete one DNAT
 * rule in the PREROUTING chain of the nat table, and probes whether that chain can be listed.
 * natRule builds its argument list in one place, so the check before an append describes exactly
 * the rule that would be appended. NatTableProbe keeps a state per family behind one mutex, which
 * stays locked while the tool runs, so a second caller waits for the first one's answer.
 */
#include "controller/host/nat_rule.h"

#include <vector>

#include <fmt/format.h>

#include "controller/host/host_tool.h"
#include "logging/logging.h"

namespace controller {

std::string NatTool(AddrFamily family) {
  return family == AddrFamily::IPv4 ? "iptables" : "ip6tables";
}

std::string_view NatOpLetter(NatOp op) {
  switch (op) {
    case NatOp::Append:
      return "A";
    case NatOp::Check:
      return "C";
    case NatOp::Delete:
      return "D";
  }
  // Reached only for a value outside the enumerators; the letter given is the one that changes
  // nothing on the host.
  return "C";
}

base::Result<void> natRule(NatOp op, const NatRuleSpec& rule) {
  const AddrFamily family = FamilyOf(rule.vip);
  const std::string tool = NatTool(family);
  const std::string target = family == AddrFamily::IPv4
                                 ? fmt::format("{}:{}", rule.localAddr.String(), rule.dport)
                                 : fmt::format("[{}]:{}", rule.localAddr.String(), rule.dport);
  auto argsFor = [&](NatOp o) {
    return std::vector<std::string>{"-t",
                                    "nat",
                                    fmt::format("-{}", NatOpLetter(o)),
                                    "PREROUTING",
                                    "-p",
                                    rule.protocol,
                                    "-d",
                                    rule.vip.String(),
                                    "--dport",
                                    std::to_string(rule.lport),
                                    "-j",
                                    "DNAT",
                                    "--to-destination",
                                    target};
  };
  // Appending only when the check finds no identical rule keeps one copy however often the
  // app is announced, so one deletion leaves none. Any answer but "present" goes on to the
  // append, which then reports what the tool refused.
  if (op == NatOp::Append && RunTool(tool, argsFor(NatOp::Check))) return base::Ok();
  auto args = argsFor(op);
  auto r = RunTool(tool, args);
  // Deleting a rule that is absent makes the tool fail and so ends here, whereas appending one
  // already present has returned success above.
  if (!r)
    return base::Fail("Failed to {} nat rule: {}: {}", NatOpLetter(op), CommandText(tool, args),
                      r.error());
  return base::Ok();
}

base::Result<void> NatTableProbe::Ready(AddrFamily family) {
  std::lock_guard lock(mu_);
  auto& state = states_[family == AddrFamily::IPv4 ? 0 : 1];
  if (state.present) return base::Ok();
  const std::string tool = NatTool(family);
  const std::vector<std::string> args = {"-t", "nat", "-S", "PREROUTING"};
  auto r = RunTool(tool, args);
  if (r) {
    state.present = true;
    return base::Ok();
  }
  auto error = base::Error(
      fmt::format("{} has no nat table ({}: {})", tool, CommandText(tool, args), r.error()));
  if (!state.reported)
    LOG_ERROR("NAT entries of {} VIPs cannot be installed: {}", FamilyName(family), error);
  state.reported = true;
  return base::Fail(std::move(error));
}

}  // namespace controller
