#pragma once
// The text forms of BGP communities as the configuration, the control API and Consul tags
// give them, converted to their wire values. Below both the app records and the BGP
// controller, which each read them, and the codec, which carries large communities.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// "high:low" in 32-bit arithmetic; unparsable parts count as 0, numbers cap at 2^32-1.
std::uint32_t convertCommunity(std::string_view comm);

// A large community [RFC 8092]: Global Administrator, Local Data 1, Local Data 2. Ordered by
// the three numbers in turn, the order they go out in.
struct LargeCommunity {
  std::uint32_t global = 0;
  std::uint32_t local1 = 0;
  std::uint32_t local2 = 0;
  auto operator<=>(const LargeCommunity&) const = default;
  // "GA:LD1:LD2" in decimal.
  std::string String() const;
};

// What a large community text must look like, for messages.
inline constexpr std::string_view kLargeCommunityForm =
    "GA:LD1:LD2, three decimal numbers of 0 to 4294967295";

// Exactly three decimal numbers of at most 32 bits joined by ':'; nothing else (no sign, no
// space, no empty part). The error quotes the text.
Result<LargeCommunity> ParseLargeCommunity(std::string_view text);
// Every text in order; the first that does not parse is the error.
Result<std::vector<LargeCommunity>> ParseLargeCommunities(const std::vector<std::string>& texts);
// Sorted, each value once: the form a LARGE_COMMUNITY attribute is sent in.
void SortUnique(std::vector<LargeCommunity>& list);

}  // namespace base
