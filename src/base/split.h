#pragma once
// Splitting a text at every separator: "a::b" at ':' gives "a", "", "b"; "" gives one empty
// part. The parts view the text.
#include <string_view>
#include <vector>

namespace base {

inline std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

}  // namespace base
