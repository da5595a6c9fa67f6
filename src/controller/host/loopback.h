#pragma once
// VIP addresses on the loopback device, each under a label naming its app.
#include <string>

#include "base/error.h"
#include "base/ip.h"

namespace controller {

// "lo:" plus the name, cut to 15 bytes.
std::string loopbackLabel(const std::string& name);
// Deletes an earlier binding of the prefix first, whatever its label.
base::Result<void> addLoopback(const std::string& name, const base::IPPrefix& addr);
base::Result<void> deleteLoopback(const base::IPPrefix& addr);

}  // namespace controller
