// The conversions of community texts. Pure code.
#include "base/community.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/split.h"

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

std::string LargeCommunity::String() const {
  return fmt::format("{}:{}:{}", global, local1, local2);
}

Result<LargeCommunity> ParseLargeCommunity(std::string_view text) {
  auto bad = [&] {
    return Fail("invalid large community {}: want {}", GoQuote(text), kLargeCommunityForm);
  };
  auto parts = SplitAll(text, ':');
  if (parts.size() != 3) return bad();
  std::uint32_t v[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    std::string_view part = parts[i];
    if (part.empty()) return bad();
    std::uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return bad();
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
      if (n > 0xffffffffULL) return bad();  // leading zeros are no overflow
    }
    v[i] = static_cast<std::uint32_t>(n);
  }
  return LargeCommunity{v[0], v[1], v[2]};
}

Result<std::vector<LargeCommunity>> ParseLargeCommunities(const std::vector<std::string>& texts) {
  std::vector<LargeCommunity> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto c = ParseLargeCommunity(t);
    if (!c) return Fail(c.error());
    out.push_back(*c);
  }
  return out;
}

void SortUnique(std::vector<LargeCommunity>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace base
