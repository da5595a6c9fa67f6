#include "server/router.h"

#include <array>
#include <utility>

namespace server {

RouteDecision Route(std::string_view target) {
  RouteDecision d;
  auto t = ParseRequestTarget(target);
  if (!t) {
    d.kind = RouteDecision::Kind::BadRequest;
    return d;
  }
  if (std::string clean = RouterCleanPath(t->path); clean != t->path) {
    d.kind = RouteDecision::Kind::Redirect;
    d.location = t->prefix + EscapePath(clean);
    if (!t->rawQuery.empty()) d.location += "?" + t->rawQuery;
    return d;
  }
  static constexpr std::array<std::pair<std::string_view, Endpoint>, 4> kRoutes{{
      {"/register", Endpoint::Register},
      {"/unregister", Endpoint::Unregister},
      {"/info", Endpoint::Info},
      {"/peers", Endpoint::Peers},
  }};
  for (const auto& [path, endpoint] : kRoutes) {
    if (t->path == path) {
      d.kind = RouteDecision::Kind::Handle;
      d.endpoint = endpoint;
      d.query = ParseQuery(t->rawQuery);
      return d;
    }
  }
  d.kind = RouteDecision::Kind::NotFound;
  return d;
}

}  // namespace server
