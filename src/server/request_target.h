#pragma once
// Reading an HTTP request target the way the control API's router sees it: the decoded path,
// its clean form, and the query as form-encoded pairs. Pure functions over outside bytes.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

// Form-encoded query pairs in the order they came; a key may repeat.
class Query {
 public:
  void Add(std::string key, std::string value) {
    pairs_.emplace_back(std::move(key), std::move(value));
  }
  bool Has(std::string_view key) const;
  // The first value of `key`, or the empty text when it is absent.
  std::string Get(std::string_view key) const;
  // Every value of `key`, in order.
  std::vector<std::string> All(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Pairs separated by "&", key and value split at the first "=", "+" read as a space, percent
// escapes decoded. Empty pairs are skipped; a pair holding ";" or a malformed escape is dropped
// and the others still count; a pair without "=" gives an empty value.
Query ParseQuery(std::string_view rawQuery);
// The pairs form-encoded again, so that ParseQuery gives them back: letters, digits and "-_.~"
// stay, every other byte becomes %XX.
std::string FormEncode(const Query& q);

// Percent-decoding of a path: "%XX" needs two hex digits; "+" stays itself.
std::optional<std::string> UnescapePath(std::string_view raw);
// Percent-encoding of a decoded path for a Location header: letters, digits, "-_.~" and
// "$&+,/:;=@" stay, every other byte becomes %XX.
std::string EscapePath(std::string_view path);

// Lexical clean-up of a slash-separated path: doubled slashes collapse, "." segments go, ".."
// removes the segment before it (never above the root), no trailing slash except the root
// itself. The empty path gives ".".
std::string CleanPath(std::string_view path);
// The router's clean form of a request path: rooted, cleaned, and a trailing slash of the
// original kept (so /register/ stays distinct from /register).
std::string RouterCleanPath(std::string_view path);

// A request target split into its parts. Origin form ("/path?query") and absolute form
// ("http://host/path?query") are understood; `prefix` is "scheme://authority" for the latter.
struct RequestTarget {
  std::string prefix;
  std::string path;  // decoded
  std::string rawQuery;
  bool hasQuery = false;  // a "?" was present, even with nothing after it
};
std::optional<RequestTarget> ParseRequestTarget(std::string_view target);

}  // namespace server
