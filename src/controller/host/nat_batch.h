#pragma once
// Many NAT rules changed in one `iptables-restore --noflush` transaction (and one of
// `ip6tables-restore` for IPv6 VIPs) instead of one process per rule: shutdown removes
// thousands at once.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "controller/host/nat_rule.h"

namespace controller {

// The rule as a line of an iptables-restore file, with the same words natRule gives the tool
// (so the rule is the one `iptables -t nat -S` shows for it); `op` is Append or Delete.
std::string NatRuleLine(NatOp op, const NatRuleSpec& rule);

// The batch deletes as callers hold them (the monitor's dependencies, the journal layer's
// operations): result i belongs to item i.
using DeleteLoopbacksFn =
    std::function<std::vector<base::Result<void>>(const std::vector<base::IPPrefix>& addrs)>;
using DeleteNatRulesFn =
    std::function<std::vector<base::Result<void>>(const std::vector<NatRuleSpec>& rules)>;
using AddLoopbacksFn = std::function<std::vector<base::Result<void>>(
    const std::vector<std::pair<std::string, base::IPPrefix>>& items)>;
using AddNatRulesFn = DeleteNatRulesFn;
// Both kinds of delete at once (shutdown): the results of the addresses, then of the rules.
struct HostDeletes {
  std::vector<base::Result<void>> loopbacks;
  std::vector<base::Result<void>> natRules;
};
using DeleteHostStateFn = std::function<HostDeletes(const std::vector<base::IPPrefix>& addrs,
                                                    const std::vector<NatRuleSpec>& rules)>;

// The rule as `iptables -t nat -S PREROUTING` (or ip6tables) shows it once added; none for a
// rule whose words the tool would rewrite (a protocol other than tcp or udp, a port 0), so
// that only rules this text surely matches are looked up by it.
std::optional<std::string> NatRuleShown(const NatRuleSpec& rule);

// Which of the rules are on the host, from one listing per family; the single check
// (`iptables -C`) for a rule NatRuleShown has no text for, or when a listing fails.
std::vector<bool> natRulesPresent(const std::vector<NatRuleSpec>& rules);

// Appends every rule not on the host already (no stacked copies, as natRule), those of a
// family in one `iptables-restore --noflush` transaction; result i belongs to rule i. A rule
// the transaction cannot take, or a failed transaction, goes through natRule one by one.
std::vector<base::Result<void>> addNatRules(const std::vector<NatRuleSpec>& rules);

// Deletes every rule: result i belongs to rule i. One transaction per family; when one fails
// (a rule is already gone, or a text could not go into the file) its rules are deleted one
// by one through natRule, so every result carries the message the single call gives.
std::vector<base::Result<void>> deleteNatRules(const std::vector<NatRuleSpec>& rules);

}  // namespace controller
