#pragma once
// What a plain (unquoted, untagged) YAML 1.1 scalar stands for: null, a boolean, an integer
// (underscores and the 0x/0o/0b and leading-0 octal forms allowed), a float, or text.
#include <cstdint>
#include <string>
#include <string_view>

namespace config {

struct PlainValue {
  enum class Kind { Null, Bool, Int, Uint, Float, Text };
  Kind kind = Kind::Text;
  bool b = false;
  std::int64_t i = 0;   // Kind::Int
  std::uint64_t u = 0;  // Kind::Uint: beyond the signed range
  double f = 0;         // Kind::Float
};

PlainValue ResolvePlain(std::string_view text);

}  // namespace config
