/*
 * Turns the text of the logger's options into typed values and finds the verbosity level that
 * parsed module patterns give a source path. The numbers in them go through ParseDecimal;
 * ParseVerbosity and ParseSeverity pass its error on, while ParseVmodule and ParseBacktraceAt put
 * their own syntax message in its place. The two Check functions run the full parsers and keep
 * only the error text, so checking and parsing cannot disagree. Nothing here keeps state between
 * calls.
 */
#include "logging/option_values.h"

#include <cctype>
#include <climits>

#include "base/quote.h"
#include "base/split.h"
#include "logging/glob.h"
#include "logging/logging.h"

namespace logging {
namespace {

constexpr std::string_view kVmoduleSyntax =
    "syntax error: expect comma-separated list of filename=N";
constexpr std::string_view kTraceSyntax = "syntax error: expect file.cpp:N";

}  // namespace

// Strips one sign, gathers the digits as an unsigned magnitude and compares that with the bound on
// the sign's side. Empty text and a lone sign are syntax errors.
base::Result<long long> ParseDecimal(std::string_view value, long long min, long long max) {
  std::string_view s = value;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return base::Fail("parsing {}: invalid syntax", base::GoQuote(value));
  unsigned long long mag = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return base::Fail("parsing {}: invalid syntax", base::GoQuote(value));
    // Up to this bound, mag * 10 + 9 still fits. After an overflow the scan goes on, so a later
    // non-digit is still reported as invalid syntax, not as out of range.
    if (mag > (ULLONG_MAX - 9) / 10) overflow = true;
    if (!overflow) mag = mag * 10 + unsigned(c - '0');
  }
  // Magnitudes are compared without forming values that do not fit.
  unsigned long long limit =
      neg ? 0ULL - static_cast<unsigned long long>(min) : static_cast<unsigned long long>(max);
  if (neg && min >= 0) limit = 0;
  if (overflow || mag > limit)
    return base::Fail("parsing {}: value out of range", base::GoQuote(value));
  // The magnitude of LLONG_MIN, 9223372036854775808, does not fit a long long: subtracting 1
  // before negating and 1 after does. Zero is split off because mag - 1 would wrap.
  if (neg) return mag == 0 ? 0LL : -static_cast<long long>(mag - 1) - 1;
  return static_cast<long long>(mag);
}

// Keeps the patterns in the order of the text, which ModuleLevel relies on. "a=2,,b=0,c*=1" gives
// a at 2 and c* at 1; one malformed entry refuses the whole value.
base::Result<std::vector<ModulePattern>> ParseVmodule(std::string_view value) {
  std::vector<ModulePattern> out;
  for (std::string_view entry : base::SplitAll(value, ',')) {
    if (entry.empty()) continue;  // e.g. a trailing comma
    auto sides = base::SplitAll(entry, '=');
    if (sides.size() != 2 || sides[0].empty() || sides[1].empty())
      return base::Fail("{}", kVmoduleSyntax);
    auto n = ParseDecimal(sides[1], INT_MIN, INT_MAX);
    if (!n) return base::Fail("{}", kVmoduleSyntax);
    if (*n < 0) return base::Fail("negative value for vmodule level");
    if (*n == 0) continue;  // harmless, and not worth a lookup
    out.push_back({std::string(sides[0]), IsLiteralPattern(sides[0]), int(*n)});
  }
  return out;
}

int ModuleLevel(const std::vector<ModulePattern>& patterns, std::string_view file) {
  std::string_view name = file;
  std::string_view folder;
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) {
    name = file.substr(slash + 1);
    std::string_view dir = file.substr(0, slash);
    auto up = dir.rfind('/');
    folder = up == std::string_view::npos ? dir : dir.substr(up + 1);
  }
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  auto matches = [](const ModulePattern& p, std::string_view text) {
    // A path without a slash leaves the folder empty, and no pattern may match that.
    return !text.empty() && (p.literal ? p.pattern == text : GlobMatch(p.pattern, text));
  };
  // Each pattern is tried on both name and folder before the next one, so an earlier folder match
  // beats a later name match.
  for (const ModulePattern& p : patterns)
    if (matches(p, name) || matches(p, folder)) return p.level;
  return 0;
}

base::Result<BacktraceAt> ParseBacktraceAt(std::string_view value) {
  auto fields = base::SplitAll(value, ':');
  // The file part needs a dot: "status.cpp:12" passes, "status:12" does not.
  if (fields.size() != 2 || fields[0].find('.') == std::string_view::npos)
    return base::Fail("{}", kTraceSyntax);
  auto n = ParseDecimal(fields[1], INT_MIN, INT_MAX);
  if (!n) return base::Fail("{}", kTraceSyntax);
  if (*n <= 0) return base::Fail("negative or zero value for level");
  return BacktraceAt{std::string(fields[0]), int(*n)};
}

std::string CheckVmodule(std::string_view value) {
  auto r = ParseVmodule(value);
  return r ? std::string() : r.error().message();
}

std::string CheckBacktraceAt(std::string_view value) {
  auto r = ParseBacktraceAt(value);
  return r ? std::string() : r.error().message();
}

base::Result<int> ParseVerbosity(std::string_view value) {
  auto n = ParseDecimal(value, INT_MIN, INT_MAX);
  if (!n) return base::Fail(n.error());
  return int(*n);
}

base::Result<Severity> ParseSeverity(std::string_view value) {
  static constexpr std::string_view kNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  std::string upper(value);
  // toupper is undefined for negative values other than EOF, which a plain char may hold, hence
  // the cast.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // The index becomes the enum value, so kNames must stay in the order of Severity.
  for (int i = 0; i < 4; ++i)
    if (upper == kNames[i]) return Severity(i);
  auto n = ParseDecimal(value, LLONG_MIN, LLONG_MAX);
  if (!n) return base::Fail(n.error());
  // Any number is a severity; numbers beyond the four only matter by their order.
  long long clamped = *n < INT_MIN ? INT_MIN : *n > INT_MAX ? INT_MAX : *n;
  // 5000000000 becomes INT_MAX, still above FATAL. The result may therefore be a Severity without
  // an enumerator.
  return Severity(int(clamped));
}

base::Result<Format> ParseFormat(std::string_view value) {
  if (value == "text") return Format::Text;
  if (value == "json") return Format::Json;
  return base::Fail("want text or json");
}

}  // namespace logging
