/*
 * Converts between Go-style duration text and signed nanosecond counts. The parser reads an
 * optional sign, then number-and-unit pairs, and sums them as an unsigned magnitude, so the sign
 * is applied last and the most negative 64-bit value can be reached. The formatter fills a buffer
 * from its end towards its start, smallest unit first, and its helpers hand back the new start
 * position.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/quote.h"

namespace base {
namespace {

struct Unit {
  std::string_view name;
  std::uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1ULL},
    {"us", 1000ULL},
    {"\xC2\xB5s", 1000ULL},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000ULL},  // U+03BC Greek letter mu
    {"ms", 1000000ULL},
    {"s", 1000000000ULL},
    {"m", 60ULL * 1000000000ULL},
    {"h", 3600ULL * 1000000000ULL},
};

std::unexpected<Error> Invalid(std::string_view orig) {
  return Fail("time: invalid duration {}", GoQuote(orig));
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(orig);
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Invalid(orig);
    // Integer part.
    std::uint64_t v = 0;
    bool overflow = false;
    std::size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Past 2^63 / 10 the multiplication may leave the valid range; the flag stays set, so a
      // later wrap of v cannot hide it.
      if (v > (std::uint64_t(1) << 63) / 10) overflow = true;
      v = v * 10 + std::uint64_t(s[i] - '0');
      if (v > (std::uint64_t(1) << 63)) overflow = true;
      ++i;
    }
    if (overflow) return Invalid(orig);
    bool pre = i > 0;
    // Fraction part.
    std::uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      std::size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits past the eighteenth are read but dropped, so frac cannot overflow and scale stays
        // in step with the digits kept.
        if (frac <= (std::numeric_limits<std::uint64_t>::max() - 9) / 10 && scale < 1e18) {
          frac = frac * 10 + std::uint64_t(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > start;
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" parse, ".s" does not.
    if (!pre && !post) return Invalid(orig);
    s.remove_prefix(i);
    // Unit.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Fail("time: missing unit in duration {}", GoQuote(orig));
    std::string_view unitText = s.substr(0, u);
    const Unit* unit = nullptr;
    for (const auto& k : kUnits)
      if (k.name == unitText) unit = &k;
    if (!unit)
      return Fail("time: unknown unit {} in duration {}", GoQuote(unitText), GoQuote(orig));
    s.remove_prefix(u);
    if (v > (std::uint64_t(1) << 63) / unit->ns) return Invalid(orig);
    v *= unit->ns;
    if (frac > 0) {
      // For "1.5h" frac is 5 and scale 10, so 5 * (3.6e12 / 10) adds 1.8e12 ns, half an hour.
      v += std::uint64_t(double(frac) * (double(unit->ns) / scale));
      if (v > (std::uint64_t(1) << 63)) return Invalid(orig);
    }
    total += v;
    if (total > (std::uint64_t(1) << 63)) return Invalid(orig);
  }
  // A magnitude of 2^63 has no positive int64 form, so one is taken off before the cast and again
  // after the negation; a total of 0 still comes out as 0.
  if (neg) return Duration(-std::int64_t(total - 1) - 1);
  if (total > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return Invalid(orig);
  return Duration(std::int64_t(total));
}

namespace {
// Writes v/10^prec with the trailing zeros of the fraction removed, into buf ending at w.
int FormatFrac(char* buf, int w, std::uint64_t v, int prec, std::uint64_t* out) {
  // Digits come last first, so zeros are skipped until a nonzero one: v 1500 with prec 3 writes
  // ".5" and leaves 1 in out.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = char('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *out = v;
  return w;
}
int FormatInt(char* buf, int w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = char('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}
}  // namespace

std::string FormatDuration(Duration d) {
  char buf[40];
  int w = sizeof buf;
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Adding one before negating keeps the minimum int64 from overflowing.
  std::uint64_t u = neg ? std::uint64_t(-(n + 1)) + 1 : std::uint64_t(n);
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    // Leaves w on the slot for the unit's prefix, just before the 's'.
    --w;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // micro sign, two bytes
      --w;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec, &u);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFrac(buf, w, u, 9, &u);
    // 5400 s writes 0 here, then 90 minutes split into 30 and 1 hour: "1h30m0s".
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace base
