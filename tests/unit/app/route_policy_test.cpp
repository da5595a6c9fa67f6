// Route attributes per state: the app's over the defaults', and what a down route does.
#include <gtest/gtest.h>

#include "controller/app/route_policy.h"

namespace controller {
namespace {

using config::DownAction;

// Follows route attributes from text to the route that is announced. SetRouteParameter writes key
// and value pairs into a config::RouteConfig, BuildRoutePolicy turns that into a RoutePolicy, and
// ResolveRoute and AnnouncedWhenDown combine an app's policy with the defaults for the up,
// degraded or down state. The tests take these steps separately, starting with the resolution.
// This helper builds both inputs and expected values, and an empty optional means the attribute is
// not set.
RouteAttributes Attrs(std::optional<std::uint32_t> med, std::optional<int> prepend = {},
                      std::vector<std::uint32_t> comms = {}) {
  RouteAttributes a;
  a.Med = med;
  a.AsPathPrepend = prepend;
  a.Communities = std::move(comms);
  return a;
}

TEST(RoutePolicy, AppOverDefaultsPerState) {
  RoutePolicy defaults;
  defaults.Up = Attrs(10, std::nullopt, {1});
  defaults.Degraded = Attrs(100, 2, {2});
  RoutePolicy app;
  // Med is left empty here so that the defaults' 10 shows through, while the prepend and the local
  // preference come from the app.
  app.Up = Attrs(std::nullopt, 1, {3});
  app.Up->LocalPref = 200;

  auto up = ResolveRoute(app, defaults, RouteState::Up);
  EXPECT_EQ(up.Med, 10u);          // from the defaults
  EXPECT_EQ(up.AsPathPrepend, 1);  // the app's
  EXPECT_EQ(up.LocalPref, 200u);
  EXPECT_EQ(up.Communities, (std::vector<std::uint32_t>{1, 3}));  // the defaults' then the app's
  // The app sets nothing for the degraded state, so the defaults' degraded set applies whole. The
  // app's up values, prepend 1 and local preference 200, must not leak into it.
  auto degraded = ResolveRoute(app, defaults, RouteState::Degraded);
  EXPECT_EQ(degraded, Attrs(100, 2, {2}));
  // Nothing configured anywhere: no attributes at all.
  EXPECT_EQ(ResolveRoute({}, {}, RouteState::Up), RouteAttributes{});
  // A degraded state configured nowhere carries the up state's attributes.
  RoutePolicy upOnly;
  upOnly.Up = Attrs(5);
  // The fallback to the up state works whether that state is set in the defaults or, as in the
  // next check, in the app.
  EXPECT_EQ(ResolveRoute({}, upOnly, RouteState::Degraded), Attrs(5));
  EXPECT_EQ(ResolveRoute(upOnly, {}, RouteState::Degraded), Attrs(5));
}

TEST(RoutePolicy, DownWithdrawsUnlessAnnounced) {
  RoutePolicy announce;
  announce.Down = DownAction::Announce;
  announce.DownAttrs = Attrs(1000);
  RoutePolicy withdraw;
  withdraw.Down = DownAction::Withdraw;
  // An unset Down differs from Withdraw: with announcing defaults, an empty app policy announces
  // while an explicit withdraw does not.
  struct Case {
    RoutePolicy app, defaults;
    bool announced;
  } cases[] = {
      {{}, {}, false},              // the default: withdrawn
      {{}, announce, true},         // the agent's default announces
      {withdraw, announce, false},  // the app says withdraw
      {announce, withdraw, true},   // the app says announce
      {announce, {}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnnouncedWhenDown(c.app, c.defaults), c.announced);
    auto down = ResolveRoute(c.app, c.defaults, RouteState::Down);
    // A withdrawn route must resolve without the down attributes, even in the row where the
    // defaults carry a Med of 1000.
    EXPECT_EQ(down.Med, c.announced ? std::optional<std::uint32_t>(1000) : std::nullopt);
  }
}

TEST(RoutePolicy, BuiltFromTheConfiguration) {
  config::RouteConfig c;
  c.Up =
      config::RouteAttrsConfig{.Med = 7, .Communities = {"65000:1"}, .LargeCommunities = {"1:2:3"}};
  c.Down = DownAction::Announce;
  c.DownAttrs.AsPathPrepend = 3;
  auto p = BuildRoutePolicy(c);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Up->Med, 7u);
  // A community packs two 16-bit halves into one number: 65000 * 65536 + 1 = 4259840001.
  EXPECT_EQ(p->Up->Communities, (std::vector<std::uint32_t>{4259840001u}));
  EXPECT_EQ(p->Up->LargeCommunities, (std::vector<base::LargeCommunity>{{1, 2, 3}}));
  // A state missing from the configuration stays empty instead of becoming an empty set, which
  // lets resolution tell that it has to fall back.
  EXPECT_FALSE(p->Degraded);
  EXPECT_EQ(p->DownAttrs.AsPathPrepend, 3);
  // A large community needs three parts. One bad entry fails the whole build, though the rest of c
  // is still valid.
  c.Up->LargeCommunities = {"1:2"};
  EXPECT_FALSE(BuildRoutePolicy(c));
}

TEST(RoutePolicy, ParametersOfTheApiAndConsul) {
  config::RouteConfig c;
  // The result has three outcomes: true when the key was taken, false when it is not a route key
  // and so is left to the caller, and an error when a route key cannot be accepted. Keys without a
  // state prefix go to the up state.
  EXPECT_EQ(SetRouteParameter(c, "med", "7"), true);
  EXPECT_EQ(SetRouteParameter(c, "as_path_prepend", "3"), true);
  EXPECT_EQ(SetRouteParameter(c, "local_pref", "90"), true);
  EXPECT_EQ(SetRouteParameter(c, "vip", "10.0.0.0/8"), false);  // not a route key
  EXPECT_EQ(c.Up->Med, 7);
  EXPECT_EQ(c.Up->AsPathPrepend, 3);
  EXPECT_EQ(c.Up->LocalPref, 90);
  // This setting stays in c, and the down_med refusal further down depends on it.
  EXPECT_EQ(SetRouteParameter(c, "down", "withdraw"), true);
  EXPECT_EQ(c.Down, DownAction::Withdraw);

  // The degraded and down states: numbers and comma lists; a down_ key keeps it announced.
  config::RouteConfig d;
  EXPECT_EQ(SetRouteParameter(d, "degraded_med", "100"), true);
  EXPECT_EQ(SetRouteParameter(d, "degraded_large_communities", "65000:1:2,65000:1:3"), true);
  // No down key is given to d; the down_ keys alone switch it to Announce, as checked below.
  EXPECT_EQ(SetRouteParameter(d, "down_as_path_prepend", "4"), true);
  EXPECT_EQ(SetRouteParameter(d, "down_communities", "65000:9"), true);
  ASSERT_TRUE(d.Degraded);
  EXPECT_EQ(d.Degraded->Med, 100);
  EXPECT_EQ(d.Degraded->LargeCommunities, (std::vector<std::string>{"65000:1:2", "65000:1:3"}));
  EXPECT_EQ(d.Down, DownAction::Announce);
  EXPECT_EQ(d.DownAttrs.AsPathPrepend, 4);
  EXPECT_EQ(d.DownAttrs.Communities, (std::vector<std::string>{"65000:9"}));
  config::RouteConfig bare;
  EXPECT_EQ(SetRouteParameter(bare, "down", "announce"), true);
  EXPECT_EQ(bare.Down, DownAction::Announce);
  EXPECT_EQ(bare.DownAttrs, config::RouteAttrsConfig{});

  // The numeric rows sit just outside the limits: 4294967296 is one more than 32 bits hold, and 33
  // is one above the largest prepend. Empty text and trailing characters, as in "1x", are refused
  // too.
  struct Refusal {
    const char* key;
    const char* value;
    const char* message;
  } refused[] = {
      {"med", "-1", "med must be a whole number from 0 to 4294967295"},
      {"med", "4294967296", "med must be a whole number from 0 to 4294967295"},
      {"local_pref", "", "local_pref must be a whole number from 0 to 4294967295"},
      {"as_path_prepend", "33", "as_path_prepend must be a whole number from 0 to 32"},
      {"med", "1x", "med must be a whole number from 0 to 4294967295"},
      {"down", "keep", "down must be withdraw or announce"},
      {"degraded_med", "x", "degraded_med must be a whole number from 0 to 4294967295"},
      {"degraded_large_communities", "1:2", "degraded_large_communities: "},
      {"degraded_colour", "red", "degraded_colour: not a route attribute"},
      // c says down=withdraw: a down_ key contradicts it.
      {"down_med", "900",
       "down_med keeps a down route announced: it cannot go with "
       "down=withdraw"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(std::string(r.key) + "=" + r.value);
    auto set = SetRouteParameter(c, r.key, r.value);
    ASSERT_FALSE(set);
    // Only the start is compared, because the row for degraded_large_communities fixes just the
    // key and leaves the rest of the message open.
    EXPECT_TRUE(set.error().message().starts_with(r.message)) << set.error().message();
  }
  // And the other way round: down=withdraw after a down_ key.
  auto contradiction = SetRouteParameter(d, "down", "withdraw");
  ASSERT_FALSE(contradiction);
  EXPECT_EQ(contradiction.error().message(),
            "down=withdraw contradicts the down_ keys, which keep it announced");
}

}  // namespace
}  // namespace controller
