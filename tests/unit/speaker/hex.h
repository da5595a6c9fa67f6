#pragma once
// Hex text for byte vectors in tests: pairs of hex digits separated by blanks; "M" stands for
// the 16-octet all-ones marker.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace speaker::test {

inline std::vector<std::uint8_t> Hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  auto flush = [&] {
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
      out.push_back(std::uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    digits.clear();
  };
  for (char c : text) {
    if (c == 'M') {
      flush();
      out.insert(out.end(), 16, 0xff);
    } else if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits += c;
    } else {
      flush();
    }
  }
  flush();
  return out;
}

inline std::string ToHex(const std::vector<std::uint8_t>& b) {
  std::string s;
  for (auto x : b) s += fmt::format("{:02x} ", x);
  return s;
}

}  // namespace speaker::test
