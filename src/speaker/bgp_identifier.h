#pragma once
// The 32-bit BGP Identifier sent in our OPEN, derived from the router ID address.
#include <cstdint>

#include "base/ip.h"

namespace speaker {

// An IPv4 address is its own identifier. An IPv6 address gives its low 32 bits, or, when
// those are zero, a 32-bit FNV-1a hash of its 16 bytes (1 if that is zero as well): peers
// refuse an identifier of 0 with 2/3, so an IPv6-only host must still send a usable one.
std::uint32_t BgpIdentifier(const base::IPAddr& routerId);

// Dotted form of an identifier, as the peer record shows it.
std::string IdentifierText(std::uint32_t id);

}  // namespace speaker
