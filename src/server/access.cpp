/*
 * Decides from header values alone whether an HTTP request may use an endpoint. CheckAccess first
 * turns away state-changing requests that look like a browser's or that name a foreign Host, then
 * compares the bearer credential with the configured token; an empty result lets the request go
 * on. HostAllowed and BearerCredential parse the raw values for it. The one piece of shared state
 * is the token in SharedToken, guarded by a mutex so that Set may run while requests are being
 * checked.
 */
#include "server/access.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <boost/asio/ip/address.hpp>

#include "server/listen_addr.h"

namespace server {
namespace {

constexpr std::string_view kSpaces = " \t";

std::string_view Trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(kSpaces);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kSpaces);
  return s.substr(b, e - b + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast is needed because std::tolower is undefined for a negative char, which a byte above
  // 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A Host value split into its host (brackets of an IPv6 literal dropped, lower case) and its
// port (empty when absent); nothing when the value is not of that form.
std::optional<HostPort> SplitHost(std::string_view value) {
  std::string v = Lower(Trim(value));
  if (v.empty()) return std::nullopt;
  if (v.front() == '[') {
    std::size_t end = v.find(']');
    if (end == std::string::npos) return std::nullopt;
    std::string rest = v.substr(end + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    // In "[::1]:8080" the bracket closes at 4, so the host is "::1" and the port "8080".
    return HostPort{v.substr(1, end - 1), rest.empty() ? "" : rest.substr(1)};
  }
  std::size_t colon = v.find(':');
  if (colon == std::string::npos) return HostPort{v, ""};
  // A second colon means an IPv6 literal without brackets, where host and port cannot be told
  // apart.
  if (v.find(':', colon + 1) != std::string::npos) return std::nullopt;
  return HostPort{v.substr(0, colon), v.substr(colon + 1)};
}

bool IsIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

// 0.0.0.0 or ::, which listen on every interface of their family like an empty host.
bool IsUnspecified(const std::string& host) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(host, ec);
  return !ec && a.is_unspecified();
}

Response Forbidden(std::string_view why) {
  return ErrorResponse(403, std::string("403 Forbidden: ") + std::string(why));
}

}  // namespace

// The returned view points into the caller's header text and must not outlive it.
std::optional<std::string_view> BearerCredential(std::string_view header) {
  std::string_view v = Trim(header);
  constexpr std::string_view kScheme = "bearer";
  if (v.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(v[i])) != kScheme[i]) return std::nullopt;
  // The size check above guarantees a character after the scheme. It must be a space or tab, so
  // "Bearerabc" is refused while "Bearer abc" yields "abc".
  if (kSpaces.find(v[kScheme.size()]) == std::string_view::npos) return std::nullopt;
  std::string_view token = Trim(v.substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  return token;
}

bool ConstantTimeEquals(std::string_view given, std::string_view secret) {
  // Every byte of the secret is read whatever `given` holds; the result folds in the length.
  unsigned char diff = given.size() == secret.size() ? 0 : 1;
  // The bits of `diff` are only ever set, so one mismatch sticks. Given "abc" for the secret
  // "abcd", it starts at 1 and stays nonzero.
  for (std::size_t i = 0; i < secret.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(secret[i]));
  }
  return diff == 0;
}

bool HostAllowed(std::string_view host, std::string_view listenAddr) {
  auto h = SplitHost(host);
  if (!h) return false;
  static constexpr std::array<std::string_view, 3> kLoopback = {"localhost", "127.0.0.1", "::1"};
  // Tested before the listen address, so a client of a unix socket that sends "localhost" passes.
  if (std::find(kLoopback.begin(), kLoopback.end(), h->host) != kLoopback.end()) return true;
  if (listenAddr.starts_with("unix:")) return false;
  auto listen = SplitHostPort(listenAddr.empty() ? ":80" : listenAddr);
  if (!listen) return false;
  // A Host without a port is taken as meant for this listener (some clients leave the port
  // out); one with a port must name the listen port.
  if (!h->port.empty() && h->port != listen->port) return false;
  if (listen->host.empty() || IsUnspecified(listen->host)) return IsIpLiteral(h->host);
  return h->host == Lower(listen->host);
}

SharedToken::SharedToken(std::optional<std::string> token) : state_(std::make_shared<State>()) {
  Set(std::move(token));
}

void SharedToken::Set(std::optional<std::string> token) {
  std::shared_ptr<const std::string> value;
  if (token) value = std::make_shared<const std::string>(std::move(*token));
  // The new string is built before the lock is taken, so readers wait only for the pointer to be
  // replaced.
  std::lock_guard lock(state_->mu);
  state_->value = std::move(value);
}

std::shared_ptr<const std::string> SharedToken::Get() const {
  std::lock_guard lock(state_->mu);
  return state_->value;
}

std::optional<Response> CheckAccess(const AccessPolicy& policy, Access access,
                                    const RequestFacts& facts) {
  if (access == Access::Change) {
    // These three checks act on what is present: a client that sends none of the headers passes on
    // to the token check.
    if (facts.hasOrigin) return Forbidden("requests with an Origin header cannot change state");
    if (facts.secFetchSite && Trim(*facts.secFetchSite) != "none")
      return Forbidden("cross-site requests cannot change state");
    if (facts.host && !HostAllowed(*facts.host, policy.listenAddr))
      return Forbidden("the Host header does not name this agent");
  }
  // Holding the pointer keeps this token alive through the comparison, even if Set replaces it
  // meanwhile.
  const auto token = policy.token.Get();
  if (!token || (access == Access::Read && !policy.tokenForReads)) return std::nullopt;
  // Exactly one Authorization header is accepted; none or several end in the 401.
  bool ok = facts.authorization.size() == 1;
  if (ok) {
    auto credential = BearerCredential(facts.authorization.front());
    ok = credential && ConstantTimeEquals(*credential, *token);
  }
  if (ok) return std::nullopt;
  Response r = ErrorResponse(401, "401 Unauthorized");
  r.headers.emplace_back("WWW-Authenticate", "Bearer");
  return r;
}

}  // namespace server
