// The degraded state and down routes kept announced, on simulated time: the degraded verdict
// with its own rise/fall, the attributes each state announces, drains on top of them, and a
// down app that keeps its route and host state instead of being withdrawn and cleaned up.
#include <gtest/gtest.h>

#include "controller/monitor/monitor_mgr.h"
#include "fake_world.h"
#include "log_capture.h"

namespace {

using namespace std::chrono_literals;
using controller::AppState;
using controller::MonitorMgr;
using testworld::FakeWorld;
using testworld::MakeApp;
using testworld::Port;
using testworld::RunFor;
using testworld::TestConfig;

const std::string A = "announce 10.1.1.0/24", AD = "announce 10.1.1.0/24 degraded",
                  ADown = "announce 10.1.1.0/24 down", W = "withdraw 10.1.1.0/24";
constexpr auto kInterval = 10ms;

// Announcements and withdrawals, in order.
std::vector<std::string> Routes(FakeWorld& w) {
  std::vector<std::string> out;
  for (auto& t : w.Texts())
    if (t.starts_with("announce") || t.starts_with("withdraw")) out.push_back(t);
  return out;
}

// web on 10.1.1.5/24: monitor port tcp:80, degraded monitor port tcp:81.
controller::AppPtr Web(int rise = 0, int fall = 0, controller::RoutePolicy policy = {}) {
  auto app = std::make_shared<controller::App>(*MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}));
  app->DegradedMonitors.push_back(std::make_shared<const controller::Monitor>(Port("tcp", "81")));
  app->Rise = rise;
  app->Fall = fall;
  auto route = std::make_shared<controller::VipRoute>(*app->Vip);
  route->Policy = std::make_shared<const controller::RoutePolicy>(std::move(policy));
  app->Vip = std::move(route);
  return app;
}

// Degraded attributes as bgp.route's default: a higher MED.
config::Config DegradedMed(config::Config c) {
  c.Bgp.Route.Degraded = config::RouteAttrsConfig{.Med = 100};
  return c;
}

AppState StateOf(MonitorMgr& mgr) {
  auto a = mgr.Status()->App("web");
  return a ? a->state : AppState::Removed;
}

