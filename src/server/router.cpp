/*
 * Decides from the target text alone what becomes of a request. The steps have a fixed order: a
 * target that cannot be parsed is refused, an unclean path is redirected, and only a clean one is
 * looked up in the table, whose entries must therefore be clean themselves.
 */
#include "server/router.h"

#include <array>

namespace server {

RouteDecision Decide(std::string_view target) {
  RouteDecision d;
  auto t = ParseRequestTarget(target);
  if (!t) {
    d.kind = RouteDecision::Kind::BadRequest;
    return d;
  }
  if (std::string clean = RouterCleanPath(t->path); clean != t->path) {
    d.kind = RouteDecision::Kind::Redirect;
    d.location = t->prefix + EscapePath(clean);
    // The query is passed on undecoded, so its escapes survive; a bare "?" is dropped.
    if (!t->rawQuery.empty()) d.location += "?" + t->rawQuery;
    return d;
  }
  struct RouteSpec {
    std::string_view path;
    Endpoint endpoint;
    Access access;
  };
  static constexpr std::array<RouteSpec, 9> kRoutes{{
      {"/register", Endpoint::Register, Access::Change},
      {"/unregister", Endpoint::Unregister, Access::Change},
      {"/info", Endpoint::Info, Access::Read},
      {"/peers", Endpoint::Peers, Access::Read},
      {"/status", Endpoint::Status, Access::Read},
      {"/metrics", Endpoint::Metrics, Access::Read},
      {"/drain", Endpoint::Drain, Access::Change},
      {"/undrain", Endpoint::Undrain, Access::Change},
      {"/restart", Endpoint::Restart, Access::Change},
  }};
  for (const auto& [path, endpoint, access] : kRoutes) {
    if (t->path == path) {
      d.kind = RouteDecision::Kind::Handle;
      d.endpoint = endpoint;
      d.access = access;
      d.query = ParseQuery(t->rawQuery);
      return d;
    }
  }
  // A trailing slash counts as clean, so /info/ ends here.
  d.kind = RouteDecision::Kind::NotFound;
  return d;
}

}  // namespace server
