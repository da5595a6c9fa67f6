#pragma once
// An address family as AFI and SAFI [RFC 4760], and the two this speaker carries. Lives in
// the codec, which reads and writes it; the speaker's records take it from here.
#include <cstdint>

namespace speaker {

struct Family {
  std::uint16_t afi = 0;
  std::uint8_t safi = 0;
  bool operator==(const Family&) const = default;
};
inline constexpr Family kIPv4Unicast{1, 1};
inline constexpr Family kIPv6Unicast{2, 1};

}  // namespace speaker
