// The conversions of community texts. Pure code.
#include "base/community.h"

#include <cstdint>
#include <string_view>

namespace base {
namespace {

// An unsigned decimal of at most 32 bits; anything else is 0, and an overflow saturates.
std::uint32_t parseCommunityPart(std::string_view s) {
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    if (v <= 0xffffffffULL) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v > 0xffffffffULL ? 0xffffffffU : static_cast<std::uint32_t>(v);
}

}  // namespace

std::uint32_t convertCommunity(std::string_view comm) {
  std::string_view high = comm, low;
  if (auto colon = comm.find(':'); colon != std::string_view::npos) {
    high = comm.substr(0, colon);
    low = comm.substr(colon + 1);
    // Parts after the second are ignored.
    if (auto next = low.find(':'); next != std::string_view::npos) low = low.substr(0, next);
  }
  // 32-bit arithmetic on purpose: high bits above the 16th fall off, and a low part above
  // 65535 overlaps the high half.
  return static_cast<std::uint32_t>(parseCommunityPart(high) << 16) | parseCommunityPart(low);
}

}  // namespace base
