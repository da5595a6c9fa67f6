#pragma once
// VIP addresses on the loopback device, each under a label naming its app, set through
// rtnetlink (no process per address).
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace controller {

// "lo:" plus the name, cut to 15 bytes.
std::string loopbackLabel(const std::string& name);
// Deletes an earlier binding of the prefix first, whatever its label.
base::Result<void> addLoopback(const std::string& name, const base::IPPrefix& addr);
base::Result<void> deleteLoopback(const base::IPPrefix& addr);
// addLoopback(s) without the delete first, for addresses known not to be bound: at thousands
// of addresses on lo the kernel's search for one to delete costs more than the add.
base::Result<void> addUnboundLoopback(const std::string& name, const base::IPPrefix& addr);
std::vector<base::Result<void>> addUnboundLoopbacks(
    const std::vector<std::pair<std::string, base::IPPrefix>>& items);

// The same for many addresses in one netlink exchange (start-up, shutdown, reload): result
// i belongs to item i, with the message the single call would give.
std::vector<base::Result<void>> addLoopbacks(
    const std::vector<std::pair<std::string, base::IPPrefix>>& items);
std::vector<base::Result<void>> deleteLoopbacks(const std::vector<base::IPPrefix>& addrs);

}  // namespace controller
