#pragma once
// The text forms of BGP communities as the configuration, the control API and Consul tags
// give them, converted to their wire values. Below both the app records and the BGP
// controller, which each read them.
#include <cstdint>
#include <string_view>

namespace base {

// "high:low" in 32-bit arithmetic; unparsable parts count as 0, numbers cap at 2^32-1.
std::uint32_t convertCommunity(std::string_view comm);

}  // namespace base
