#pragma once
// The texts of a VIP's path attributes as the configuration and the control API give them,
// converted to their wire values (communities: base/community.h).
#include <cstdint>
#include <optional>
#include <string_view>

namespace controller {

// "igp" 0, "egp" 1, "unknown" and "incomplete" 2 (lower case only); nothing for other texts.
std::optional<std::uint32_t> knownOriginCode(std::string_view origin);
// knownOriginCode, with 0 (IGP) for every other text.
std::uint32_t originCode(std::string_view origin);

}  // namespace controller
