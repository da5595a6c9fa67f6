/*
 * Decides the type of an unquoted scalar by trying the narrowest readings first. ResolvePlain
 * compares the text with fixed word lists, then strips underscores and tries ParseMagnitude for an
 * integer and IsFloatText for a float. What fits none of them keeps the default kind, Text, so
 * there is no error result. The order matters, because decimal integers also match the float
 * grammar.
 */
#include "config/scalar.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

namespace config {
namespace {

bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto w : set)
    if (s == w) return true;
  return false;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than every base used here, so the caller's d >= base test also refuses characters that
  // are not digits.
  return 99;
}

// An unsigned magnitude with a base prefix (0x, 0o, 0b, or a leading 0 for octal).
std::optional<std::uint64_t> ParseMagnitude(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  // A lone "0" stays decimal. A bare "0x" is too short for the hex branch, falls to octal and
  // fails there on the 'x'.
  if (s[0] == '0' && s.size() >= 2) {
    char p = char(s[1] | 0x20);
    if (s.size() >= 3 && p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    // Tested before multiplying, since unsigned arithmetic would wrap unnoticed:
    // 18446744073709551615 passes and 18446744073709551616 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - std::uint64_t(d)) / std::uint64_t(base))
      return std::nullopt;
    v = v * std::uint64_t(base) + std::uint64_t(d);
  }
  return v;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloatText(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

}  // namespace

PlainValue ResolvePlain(std::string_view in) {
  using K = PlainValue::Kind;
  PlainValue r;
  // Empty text has to return here, because in[0] is read further down.
  if (OneOf(in, {"", "~", "null", "Null", "NULL"})) {
    r.kind = K::Null;
    return r;
  }
  if (OneOf(in, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"})) {
    r.kind = K::Bool;
    r.b = true;
    return r;
  }
  if (OneOf(in, {"n", "N", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"})) {
    r.kind = K::Bool;
    return r;
  }
  if (OneOf(in, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    r.kind = K::Float;
    r.f = std::numeric_limits<double>::infinity();
    return r;
  }
  if (OneOf(in, {"-.inf", "-.Inf", "-.INF"})) {
    r.kind = K::Float;
    r.f = -std::numeric_limits<double>::infinity();
    return r;
  }
  if (OneOf(in, {".nan", ".NaN", ".NAN"})) {
    r.kind = K::Float;
    r.f = std::numeric_limits<double>::quiet_NaN();
    return r;
  }
  char c = in[0];
  bool numeric = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  if (!numeric) return r;

  std::string plain;
  for (char ch : in)
    if (ch != '_') plain += ch;
  std::string_view digits = plain;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (auto mag = ParseMagnitude(digits)) {
    constexpr std::uint64_t kMaxPos = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    if (!neg && *mag <= kMaxPos) {
      r.kind = K::Int;
      r.i = std::int64_t(*mag);
      return r;
    }
    // The magnitude 9223372036854775808 fits only as a negative number and cannot be negated as an
    // int64, so it maps straight to the minimum.
    if (neg && *mag <= kMaxPos + 1) {
      r.kind = K::Int;
      r.i = *mag == kMaxPos + 1 ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(*mag);
      return r;
    }
    // A negative number below the int64 range has no integer kind and goes on to the float test,
    // so -9223372036854775809 becomes a Float.
    if (!neg) {
      r.kind = K::Uint;
      r.u = *mag;
      return r;
    }
  }
  // Also catches what the octal reading refused: "08" has a digit outside base 8 and becomes the
  // float 8.
  if (IsFloatText(plain)) {
    r.kind = K::Float;
    r.f = std::strtod(plain.c_str(), nullptr);
    return r;
  }
  return r;
}

}  // namespace config
