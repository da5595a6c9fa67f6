// Route attributes per state: the app's over the defaults', and what a down route does.
#include <gtest/gtest.h>

#include "controller/app/route_policy.h"

namespace controller {
namespace {

using config::DownAction;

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
  app.Up = Attrs(std::nullopt, 1, {3});
  app.Up->LocalPref = 200;

  auto up = ResolveRoute(app, defaults, RouteState::Up);
  EXPECT_EQ(up.Med, 10u);          // from the defaults
  EXPECT_EQ(up.AsPathPrepend, 1);  // the app's
  EXPECT_EQ(up.LocalPref, 200u);
  EXPECT_EQ(up.Communities, (std::vector<std::uint32_t>{1, 3}));  // the defaults' then the app's
  auto degraded = ResolveRoute(app, defaults, RouteState::Degraded);
  EXPECT_EQ(degraded, Attrs(100, 2, {2}));
  // Nothing configured anywhere: no attributes at all.
  EXPECT_EQ(ResolveRoute({}, {}, RouteState::Up), RouteAttributes{});
  // A degraded state configured nowhere carries the up state's attributes.
  RoutePolicy upOnly;
  upOnly.Up = Attrs(5);
  EXPECT_EQ(ResolveRoute({}, upOnly, RouteState::Degraded), Attrs(5));
  EXPECT_EQ(ResolveRoute(upOnly, {}, RouteState::Degraded), Attrs(5));
}

TEST(RoutePolicy, DownWithdrawsUnlessAnnounced) {
  RoutePolicy announce;
  announce.Down = DownAction::Announce;
  announce.DownAttrs = Attrs(1000);
  RoutePolicy withdraw;
  withdraw.Down = DownAction::Withdraw;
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
  EXPECT_EQ(p->Up->Communities, (std::vector<std::uint32_t>{4259840001u}));
  EXPECT_EQ(p->Up->LargeCommunities, (std::vector<base::LargeCommunity>{{1, 2, 3}}));
  EXPECT_FALSE(p->Degraded);
  EXPECT_EQ(p->DownAttrs.AsPathPrepend, 3);
  c.Up->LargeCommunities = {"1:2"};
  EXPECT_FALSE(BuildRoutePolicy(c));
}

TEST(RoutePolicy, ParametersOfTheApiAndConsul) {
  config::RouteConfig c;
  EXPECT_EQ(SetRouteParameter(c, "med", "7"), true);
  EXPECT_EQ(SetRouteParameter(c, "as_path_prepend", "3"), true);
  EXPECT_EQ(SetRouteParameter(c, "local_pref", "90"), true);
  EXPECT_EQ(SetRouteParameter(c, "vip", "10.0.0.0/8"), false);  // not a route key
  EXPECT_EQ(c.Up->Med, 7);
  EXPECT_EQ(c.Up->AsPathPrepend, 3);
  EXPECT_EQ(c.Up->LocalPref, 90);
  EXPECT_EQ(SetRouteParameter(c, "down", "withdraw"), true);
  EXPECT_EQ(c.Down, DownAction::Withdraw);
  for (auto [key, value] :
       {std::pair{"med", "-1"}, std::pair{"med", "4294967296"}, std::pair{"local_pref", ""},
        std::pair{"as_path_prepend", "33"}, std::pair{"med", "1x"}, std::pair{"down", "announce"},
        std::pair{"degraded_med", "100"}, std::pair{"down_med", "900"}}) {
    SCOPED_TRACE(std::string(key) + "=" + value);
    EXPECT_FALSE(SetRouteParameter(c, key, value));
  }
  auto refused = SetRouteParameter(c, "degraded_med", "100");
  EXPECT_EQ(refused.error().message(),
            "degraded_med: the degraded state and down routes kept announced are not supported "
            "yet");
}

}  // namespace
}  // namespace controller
