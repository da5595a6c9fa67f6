/*
 * Validates routes and keeps them in a table ordered by prefix. Put does not call CheckRoute, so a
 * route has to be checked before it is stored. Put and Erase keep the IPv4 count in step with the
 * map, and CountOf relies on it.
 */
#include "speaker/route.h"

namespace speaker {

Family Route::family() const {
  return prefix.afi == wire::Afi::IPv4 ? kIPv4Unicast : kIPv6Unicast;
}

base::Result<void> CheckRoute(const Route& r) {
  if (r.origin > 2) return base::Fail("invalid origin {}", r.origin);
  if (!r.nextHop.IsSet()) return base::Fail("invalid nexthop: {}", r.nextHop.String());
  if (r.prepend > kMaxPrepend)
    return base::Fail("too many AS path prepends: {} (at most {})", r.prepend, kMaxPrepend);
  if (r.communities.size() > kMaxCommunities) {
    return base::Fail("too many communities: {} (at most {} fit an UPDATE)", r.communities.size(),
                      kMaxCommunities);
  }
  // A large community takes the room of three standard ones.
  if (r.communities.size() + 3 * r.largeCommunities.size() > kMaxCommunities) {
    // 400 standard and 201 large communities weigh 400 + 603 = 1003 and fail, though either list
    // alone would pass.
    return base::Fail(
        "too many communities: {} and {} large communities (at most {} standard ones, a large "
        "one counting as three, fit an UPDATE)",
        r.communities.size(), r.largeCommunities.size(), kMaxCommunities);
  }
  return base::Ok();
}

void RouteTable::Put(const Route& r) {
  // `second` is true only for a new prefix, so a replacement leaves the count alone.
  if (routes_.insert_or_assign(r.prefix, r).second && r.family() == kIPv4Unicast) ++ipv4_;
}

bool RouteTable::Erase(const wire::Prefix& p) {
  auto it = routes_.find(p);
  if (it == routes_.end()) return false;
  // Must precede the erase, which invalidates `it`.
  if (it->second.family() == kIPv4Unicast) --ipv4_;
  routes_.erase(it);
  return true;
}

std::vector<Route> RouteTable::OfFamily(Family f) const {
  std::vector<Route> out;
  for (const auto& [_, r] : routes_) {
    if (r.family() == f) out.push_back(r);
  }
  return out;
}

}  // namespace speaker