TEST(DegradedVerdict, OwnRiseAndFallDecideAndEachChangeReannouncesWithoutWithdrawing) {
  struct Case {
    const char* name;
    int rise, fall;
    std::deque<bool> degradedScript;  // tcp:81 answers, then held for good
    std::vector<std::string> routes;
  } cases[] = {
      {"1/1 follows every check", 1, 1, {true, false, true}, {A, AD, A}},
      {"rises degraded when its first check finds it so", 1, 1, {false}, {AD, A}},
      {"2/2 absorbs single changes",
       2,
       2,
       {true, true, false, true, false, false, true, false, true, true},
       {A, AD, A}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    FakeWorld w;
    w.UseClock(&clock);
    w.SetPort("tcp:80", true);
    w.SetPort("tcp:81", true);
    w.ScriptPort("tcp:81", c.degradedScript);
    MonitorMgr mgr(DegradedMed(TestConfig(kInterval, 1h)), w.Deps());
    mgr.Add(Web(c.rise, c.fall));
    ASSERT_TRUE(RunFor(mgr, clock, kInterval * int(c.degradedScript.size() + 4)));
    EXPECT_EQ(Routes(w), c.routes);
    EXPECT_EQ(StateOf(mgr), AppState::Up);
  }
}

// The agent's probers report back through their own slots, and a chain whose last report
// came that way ends there: the degraded monitors must still count as part of the chain.
TEST(DegradedVerdict, ProbersThatReportBackRunTheDegradedMonitorsToo) {
  base::ManualClock clock;
  FakeWorld w;
  w.UseClock(&clock);
  w.SetPort("tcp:80", true);
  w.SetPort("tcp:81", true);
  w.ScriptPort("tcp:81", {true, false, true});
  auto deps = w.Deps();
  deps.portMonitorAsync = [sync = deps.portMonitor](
                              const std::string& proto, const std::string& port,
                              controller::ProbeDone done) { done(sync(proto, port)); };
  MonitorMgr mgr(DegradedMed(TestConfig(kInterval, 1h)), deps);
  mgr.Add(Web(1, 1));
  ASSERT_TRUE(RunFor(mgr, clock, kInterval * 7));
  EXPECT_EQ(Routes(w), (std::vector<std::string>{A, AD, A}));
  EXPECT_EQ(StateOf(mgr), AppState::Up);
}

// The tests below: simulated time, both ports held unless a test says otherwise.
class World : public ::testing::Test {
 protected:
  World() {
    w.UseClock(&clock);
    w.SetPort("tcp:80", true);
    w.SetPort("tcp:81", true);
  }
  base::ManualClock clock;
  FakeWorld w;
};
using Degraded = World;
using DownAnnounced = World;

TEST_F(Degraded, ShownLoggedAndCheckedOnlyAfterTheMonitorsPass) {
  auto mark = testlog::Mark();
  w.SetPort("tcp:81", false);
  MonitorMgr mgr(DegradedMed(TestConfig(kInterval, 1h)), w.Deps());
  mgr.Add(Web());
  ASSERT_TRUE(RunFor(mgr, clock, kInterval * 2));
  const std::string why =
      "degraded port monitor port:tcp:81: tcp port 81 is free (nothing listens)";
  auto st = mgr.Status()->App("web");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, AppState::Degraded);
  EXPECT_EQ(st->reason, why);
  ASSERT_EQ(st->degradedMonitors.size(), 1u);
  EXPECT_TRUE(st->degradedMonitors[0].checked);
  EXPECT_FALSE(st->degradedMonitors[0].pass);
  EXPECT_FALSE(st->announcedTo.empty());
  EXPECT_EQ(testlog::Count(mark, "App web is degraded: " + why), 1);

  w.SetPort("tcp:81", true);
  ASSERT_TRUE(RunFor(mgr, clock, kInterval));
  EXPECT_EQ(StateOf(mgr), AppState::Up);
  EXPECT_EQ(testlog::Count(mark, "App web is up: every degraded monitor passes"), 1);

  // A failing monitor: the degraded monitor is not run, and the route is withdrawn as before.
  w.SetPort("tcp:80", false);
  const int degradedProbes = w.Count("port tcp 81");
  ASSERT_TRUE(RunFor(mgr, clock, kInterval * 3));
  EXPECT_EQ(w.Count("port tcp 81"), degradedProbes);
  EXPECT_EQ(StateOf(mgr), AppState::CleanupPending);
  EXPECT_EQ(Routes(w), (std::vector<std::string>{AD, A, W}));
}

TEST_F(Degraded, WithoutDegradedAttributesTheStateChangesButNothingIsSent) {
  MonitorMgr mgr(TestConfig(kInterval, 1h), w.Deps());
  mgr.Add(Web());
  ASSERT_TRUE(RunFor(mgr, clock, kInterval));
  w.SetPort("tcp:81", false);
  ASSERT_TRUE(RunFor(mgr, clock, kInterval * 2));
  EXPECT_EQ(StateOf(mgr), AppState::Degraded);
  EXPECT_EQ(Routes(w), (std::vector<std::string>{A}));
}

TEST_F(Degraded, DrainAddsGracefulShutdownToTheDegradedRoute) {
  w.SetPort("tcp:81", false);
  auto config = DegradedMed(TestConfig(kInterval, 1h));
  config.Agent.DrainPeriod = 100ms;
  MonitorMgr mgr(config, w.Deps());
  mgr.Add(Web());
  ASSERT_TRUE(RunFor(mgr, clock, kInterval));
  ASSERT_EQ(StateOf(mgr), AppState::Degraded);
  ASSERT_TRUE(mgr.Drain("web"));
  ASSERT_TRUE(RunFor(mgr, clock, 150ms));
  EXPECT_EQ(StateOf(mgr), AppState::Drained);
  ASSERT_TRUE(mgr.Undrain("web"));
  ASSERT_TRUE(RunFor(mgr, clock, kInterval * 2));
  EXPECT_EQ(StateOf(mgr), AppState::Degraded);
  EXPECT_EQ(Routes(w), (std::vector<std::string>{AD, "announce-gs 10.1.1.0/24 degraded", W, AD}));
}

