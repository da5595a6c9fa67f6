#pragma once
// Who may use an endpoint: the bearer token (when one is configured) and, for the endpoints
// that change state, the refusal of requests a browser could have sent (an Origin header, a
// Sec-Fetch-Site other than "none", a Host that is not this agent's). Pure functions over the
// request's header values.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/response.h"
#include "server/router.h"

namespace server {

// The API token, replaceable while requests are served (a reload reads its file again):
// copies share one value, so a change reaches every holder.
class SharedToken {
 public:
  SharedToken(std::optional<std::string> token = std::nullopt);
  SharedToken(std::nullopt_t) : SharedToken(std::optional<std::string>()) {}
  SharedToken(std::string token) : SharedToken(std::optional<std::string>(std::move(token))) {}
  SharedToken(const char* token) : SharedToken(std::optional<std::string>(token)) {}
  void Set(std::optional<std::string> token);
  // The token now; null when none is asked for.
  std::shared_ptr<const std::string> Get() const;

 private:
  struct State {
    std::mutex mu;
    std::shared_ptr<const std::string> value;
  };
  std::shared_ptr<State> state_;
};

struct AccessPolicy {
  // The secret every request to a guarded endpoint must present; none: no token is asked.
  SharedToken token;
  // The token guards the read-only endpoints too.
  bool tokenForReads = false;
  // The listen address as configured ("127.0.0.1:8080", ":8080", "unix:/run/x.sock").
  std::string listenAddr;
};

// The header values the checks read; a header absent from the request is absent here.
struct RequestFacts {
  std::vector<std::string_view> authorization;  // every Authorization header, in order
  std::optional<std::string_view> host;
  bool hasOrigin = false;
  std::optional<std::string_view> secFetchSite;
};

// The credential of an "Authorization: Bearer <token>" value (scheme in any letter case,
// spaces around the token dropped); nothing for any other scheme or an empty token.
std::optional<std::string_view> BearerCredential(std::string_view header);

// Equality whose time depends on the length of `secret` only, never on where the texts differ.
bool ConstantTimeEquals(std::string_view given, std::string_view secret);

// True when a Host header names this agent: a loopback name (localhost, 127.0.0.1, [::1]) with
// any port or none; the configured listen host with the listen port or none; or, when the agent
// listens on every interface (no host, 0.0.0.0 or ::), an IP literal with the listen port or
// none: a literal cannot be rebound by DNS.
bool HostAllowed(std::string_view host, std::string_view listenAddr);

// The refusal of a request to an endpoint of `access`, or nothing when it may go on: 403 for
// a browser's or a foreign Host's request to an endpoint that changes state, then 401 with
// "WWW-Authenticate: Bearer" when the token is asked for and missing or wrong.
std::optional<Response> CheckAccess(const AccessPolicy& policy, Access access,
                                    const RequestFacts& facts);

}  // namespace server
