/*
 * Matches a name against a shell pattern by walking both together. Match calls itself for what
 * follows a '*' and uses MatchClass for brackets. Both return true, false or nullopt for a
 * malformed pattern; nullopt ends the search at once, and GlobMatch turns it into false.
 */
#include "logging/glob.h"

#include <optional>

namespace logging {
namespace {

// Matches the class starting just after '[' against c. Returns the match and sets `end` to
// the index after ']', or nullopt for a malformed class.
std::optional<bool> MatchClass(std::string_view p, std::size_t i, char c, std::size_t* end) {
  bool negated = false;
  if (i < p.size() && p[i] == '^') {
    negated = true;
    ++i;
  }
  bool matched = false;
  bool first = true;
  for (;;) {
    if (i >= p.size()) return std::nullopt;
    // A ']' in first place does not close the class; readChar then refuses it, so "[]" is
    // malformed.
    if (p[i] == ']' && !first) {
      *end = i + 1;
      return matched != negated;
    }
    first = false;
    auto readChar = [&](char* out) -> bool {
      if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
      if (p[i] == '\\') {
        if (++i >= p.size()) return false;
      }
      *out = p[i++];
      return true;
    };
    char lo = 0, hi = 0;
    if (!readChar(&lo)) return std::nullopt;
    hi = lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      if (!readChar(&hi)) return std::nullopt;
    }
    // The scan goes on after a hit, to find the closing ']' and any malformed rest. A reversed
    // range such as "z-a" matches nothing.
    if (lo <= c && c <= hi) matched = true;
  }
}

// Backtracking matcher; patterns are short (a file name), so the plain recursion is fine.
std::optional<bool> Match(std::string_view p, std::size_t pi, std::string_view s, std::size_t si) {
  while (pi < p.size()) {
    char pc = p[pi];
    if (pc == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      // k is where the rest of the pattern is tried. For "a*c" on "abc", k = 1 fails at 'b' and k
      // = 2 matches.
      for (std::size_t k = si;; ++k) {
        auto r = Match(p, pi, s, k);
        if (!r) return std::nullopt;
        if (*r) return true;
        if (k >= s.size() || s[k] == '/') return false;
      }
    }
    if (pc == '?') {
      if (si >= s.size() || s[si] == '/') return false;
      ++pi;
      ++si;
      continue;
    }
    if (pc == '[') {
      if (si >= s.size()) {
        std::size_t end = 0;
        // The name is used up, but the class is still read, to tell a malformed pattern from a
        // plain mismatch.
        if (!MatchClass(p, pi + 1, '\0', &end)) return std::nullopt;
        return false;
      }
      std::size_t end = 0;
      auto r = MatchClass(p, pi + 1, s[si], &end);
      if (!r) return std::nullopt;
      // Even a negated class such as "[^a]" does not match '/'.
      if (!*r || s[si] == '/') return false;
      pi = end;
      ++si;
      continue;
    }
    if (pc == '\\') {
      if (++pi >= p.size()) return std::nullopt;
      // The escaped character goes to the literal comparison below, so "\*" matches only a star.
      pc = p[pi];
    }
    if (si >= s.size() || s[si] != pc) return false;
    ++pi;
    ++si;
  }
  return si == s.size();
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view name) {
  return Match(pattern, 0, name, 0).value_or(false);
}

bool IsLiteralPattern(std::string_view pattern) {
  return pattern.find_first_of("\\*?[]") == std::string_view::npos;
}

}  // namespace logging
