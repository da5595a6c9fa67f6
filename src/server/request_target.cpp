/*
 * Turns the raw text of a request target into a decoded path and a list of query pairs, and back
 * into escaped text. ParseRequestTarget splits before it decodes, so an escaped "?" stays part of
 * the path. Unescape serves both paths and queries and differs only in how it reads "+".
 * RouterCleanPath builds on CleanPath and expects a path that is already decoded. The functions
 * keep no state; bad input gives an empty optional or, in a query, a pair left out.
 */
#include "server/request_target.h"

#include <algorithm>
#include <cctype>

namespace server {
namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit; the caller tests for that before
// using the value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; `plusIsSpace` for query components.
std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs three characters: in "a%4" only two are left at the "%", so the text is
      // refused.
      if (s.size() - i < 3) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // %2F gives 2 * 16 + 15 = 47, which is "/". A decoded byte is not looked at again, so %2541
      // gives "%41".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool PathByteStays(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

bool Query::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

std::string Query::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_)
    if (k == key) return v;
  return {};
}

std::vector<std::string> Query::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_)
    if (k == key) out.push_back(v);
  return out;
}

Query ParseQuery(std::string_view rawQuery) {
  Query q;
  while (!rawQuery.empty()) {
    std::string_view pair = rawQuery;
    std::size_t amp = rawQuery.find('&');
    if (amp == std::string_view::npos) {
      rawQuery = {};
    } else {
      pair = rawQuery.substr(0, amp);
      rawQuery.remove_prefix(amp + 1);
    }
    // The test is on the raw pair, so an escaped ";" (%3B) passes.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view rawKey = pair, rawValue;
    if (std::size_t eq = pair.find('='); eq != std::string_view::npos) {
      rawKey = pair.substr(0, eq);
      rawValue = pair.substr(eq + 1);
    }
    auto key = Unescape(rawKey, true);
    if (!key) continue;
    auto value = Unescape(rawValue, true);
    if (!value) continue;
    q.Add(std::move(*key), std::move(*value));
  }
  return q;
}

std::optional<std::string> UnescapePath(std::string_view raw) {
  return Unescape(raw, false);
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Unsigned, so that a byte from 0x80 up does not shift as a negative number and index outside
    // kHex.
    auto c = static_cast<unsigned char>(ch);
    if (PathByteStays(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Builds the result in `out` as a stack of segments: a name is pushed, ".." pops one. "/a/b/../c"
// grows to "/a/b", falls back to "/a" and ends as "/a/c".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where ".." can no longer back up
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // path[r + 1] exists here, since the branch before has taken a dot that ends the path.
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        // Drop the separator that preceded the removed segment (kept for the root).
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        // Nothing is left to remove in a relative path, so ".." is kept and dotdot moves past it:
        // "a/../.." gives "..".
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// "/register//" is cleaned to "/register" and gets one slash back. The root already ends in one,
// so it is left alone.
std::string RouterCleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p(path);
  if (p[0] != '/') p.insert(p.begin(), '/');
  std::string np = CleanPath(p);
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

std::optional<RequestTarget> ParseRequestTarget(std::string_view target) {
  RequestTarget t;
  std::string_view rest = target;
  if (rest.empty()) return std::nullopt;
  if (rest[0] != '/') {
    // Absolute form: scheme "://" authority, then the path.
    std::size_t sep = rest.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view scheme = rest.substr(0, sep);
    if (!IEquals(scheme, "http") && !IEquals(scheme, "https")) return std::nullopt;
    std::size_t authEnd = rest.find_first_of("/?", sep + 3);
    // With nothing after the authority, `path` ends up empty and the target still counts as
    // readable; RouterCleanPath turns such a path into "/".
    if (authEnd == std::string_view::npos) authEnd = rest.size();
    t.prefix = std::string(rest.substr(0, authEnd));
    rest.remove_prefix(authEnd);
  }
  std::string_view rawPath = rest;
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    t.rawQuery = std::string(rest.substr(q + 1));
    t.hasQuery = true;
  }
  auto path = UnescapePath(rawPath);
  if (!path) return std::nullopt;
  t.path = std::move(*path);
  return t;
}

std::string FormEncode(const Query& q) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  auto escape = [&out](std::string_view text) {
    // isalnum is undefined for negative values other than EOF, hence unsigned char. A space
    // becomes %20 and "+" becomes %2B, so ParseQuery reads both back unchanged.
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += char(c);
      } else {
        out += '%';
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
      }
    }
  };
  for (const auto& [key, value] : q.Pairs()) {
    if (!out.empty()) out += '&';
    escape(key);
    out += '=';
    escape(value);
  }
  return out;
}

}  // namespace server
