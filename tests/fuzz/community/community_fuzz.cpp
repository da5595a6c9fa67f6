// Fuzz target: the community text grammars. Every line is converted by convertCommunity and
// compared with an independent reading of the grammar: split at ":", the first two parts as
// unsigned decimals saturating at 2^32-1 (anything else 0), high << 16 | low in 32 bits. The
// same line goes through the strict large community parser, which must accept exactly three
// ":"-separated decimals of at most 2^32-1 with those values, and whose text form of a value
// must read back as that value.
#include <cstdint>
#include <cstdlib>
#include <optional>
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

// Three parts, each one or more digits with a value of at most 2^32-1.
std::optional<base::LargeCommunity> LargeReference(std::string_view text) {
  std::uint64_t v[3] = {};
  for (int i = 0; i < 3; ++i) {
    auto colon = text.find(':');
    if ((i < 2) == (colon == std::string_view::npos)) return std::nullopt;
    std::string_view part = text.substr(0, colon);
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v[i] = v[i] * 10 + static_cast<std::uint64_t>(c - '0');
      if (v[i] > 0xffffffffULL) return std::nullopt;
    }
    text.remove_prefix(colon == std::string_view::npos ? text.size() : colon + 1);
  }
  return base::LargeCommunity{static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1]),
                              static_cast<std::uint32_t>(v[2])};
}

void CheckLarge(std::string_view line) {
  auto got = base::ParseLargeCommunity(line);
  auto want = LargeReference(line);
  if (got.has_value() != want.has_value()) std::abort();
  if (!got) return;
  if (*got != *want) std::abort();
  auto again = base::ParseLargeCommunity(got->String());
  if (!again || *again != *got) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (;;) {
    auto nl = in.find('\n');
    auto line = in.substr(0, nl);
    if (base::convertCommunity(line) != Reference(line)) std::abort();
    auto o = controller::originCode(line);
    std::uint32_t want = line == "egp" ? 1 : (line == "unknown" || line == "incomplete") ? 2 : 0;
    if (o != want) std::abort();
    CheckLarge(line);
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  return 0;
}
