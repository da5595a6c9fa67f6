#pragma once
// What a VIP's route carries in each state of its app: MED, AS path prepends, LOCAL_PREF and
// communities per state, and whether a down app's route is withdrawn or kept announced. An
// app's own policy lies over the agent's defaults (bgp.route).
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/community.h"
#include "base/error.h"
#include "config/config.h"

namespace controller {

// The state whose attributes a route carries.
enum class RouteState { Up, Degraded, Down };

struct RouteAttributes {
  std::optional<std::uint32_t> Med = std::nullopt;
  std::optional<int> AsPathPrepend = std::nullopt;
  std::optional<std::uint32_t> LocalPref = std::nullopt;
  std::vector<std::uint32_t> Communities{};
  std::vector<base::LargeCommunity> LargeCommunities{};
  bool operator==(const RouteAttributes&) const = default;

  // These over `under`: each number from here where set, else from `under`; the lists are
  // `under`'s followed by these.
  RouteAttributes Over(const RouteAttributes& under) const;
};

struct RoutePolicy {
  std::optional<RouteAttributes> Up;
  std::optional<RouteAttributes> Degraded;
  config::DownAction Down = config::DownAction::Unset;
  RouteAttributes DownAttrs;  // with DownAction::Announce
  bool operator==(const RoutePolicy&) const = default;
  bool Empty() const { return *this == RoutePolicy{}; }
};

// The configured texts as values; a large community that does not parse is the error.
base::Result<RoutePolicy> BuildRoutePolicy(const config::RouteConfig& c);

// The attributes of `state`: the app's over the defaults'. A degraded state with attributes
// nowhere carries the up state's; a down state only has attributes when it is announced.
RouteAttributes ResolveRoute(const RoutePolicy& app, const RoutePolicy& defaults, RouteState state);

// Whether a down app's route stays announced (with the down attributes) instead of being
// withdrawn: the app's choice, else the default's; withdrawn when neither says.
bool AnnouncedWhenDown(const RoutePolicy& app, const RoutePolicy& defaults);

// The route attributes as the control API's parameters and Consul's tags (after "beacon_")
// give them: med, as_path_prepend, local_pref for the up state; the same and communities,
// large_communities (comma lists) after degraded_ or down_ for those states; down with withdraw
// or announce (a down_ key announces too). Sets `key` in `c`; a value out of range, an unknown
// degraded_/down_ attribute or a contradiction of down=withdraw is the error; false for a key
// of another kind.
base::Result<bool> SetRouteParameter(config::RouteConfig& c, std::string_view key,
                                     std::string_view value);

}  // namespace controller
