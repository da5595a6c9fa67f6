// Fuzz target: the community text grammar. Every line is converted by convertCommunity and
// compared with an independent reading of the grammar: split at ":", the first two parts as
// unsigned decimals saturating at 2^32-1 (anything else 0), high << 16 | low in 32 bits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/community.h"
#include "controller/bgp/attributes.h"

namespace {

std::uint64_t Part(std::string_view s) {
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xffffffffULL) v = 0x100000000ULL;  // saturated; stays above the cap
  }
  return v > 0xffffffffULL ? 0xffffffffULL : v;
}

std::uint32_t Reference(std::string_view text) {
  std::string_view parts[2];
  int n = 0;
  while (n < 2) {
    auto colon = text.find(':');
    parts[n++] = text.substr(0, colon);
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  std::uint32_t high = static_cast<std::uint32_t>(Part(parts[0]));
  std::uint32_t low = n > 1 ? static_cast<std::uint32_t>(Part(parts[1])) : 0;
  return static_cast<std::uint32_t>(high << 16) | low;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (;;) {
    auto nl = in.find('\n');
    auto line = in.substr(0, nl);
    if (base::convertCommunity(line) != Reference(line)) std::abort();
    auto o = controller::originCode(line);
    std::uint32_t want = line == "egp" ? 1 : line == "unknown" ? 2 : 0;
    if (o != want) std::abort();
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  return 0;
}
