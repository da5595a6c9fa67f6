#pragma once
// Our own routes: a Path checked and turned into wire values, and the global table of them.
#include <cstdint>
#include <map>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "speaker/speaker.h"
#include "speaker/wire/prefix.h"

namespace speaker {

struct Route {
  wire::Prefix prefix;
  std::uint8_t origin = 0;
  base::IPAddr nextHop;
  std::vector<std::uint32_t> communities;
  bool operator==(const Route&) const = default;

  Family family() const;
};

// The most communities a route may carry: with the largest other attributes (a 2-octet peer
// with AS4_PATH, or iBGP's LOCAL_PREF; an MP_REACH IPv6 next hop; a /128) its UPDATE still
// fits 4096 octets. A longer list would make the peer reset the session.
inline constexpr std::size_t kMaxCommunities = 1000;

// Checks a Path: family AFI 1 or 2 with SAFI 1, a prefix of that family with a fitting
// length, ORIGIN 0..2 and a next-hop address.
base::Result<Route> RouteFromPath(const Path& p);

// One table of every family, keyed by prefix; adding a prefix again replaces its attributes.
class RouteTable {
 public:
  void Put(const Route& r) { routes_[r.prefix] = r; }
  // True when the prefix was present.
  bool Erase(const wire::Prefix& p) { return routes_.erase(p) > 0; }
  std::vector<Route> OfFamily(Family f) const;
  std::size_t size() const { return routes_.size(); }

 private:
  std::map<wire::Prefix, Route> routes_;
};

}  // namespace speaker
