#include "speaker/bgp_identifier.h"

#include <fmt/format.h>

namespace speaker {

std::uint32_t BgpIdentifier(const base::IPAddr& routerId) {
  if (auto v4 = routerId.To4()) {
    return std::uint32_t((*v4)[0]) << 24 | std::uint32_t((*v4)[1]) << 16 |
           std::uint32_t((*v4)[2]) << 8 | std::uint32_t((*v4)[3]);
  }
  auto b = routerId.To16();
  std::uint32_t low = std::uint32_t(b[12]) << 24 | std::uint32_t(b[13]) << 16 |
                      std::uint32_t(b[14]) << 8 | std::uint32_t(b[15]);
  if (low != 0) return low;
  // Reached by an address such as 2001:db8::, whose last four bytes are zero.
  std::uint32_t h = 2166136261u;
  for (auto x : b) {
    h ^= x;
    h *= 16777619u;
  }
  return h != 0 ? h : 1;
}

std::string IdentifierText(std::uint32_t id) {
  return fmt::format("{}.{}.{}.{}", id >> 24, (id >> 16) & 0xff, (id >> 8) & 0xff, id & 0xff);
}

}  // namespace speaker
