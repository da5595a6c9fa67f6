// The conversion of a VIP's origin text. Pure code.
#include <cstdint>
#include <string_view>

#include "controller/bgp/attributes.h"

namespace controller {

std::optional<std::uint32_t> knownOriginCode(std::string_view origin) {
  if (origin == "igp") return 0;
  if (origin == "egp") return 1;
  if (origin == "unknown" || origin == "incomplete") return 2;
  return std::nullopt;
}

std::uint32_t originCode(std::string_view origin) {
  return knownOriginCode(origin).value_or(0);  // every other text is IGP
}

}  // namespace controller
