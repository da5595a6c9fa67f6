/*
 * Carries route attributes from text to the values a route is announced with. SetRouteParameter
 * writes single keys into a config::RouteConfig, BuildRoutePolicy converts such a config into a
 * RoutePolicy, and ResolveRoute lays an app's policy over the defaults for one state. Whether a
 * state is unset or set but empty matters throughout, because it decides which fallback applies.
 */
#include "controller/app/route_policy.h"

#include <fmt/format.h>
#include <charconv>

namespace controller {
namespace {

// The casts narrow without a test, so the numbers must already be in range, as SetRouteParameter
// ensures for those it stores.
base::Result<RouteAttributes> Build(const config::RouteAttrsConfig& c) {
  RouteAttributes a;
  if (c.Med) a.Med = std::uint32_t(*c.Med);
  if (c.AsPathPrepend) a.AsPathPrepend = int(*c.AsPathPrepend);
  if (c.LocalPref) a.LocalPref = std::uint32_t(*c.LocalPref);
  for (const auto& text : c.Communities) a.Communities.push_back(base::convertCommunity(text));
  auto large = base::ParseLargeCommunities(c.LargeCommunities);
  if (!large) return base::Fail(large.error());
  a.LargeCommunities = std::move(*large);
  return a;
}

// Null means the policy says nothing for this state; down attributes count only with Announce. The
// pointer leads into `p` and lives no longer than it.
const RouteAttributes* StateOf(const RoutePolicy& p, RouteState s) {
  switch (s) {
    case RouteState::Up:
      return p.Up ? &*p.Up : nullptr;
    case RouteState::Degraded:
      return p.Degraded ? &*p.Degraded : nullptr;
    case RouteState::Down:
      return p.Down == config::DownAction::Announce ? &p.DownAttrs : nullptr;
  }
  return nullptr;
}

}  // namespace

RouteAttributes RouteAttributes::Over(const RouteAttributes& under) const {
  RouteAttributes out = under;
  // Tests presence, not value, so a MED of 0 here still replaces 100 from `under`.
  if (Med) out.Med = Med;
  if (AsPathPrepend) out.AsPathPrepend = AsPathPrepend;
  if (LocalPref) out.LocalPref = LocalPref;
  out.Communities.insert(out.Communities.end(), Communities.begin(), Communities.end());
  out.LargeCommunities.insert(out.LargeCommunities.end(), LargeCommunities.begin(),
                              LargeCommunities.end());
  return out;
}

base::Result<RoutePolicy> BuildRoutePolicy(const config::RouteConfig& c) {
  RoutePolicy p;
  // A state absent from the config stays unset, which lets ResolveRoute fall back from degraded to
  // up.
  for (auto [from, to] : {std::pair{&c.Up, &p.Up}, std::pair{&c.Degraded, &p.Degraded}}) {
    if (!*from) continue;
    auto a = Build(**from);
    if (!a) return base::Fail(a.error());
    *to = std::move(*a);
  }
  p.Down = c.Down;
  // Down attributes are not converted otherwise, so errors in them surface only with Announce.
  if (c.Down == config::DownAction::Announce) {
    auto a = Build(c.DownAttrs);
    if (!a) return base::Fail(a.error());
    p.DownAttrs = std::move(*a);
  }
  return p;
}

RouteAttributes ResolveRoute(const RoutePolicy& app, const RoutePolicy& defaults,
                             RouteState state) {
  auto layer = [&](RouteState s) {
    const RouteAttributes* mine = StateOf(app, s);
    const RouteAttributes* base = StateOf(defaults, s);
    RouteAttributes out = base ? *base : RouteAttributes{};
    return mine ? mine->Over(out) : out;
  };
  // The fallback is all or nothing: with MED 100 for up and only a prepend of 3 for degraded, the
  // degraded route carries the prepend and no MED.
  if (state == RouteState::Degraded && !StateOf(app, state) && !StateOf(defaults, state))
    return layer(RouteState::Up);
  // Keeps the defaults' down attributes from showing through when the app itself chose withdraw.
  // An announced route may also have no attributes, so only AnnouncedWhenDown tells the two apart.
  if (state == RouteState::Down && !AnnouncedWhenDown(app, defaults)) return {};
  return layer(state);
}

bool AnnouncedWhenDown(const RoutePolicy& app, const RoutePolicy& defaults) {
  if (app.Down != config::DownAction::Unset) return app.Down == config::DownAction::Announce;
  return defaults.Down == config::DownAction::Announce;
}

base::Result<bool> SetRouteParameter(config::RouteConfig& c, std::string_view key,
                                     std::string_view value) {
  if (key == "down") {
    if (value == "withdraw") {
      // The contradiction is caught in either order: here when a down_ key came first, in
      // announceDown when withdraw did.
      if (c.Down == config::DownAction::Announce)
        return base::Fail("down=withdraw contradicts the down_ keys, which keep it announced");
      c.Down = config::DownAction::Withdraw;
      c.DownAttrs = {};
    } else if (value == "announce") {
      c.Down = config::DownAction::Announce;
    } else {
      return base::Fail("down must be withdraw or announce");
    }
    return true;
  }
  config::RouteAttrsConfig* attrs = nullptr;
  std::string_view field = key;
  if (key.starts_with("degraded_")) {
    field.remove_prefix(9);
    if (!c.Degraded) c.Degraded.emplace();
    attrs = &*c.Degraded;
  } else if (key.starts_with("down_")) {
    field.remove_prefix(5);
    attrs = &c.DownAttrs;
  } else {
    // Returns before `Up` is created, so a key of another kind leaves `c` unchanged.
    if (field != "med" && field != "as_path_prepend" && field != "local_pref") return false;
    if (!c.Up) c.Up.emplace();
    attrs = &*c.Up;
  }
  // A down_ key keeps the route announced with these attributes; with down=withdraw it
  // contradicts.
  auto announceDown = [&]() -> base::Result<void> {
    if (!key.starts_with("down_")) return base::Ok();
    if (c.Down == config::DownAction::Withdraw)
      return base::Fail("{} keeps a down route announced: it cannot go with down=withdraw", key);
    // Without this, BuildRoutePolicy would pass over the attributes just stored.
    c.Down = config::DownAction::Announce;
    return base::Ok();
  };
  if (field == "communities" || field == "large_communities") {
    std::vector<std::string> texts;
    // Empty items are skipped, so "a,,b," gives two texts and an empty value gives an empty list,
    // which replaces the earlier one.
    for (std::size_t at = 0; at <= value.size();) {
      auto comma = value.find(',', at);
      if (comma == std::string_view::npos) comma = value.size();
      if (comma > at) texts.emplace_back(value.substr(at, comma - at));
      at = comma + 1;
    }
    if (field == "large_communities") {
      // Parsed only to report errors now; the texts are stored, and BuildRoutePolicy parses them
      // again.
      if (auto ok = base::ParseLargeCommunities(texts); !ok)
        return base::Fail("{}: {}", key, ok.error());
      attrs->LargeCommunities = std::move(texts);
    } else {
      attrs->Communities = std::move(texts);
    }
    if (auto ok = announceDown(); !ok) return base::Fail(ok.error());
    return true;
  }
  std::optional<std::int64_t>* slot = nullptr;
  // The largest 32-bit value, matching the casts in Build; prepends get a lower limit below.
  std::int64_t hi = 4294967295;
  if (field == "med") {
    slot = &attrs->Med;
  } else if (field == "local_pref") {
    slot = &attrs->LocalPref;
  } else if (field == "as_path_prepend") {
    slot = &attrs->AsPathPrepend;
    hi = 32;
  } else {
    return base::Fail(
        "{}: not a route attribute (med, as_path_prepend, local_pref, communities, "
        "large_communities)",
        key);
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  // `v` has 64 bits, so 4294967296 is read whole and refused by the range test instead of wrapping
  // to 0.
  if (ec != std::errc() || end != value.data() + value.size() || value.empty() || v < 0 || v > hi)
    return base::Fail("{} must be a whole number from 0 to {}", key, hi);
  *slot = v;
  if (auto ok = announceDown(); !ok) return base::Fail(ok.error());
  return true;
}

}  // namespace controller