// route.down with attributes: the app stays announced with them and keeps its VIP and NAT
// rules; no cleanup timer runs while it is announced, so it outlives the cleanup period.
TEST_F(DownAnnounced, KeepsRouteAndHostStatePastTheCleanupPeriodUntilItPasses) {
  auto mark = testlog::Mark();
  controller::RoutePolicy keep;
  keep.Down = config::DownAction::Announce;
  keep.DownAttrs.Med = 1000;
  MonitorMgr mgr(TestConfig(kInterval, 50ms), w.Deps());
  mgr.Add(Web(0, 0, keep));
  ASSERT_TRUE(RunFor(mgr, clock, kInterval));
  w.SetPort("tcp:80", false);
  ASSERT_TRUE(RunFor(mgr, clock, 200ms));  // four cleanup periods
  auto st = mgr.Status()->App("web");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, AppState::Down);
  EXPECT_TRUE(st->loopbackHeld);
  EXPECT_FALSE(st->announcedTo.empty());
  EXPECT_EQ(w.Count("lo-"), 0);
  EXPECT_EQ(testlog::Count(mark, "Cleaning up app web"), 0);
  EXPECT_EQ(testlog::Count(mark,
                           "App web is down: port monitor port:tcp:80: tcp port 80 is free "
                           "(nothing listens) (kept announced with the down attributes)"),
            1);

  w.SetPort("tcp:80", true);
  ASSERT_TRUE(RunFor(mgr, clock, kInterval));
  EXPECT_EQ(StateOf(mgr), AppState::Up);
  EXPECT_EQ(Routes(w), (std::vector<std::string>{A, ADown, A}));
  EXPECT_EQ(w.Count("lo+"), 1);  // the host state stayed: it was not added again

  mgr.Remove("web");
  EXPECT_EQ(Routes(w).back(), W);
}

// A VIP that comes to collide with a host address pulls the host's own traffic: it is
// withdrawn even while a down route would stay announced.
TEST_F(DownAnnounced, ACollisionWithdrawsIt) {
  auto config = TestConfig(kInterval, 1h);
  config.Bgp.Route.Down = config::DownAction::Announce;
  MonitorMgr mgr(config, w.Deps());
  mgr.Add(Web());
  ASSERT_TRUE(RunFor(mgr, clock, kInterval));
  w.SetPort("tcp:80", false);
  ASSERT_TRUE(RunFor(mgr, clock, kInterval));
  ASSERT_EQ(StateOf(mgr), AppState::Down);
  w.SetHost({base::ParseIP(testworld::kPeerIP)}, testworld::Networks({"eth1 10.1.1.7/24"}));
  ASSERT_TRUE(RunFor(mgr, clock, kInterval));
  EXPECT_EQ(StateOf(mgr), AppState::CleanupPending);
  EXPECT_EQ(Routes(w), (std::vector<std::string>{A, ADown, W}));
}

TEST_F(DownAnnounced, DrainWithdrawsAndAnAppThatNeverPassedIsNeverAnnounced) {
  w.SetPort("tcp:80", false);
  auto config = TestConfig(kInterval, 50ms);
  config.Agent.DrainPeriod = 30ms;
  config.Bgp.Route.Down = config::DownAction::Announce;  // the default for every app
  config.Bgp.Route.DownAttrs.AsPathPrepend = 3;
  MonitorMgr mgr(config, w.Deps());
  mgr.Add(Web());
  ASSERT_TRUE(RunFor(mgr, clock, 100ms));
  EXPECT_EQ(StateOf(mgr), AppState::Down);
  EXPECT_TRUE(Routes(w).empty());

  w.SetPort("tcp:80", true);
  ASSERT_TRUE(RunFor(mgr, clock, kInterval));
  w.SetPort("tcp:80", false);
  ASSERT_TRUE(RunFor(mgr, clock, kInterval));
  ASSERT_EQ(StateOf(mgr), AppState::Down);
  ASSERT_TRUE(mgr.Drain("web"));
  ASSERT_TRUE(RunFor(mgr, clock, 100ms));
  EXPECT_EQ(StateOf(mgr), AppState::Drained);
  EXPECT_EQ(Routes(w), (std::vector<std::string>{A, ADown, "announce-gs 10.1.1.0/24 down", W}));
}

}  // namespace
