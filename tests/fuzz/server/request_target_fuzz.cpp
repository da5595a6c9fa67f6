// Fuzz target for the control API's request-target reader, router and query parser: any
// bytes must be read without a crash, and the clean-up must be stable (a redirect target
// routes without a further redirect).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/request_target.h"
#include "server/router.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  server::Query q = server::ParseQuery(in);
  for (const auto& [k, v] : q.Pairs()) Check(k.size() <= size && v.size() <= size);

  std::string clean = server::CleanPath(in);
  Check(server::CleanPath(clean) == clean);
  std::string routerClean = server::RouterCleanPath(in);
  Check(!routerClean.empty() && routerClean[0] == '/');
  Check(server::RouterCleanPath(routerClean) == routerClean);

  auto unescaped = server::UnescapePath(server::EscapePath(in));
  Check(unescaped.has_value() && *unescaped == in);

  server::RouteDecision d = server::Decide(in);
  if (d.kind == server::RouteDecision::Kind::Redirect) {
    server::RouteDecision again = server::Decide(d.location);
    Check(again.kind != server::RouteDecision::Kind::Redirect &&
          again.kind != server::RouteDecision::Kind::BadRequest);
  }
  return 0;
}
