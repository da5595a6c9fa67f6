#pragma once
// Our own routes as wire values, and the global table of them.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/community.h"
#include "base/error.h"
#include "base/ip.h"
#include "speaker/peer_record.h"
#include "speaker/wire/prefix.h"

namespace speaker {

struct Route {
  wire::Prefix prefix;
  std::uint8_t origin = 0;
  base::IPAddr nextHop;
  std::vector<std::uint32_t> communities;
  // LARGE_COMMUNITY, sent in this order; none: the attribute is left out.
  std::vector<base::LargeCommunity> largeCommunities{};
  // LOCAL_PREF on iBGP sessions; 100 when unset (0 drains a route, RFC 8326).
  std::optional<std::uint32_t> localPref = std::nullopt;
  // MULTI_EXIT_DISC; none: the attribute is left out.
  std::optional<std::uint32_t> med = std::nullopt;
  // How many more times the local AS stands in the AS_PATH of an eBGP session (a longer path
  // is less preferred); iBGP paths stay empty.
  std::uint8_t prepend = 0;
  bool operator==(const Route&) const = default;

  Family family() const;
};

// The most communities a route may carry: with the largest other attributes (a 2-octet peer
// with AS4_PATH, or iBGP's LOCAL_PREF; an MP_REACH IPv6 next hop; a /128) its UPDATE still
// fits 4096 octets. A longer list would make the peer reset the session. Large communities
// share the same room: three octets of it each for every octet of a standard one.
inline constexpr std::size_t kMaxCommunities = 1000;

// Prepends beyond this say nothing more to a router and only lengthen every path.
inline constexpr int kMaxPrepend = 32;

// Checks a route before it enters the table: a next hop, ORIGIN 0..2, at most kMaxPrepend
// prepends, and no more communities and large communities than fit an UPDATE.
base::Result<void> CheckRoute(const Route& r);

// One table of every family, keyed by prefix; adding a prefix again replaces its attributes.
class RouteTable {
 public:
  void Put(const Route& r);
  // True when the prefix was present.
  bool Erase(const wire::Prefix& p);
  std::vector<Route> OfFamily(Family f) const;
  // The number of routes of a family, without copying them.
  std::size_t CountOf(Family f) const { return f == kIPv4Unicast ? ipv4_ : size() - ipv4_; }
  std::size_t size() const { return routes_.size(); }

 private:
  std::map<wire::Prefix, Route> routes_;
  std::size_t ipv4_ = 0;
};

}  // namespace speaker
