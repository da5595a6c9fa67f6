#include "speaker/route.h"

namespace speaker {

Family Route::family() const {
  return prefix.afi == wire::Afi::IPv4 ? kIPv4Unicast : kIPv6Unicast;
}

base::Result<Route> RouteFromPath(const Path& p) {
  if (p.family != kIPv4Unicast && p.family != kIPv6Unicast) {
    return base::Fail("unsupported address family afi {} safi {}", p.family.afi, p.family.safi);
  }
  base::IPAddr addr = base::ParseIP(p.prefix);
  if (!addr.IsSet()) return base::Fail("invalid prefix: {}", p.prefix);
  bool v4 = addr.Is4();
  if (v4 != (p.family == kIPv4Unicast)) {
    return base::Fail("prefix {} is not of family afi {}", p.prefix, p.family.afi);
  }
  auto prefix = wire::MakePrefix(addr, p.prefixLen);
  if (!prefix) return base::Fail("invalid prefix length {}/{}", p.prefix, p.prefixLen);
  if (p.origin > 2) return base::Fail("invalid origin {}", p.origin);
  base::IPAddr nh = base::ParseIP(p.nextHop);
  if (!nh.IsSet()) return base::Fail("invalid nexthop: {}", p.nextHop);
  return Route{*prefix, std::uint8_t(p.origin), nh, p.communities};
}

std::vector<Route> RouteTable::OfFamily(Family f) const {
  std::vector<Route> out;
  for (const auto& [_, r] : routes_) {
    if (r.family() == f) out.push_back(r);
  }
  return out;
}

}  // namespace speaker
