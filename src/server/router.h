#pragma once
// The control API's router: exact, case-sensitive paths; every method; unclean paths are
// redirected to their clean form before any handler runs. Each route declares whether it
// changes state, which decides the checks a request passes before its handler runs.
#include <string>
#include <string_view>

#include "server/request_target.h"

namespace server {

enum class Endpoint { Register, Unregister, Info, Peers, Status, Metrics, Drain, Undrain, Restart };

// Read: answers from what the agent holds. Change: changes state (apps, drains), so it takes
// the token when one is configured and refuses requests a browser could have sent.
enum class Access { Read, Change };

struct RouteDecision {
  enum class Kind {
    Handle,      // `endpoint` with `query`
    NotFound,    // 404
    Redirect,    // 301 to `location`
    BadRequest,  // the target cannot be read
  };
  Kind kind = Kind::NotFound;
  Endpoint endpoint = Endpoint::Info;
  Access access = Access::Read;
  Query query;
  std::string location;
};

RouteDecision Decide(std::string_view target);

}  // namespace server
