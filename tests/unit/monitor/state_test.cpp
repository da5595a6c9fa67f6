// App states an operator sees: rise/fall hysteresis, the state changes with their reasons,
// draining before withdrawal, maintenance, and the published status.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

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

// The BGP and host actions, without probes.
std::vector<std::string> Routing(FakeWorld& w) {
  std::vector<std::string> out;
  for (auto& t : w.Texts())
    if (t.starts_with("announce") || t.starts_with("withdraw") || t.starts_with("lo") ||
        t.starts_with("nat") || t == "shutdown")
      out.push_back(t);
  return out;
}

controller::AppPtr WithRiseFall(controller::AppPtr app, int rise, int fall) {
  auto out = std::make_shared<controller::App>(*app);
  out->Rise = rise;
  out->Fall = fall;
  return out;
}

// Waits (bounded) until the published state of `name` is `s`.
bool WaitState(MonitorMgr& mgr, const std::string& name, AppState s,
               std::chrono::milliseconds limit = 10s) {
  auto end = testworld::Clock::now() + limit;
  while (testworld::Clock::now() < end) {
    if (auto a = mgr.Status()->App(name); a && a->state == s) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// Checks every 5 ms, no cleanup in sight, and the drain period and linger given.
config::Config DrainConfig(base::Duration drain, base::Duration linger) {
  auto config = TestConfig(5ms, 10s);
  config.Agent.DrainPeriod = drain;
  config.Agent.Linger = linger;
  return config;
}

TEST(RiseFall, ConsecutiveChecksDecide) {
  const std::string A = "announce 10.1.1.0/24", W = "withdraw 10.1.1.0/24";
  struct Case {
    const char* name;
    std::int64_t agentRise, agentFall;
    int appRise, appFall;     // 0: the agent's
    std::deque<bool> script;  // then held for good
    std::vector<std::string> routing;
  } cases[] = {
      {"1/1 follows every check", 1, 1, 0, 0, {true, false, true}, {A, W, A}},
      {"fall 2 ignores one failure",
       1,
       2,
       0,
       0,
       {true, false, true, false, false, true},
       {A, W, A}},
      {"rise 3 needs three passes in a row",
       3,
       1,
       0,
       0,
       {true, true, false, true, true, true},
       {A}},
      {"2/2 absorbs single flaps", 2, 2, 0, 0, {true, true, false, true, false, true, false}, {A}},
      {"the app's own rise wins", 1, 1, 4, 0, {true, true, true, false, true, true, true}, {}},
      {"the app's own fall wins",
       1,
       1,
       0,
       3,
       {true, false, false, true, false, false, false},
       {A, W, A}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    w.SetPort("tcp:80", true);
    w.ScriptPort("tcp:80", c.script);
    auto config = TestConfig(3ms, 10s);
    config.Agent.Rise = c.agentRise;
    config.Agent.Fall = c.agentFall;
    MonitorMgr mgr(config, w.Deps());
    mgr.Add(WithRiseFall(MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}), c.appRise, c.appFall));
    // The script, then enough held checks to reach any rise of this table.
    ASSERT_TRUE(w.WaitCount("port", int(c.script.size()) + 5));
    mgr.Remove("web");
    std::vector<std::string> routing;
    for (auto& t : Routing(w))
      if (t == A || t == W) routing.push_back(t);
    auto expected = c.routing;
    // The held tail announces whatever the script left.
    if (expected.empty() || expected.back() == W) expected.push_back(A);
    expected.push_back(W);  // the removal
    EXPECT_EQ(routing, expected);
  }
}

// An app that never came up: its first failing check is logged at INFO, once, and the status
// shows the last check's reason instead of "registered".
TEST(States, FirstFailureOfANewAppIsLoggedOnceAndShownInTheStatus) {
  auto mark = testlog::Mark();
  base::ManualClock clock;
  FakeWorld w;
  w.UseClock(&clock);
  MonitorMgr mgr(TestConfig(10ms, 1h), w.Deps());
  mgr.Add(MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}));
  ASSERT_TRUE(RunFor(mgr, clock, 50ms));
  ASSERT_GE(w.Count("port"), 5);
  EXPECT_EQ(testlog::Count(mark, "App web is down: tcp port 80 is free (nothing listens)"), 1);
  EXPECT_EQ(testlog::SeverityOf(mark, "App web is down: "), 'I');
  auto st = mgr.Status()->App("web");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, AppState::Down);
  EXPECT_EQ(st->reason, "tcp port 80 is free (nothing listens)");
  // Two monitors: the reason names the failing one.
  w.SetPort("tcp:443", true);
  auto added = mgr.Add(MakeApp("api", "10.1.2.5/24", {Port("tcp", "443"), Port("tcp", "81")}));
  ASSERT_EQ(added.outcome, controller::AddOutcome::Registered) << added.message;
  ASSERT_TRUE(RunFor(mgr, clock, 50ms));
  EXPECT_EQ(testlog::Count(mark, "App api is down: port monitor port:tcp:81: tcp port 81 is free"),
            1);
}

TEST(States, EachChangeIsLoggedOnceWithItsReasonAndPublished) {
  auto mark = testlog::Mark();
  FakeWorld w;
  w.ScriptPort("tcp:80", {true});  // up once, then failing
  auto config = TestConfig(5ms, 10s);
  config.Agent.MetricsDetail = true;  // check durations are kept only for the detail page
  MonitorMgr mgr(config, w.Deps());
  auto before = controller::WallClock::now();
  mgr.Add(MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}, {"tcp:80:8080"}));
  ASSERT_TRUE(WaitState(mgr, "web", AppState::CleanupPending));
  ASSERT_TRUE(w.WaitCount("port", 5));
  EXPECT_EQ(testlog::Count(mark, "App web is up: tcp port 80 is held"), 1);
  EXPECT_EQ(testlog::Count(mark,
                           "App web is cleanup pending: port monitor port:tcp:80: tcp port "
                           "80 is free (nothing listens)"),
            1);
  EXPECT_EQ(testlog::SeverityOf(mark, "App web is up"), 'I');

  auto st = mgr.Status()->App("web");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->vip(), "10.1.1.0/24");
  EXPECT_EQ(st->source(), "config");
  EXPECT_EQ(st->reason, "port monitor port:tcp:80: tcp port 80 is free (nothing listens)");
  EXPECT_GE(st->since, before);
  EXPECT_GE(st->consecutiveFailures, 3);
  EXPECT_EQ(st->consecutivePasses, 0);
  ASSERT_EQ(st->monitors.size(), 1u);
  EXPECT_EQ(st->app->Monitors[0]->String(), "port:tcp:80");
  EXPECT_FALSE(st->monitors[0].pass);
  EXPECT_EQ(st->monitors[0].reason, "tcp port 80 is free (nothing listens)");
  EXPECT_TRUE(st->announcedTo.empty());
  EXPECT_TRUE(st->loopbackHeld);  // withdrawn, but the host state stays
  EXPECT_EQ(st->natRules, (std::vector<std::string>{"tcp 80 -> 192.0.2.10:8080"}));
  const auto& port = st->counters.checksByKind.at("port");
  EXPECT_EQ(port.pass, 1u);
  EXPECT_GE(port.fail, 3u);
  ASSERT_TRUE(port.duration);
  EXPECT_EQ(port.duration->count, port.pass + port.fail);
  EXPECT_EQ(st->counters.announcements, 1u);
  EXPECT_EQ(st->counters.withdrawals, 1u);

  mgr.Remove("web");
  EXPECT_EQ(testlog::Count(mark, "App web is removed: unregistered"), 1);
  EXPECT_FALSE(mgr.Status()->App("web"));
  EXPECT_EQ(mgr.Status()->App("nope"), nullptr);
}

TEST(States, UpAppShowsItsPeerAndHostCommandFailuresAreCounted) {
  FakeWorld w;
  w.SetPort("tcp:80", true);
  w.SetFail("nat A", "iptables refused");
  MonitorMgr mgr(TestConfig(5ms, 10s), w.Deps());
  mgr.Add(MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}, {"tcp:80:8080"}));
  ASSERT_TRUE(w.WaitCount("nat A", 3));
  EXPECT_GE(mgr.Status()->App("web")->counters.hostCommandFailures, 2u);
  EXPECT_EQ(mgr.Status()->App("web")->state, AppState::Down);
  w.SetFail("nat A", std::nullopt);
  ASSERT_TRUE(WaitState(mgr, "web", AppState::Up));
  auto st = mgr.Status()->App("web");
  EXPECT_EQ(st->announcedTo, (std::vector<std::string>{testworld::kPeerIP}));
}

// Removal of an Up app with a drain period and a linger: GRACEFUL_SHUTDOWN first, the

// The run loop shares its record with the board until its next change: a record once
// published must never change under a reader, through state changes and checks alike.
TEST(States, APublishedRecordNeverChanges) {
  FakeWorld w;
  w.ScriptPort("tcp:80", {true, true, false});  // up, then failing for good
  MonitorMgr mgr(TestConfig(3ms, 10s), w.Deps());
  mgr.Add(MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}));
  ASSERT_TRUE(WaitState(mgr, "web", AppState::Up));
  auto held = mgr.Status()->App("web");
  const controller::AppStatus copy = *held;
  ASSERT_TRUE(WaitState(mgr, "web", AppState::CleanupPending));
  ASSERT_TRUE(w.WaitCount("port", 8));
  auto now = mgr.Status()->App("web");
  EXPECT_NE(now->consecutiveFailures, copy.consecutiveFailures);
  EXPECT_EQ(held->state, AppState::Up);
  EXPECT_EQ(held->reason, copy.reason);
  EXPECT_EQ(held->lastCheck, copy.lastCheck);
  EXPECT_EQ(held->consecutivePasses, copy.consecutivePasses);
  EXPECT_EQ(held->consecutiveFailures, copy.consecutiveFailures);
  EXPECT_EQ(held->announcedTo, copy.announcedTo);
  EXPECT_EQ(held->counters.withdrawals, copy.counters.withdrawals);
  EXPECT_EQ(held->counters.checksByKind.at("port").fail,
            copy.counters.checksByKind.at("port").fail);
  EXPECT_FALSE(held->counters.checksByKind.at("port").duration);  // no detail: no histogram
  ASSERT_EQ(held->monitors.size(), 1u);
  EXPECT_EQ(held->monitors[0].pass, copy.monitors[0].pass);
  EXPECT_EQ(held->monitors[0].lastCheck, copy.monitors[0].lastCheck);
}
// withdrawal one drain period later, the host state one linger after that.
TEST(States, CheckCountersByKindKeepTheKindsInOrder) {
  controller::ChecksByKind by;
  for (const char* kind : {"port", "exec", "port", "consul", "exec", "port"}) ++by[kind].pass;
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  for (const auto& [kind, c] : by) seen.emplace_back(kind, c.pass);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint64_t>>{
                      {"consul", 1}, {"exec", 2}, {"port", 3}}));
  EXPECT_EQ(by.at("exec").pass, 2u);
  EXPECT_THROW((void)by.at("unknown"), std::out_of_range);
}

// The published state of `name` (none: the app is not on the board).
std::optional<AppState> StateOf(MonitorMgr& mgr, const std::string& name) {
  auto a = mgr.Status()->App(name);
  if (!a) return std::nullopt;
  return a->state;
}

// Simulated time in the drain tests: the drain period and the linger are exact.
TEST(Drain, RemovalAnnouncesGracefulShutdownWithdrawsThenLingers) {
  auto mark = testlog::Mark();
  base::ManualClock clock;
  FakeWorld w;
  w.UseClock(&clock);
  w.SetPort("tcp:80", true);
  MonitorMgr mgr(DrainConfig(150ms, 100ms), w.Deps());
  mgr.Add(MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}, {"tcp:80:8080"}));
  ASSERT_TRUE(RunFor(mgr, clock, 10ms));
  ASSERT_EQ(w.Count("announce 10.1.1.0/24"), 1);
  mgr.Remove("web");  // returns at once; the drain runs on the timers
  // The VIP stays reserved while the app drains.
  EXPECT_EQ(mgr.Add(MakeApp("api", "10.1.1.9/24", {})).outcome, controller::AddOutcome::VipClash);
  ASSERT_TRUE(RunFor(mgr, clock, 300ms));
  EXPECT_EQ(Routing(w),
            (std::vector<std::string>{
                "lo+ web 10.1.1.0/24", "nat A 10.1.1.0 192.0.2.10 tcp 80 8080",
                "announce 10.1.1.0/24", "announce-gs 10.1.1.0/24", "withdraw 10.1.1.0/24",
                "lo- 10.1.1.0/24", "nat D 10.1.1.0 192.0.2.10 tcp 80 8080"}));
  auto gs = w.Times("announce-gs").at(0), wd = w.Times("withdraw").at(0), lo = w.Times("lo-").at(0);
  EXPECT_EQ(wd - gs, 150ms);
  EXPECT_EQ(lo - wd, 100ms);
  EXPECT_EQ(testlog::Count(mark, "App web is draining: unregistered"), 1);
  EXPECT_EQ(testlog::Count(mark, "App web is removed: unregistered"), 1);
  // The record goes (and the VIP is free again) with the host state.
  EXPECT_FALSE(mgr.Status()->App("web"));
  EXPECT_EQ(mgr.Add(MakeApp("api", "10.1.1.9/24", {})).outcome, controller::AddOutcome::Registered);
}

// Registered again while it drains after a removal: the new entry takes the route and the
// host state over; the old drain neither withdraws nor deletes anything.
TEST(Drain, ReRegistrationDuringTheDrainTakesOver) {
  base::ManualClock clock;
  FakeWorld w;
  w.UseClock(&clock);
  w.SetPort("tcp:80", true);
  MonitorMgr mgr(DrainConfig(300ms, 300ms), w.Deps());
  auto app = MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")});
  mgr.Add(app);
  ASSERT_TRUE(RunFor(mgr, clock, 10ms));
  ASSERT_EQ(StateOf(mgr, "web"), AppState::Up);
  mgr.Remove("web");
  ASSERT_TRUE(RunFor(mgr, clock, 10ms));
  ASSERT_EQ(w.Count("announce-gs"), 1);
  EXPECT_EQ(mgr.Add(app).outcome, controller::AddOutcome::Registered);
  ASSERT_TRUE(RunFor(mgr, clock, 1s));  // well past drain and linger
  EXPECT_EQ(w.Count("announce 10.1.1.0/24"), 2);
  EXPECT_EQ(w.Count("withdraw"), 0);
  EXPECT_EQ(w.Count("lo-"), 0);
  EXPECT_EQ(StateOf(mgr, "web"), AppState::Up);
}

TEST(Drain, FailingMonitorWithdrawsAtOnceWhileDraining) {
  auto mark = testlog::Mark();
  FakeWorld w;
  w.SetPort("tcp:80", true);
  MonitorMgr mgr(DrainConfig(5s, 0s), w.Deps());  // the drain period is never reached
  mgr.Add(MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}));
  ASSERT_TRUE(WaitState(mgr, "web", AppState::Up));
  ASSERT_TRUE(mgr.Drain("web"));
  ASSERT_TRUE(WaitState(mgr, "web", AppState::Draining));
  // The flag follows once the speaker has the route with GRACEFUL_SHUTDOWN.
  ASSERT_TRUE(mgr.WaitIdle());
  EXPECT_TRUE(mgr.Status()->App("web")->gracefulShutdown);
  w.SetPort("tcp:80", false);
  // Cleanup pending lasts one check (5 ms): the drain, still requested, then holds the app
  // Drained. The log has the change whenever the status is read.
  const std::string pending = "App web is cleanup pending: port monitor port:tcp:80";
  for (int i = 0; i < 1000 && testlog::Count(mark, pending) == 0; ++i)
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(testlog::Count(mark, pending), 1);
  ASSERT_TRUE(mgr.WaitIdle());
  EXPECT_EQ(w.Count("withdraw"), 1);
  EXPECT_FALSE(mgr.Status()->App("web")->gracefulShutdown);
}

// A drained app stays withdrawn with its host state and monitors until undrained, also across
// a new registration of the same name.
TEST(Drain, MaintenanceSurvivesReRegistrationUntilUndrained) {
  auto mark = testlog::Mark();
  FakeWorld w;
  w.SetPort("tcp:80", true);
  auto config = TestConfig(5ms, 50ms);  // a cleanup would come fast: it must not
  config.Agent.DrainPeriod = 60ms;
  MonitorMgr mgr(config, w.Deps());
  auto app = MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")});
  mgr.Add(app);
  ASSERT_TRUE(WaitState(mgr, "web", AppState::Up));
  EXPECT_FALSE(mgr.Drain("nope"));
  auto drainAsked = std::chrono::steady_clock::now();  // the drain period counts from here or later
  ASSERT_TRUE(mgr.Drain("web"));
  ASSERT_TRUE(WaitState(mgr, "web", AppState::Drained));
  EXPECT_EQ(Routing(w),
            (std::vector<std::string>{"lo+ web 10.1.1.0/24", "announce 10.1.1.0/24",
                                      "announce-gs 10.1.1.0/24", "withdraw 10.1.1.0/24"}));
  // From the request, not from the recorded announce-gs, which the host worker may record
  // some time after the drain period started.
  EXPECT_GE(w.Times("withdraw").at(0) - drainAsked, 60ms);
  EXPECT_EQ(testlog::Count(mark, "App web is draining: drain requested"), 1);
  int probes = w.Count("port");
  ASSERT_TRUE(w.WaitCount("port", probes + 20));  // monitors keep running, well past 50 ms
  auto st = mgr.Status()->App("web");
  EXPECT_TRUE(st->drainRequested);
  EXPECT_TRUE(st->loopbackHeld);
  EXPECT_EQ(w.Count("announce"), 2);

  mgr.Remove("web");  // drained: nothing to drain, host state goes at once
  mgr.Add(app);
  ASSERT_TRUE(WaitState(mgr, "web", AppState::Drained));
  ASSERT_TRUE(w.WaitCount("port", w.Count("port") + 5));
  EXPECT_EQ(w.Count("announce 10.1.1.0/24"), 1);
  ASSERT_TRUE(mgr.Undrain("web"));
  ASSERT_TRUE(WaitState(mgr, "web", AppState::Up));
  EXPECT_EQ(w.Count("announce 10.1.1.0/24"), 2);
}

TEST(Drain, DrainFileDrainsWhileItExists) {
  FakeWorld w;
  w.SetPort("tcp:80", true);
  MonitorMgr mgr(TestConfig(5ms, 10s), w.Deps());  // no drain period: withdrawn at once
  auto path = std::filesystem::temp_directory_path() / ("vap-drain-" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  auto app = std::make_shared<controller::App>(*MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}));
  app->DrainFile = path.string();
  mgr.Add(app);
  ASSERT_TRUE(WaitState(mgr, "web", AppState::Up));
  std::ofstream(path).put('x');
  ASSERT_TRUE(WaitState(mgr, "web", AppState::Drained));
  EXPECT_EQ(w.Count("announce-gs"), 0);  // no drain period, no GRACEFUL_SHUTDOWN
  EXPECT_TRUE(mgr.Status()->App("web")->drainFilePresent);
  EXPECT_EQ(mgr.Status()->App("web")->reason, "drain file " + path.string() + " exists");
  std::filesystem::remove(path);
  ASSERT_TRUE(WaitState(mgr, "web", AppState::Up));
  EXPECT_EQ(w.Count("announce 10.1.1.0/24"), 2);
  EXPECT_EQ(w.Count("lo-"), 0);
}

// Shutdown drains every Up app at once; a second signal skips the waits.
TEST(Drain, CloseAllDrainsEveryUpAppTogetherThenShutsTheSession) {
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skipped" : "waited");
    base::ManualClock clock;
    FakeWorld w;
    w.UseClock(&clock);
    w.SetPort("tcp:80", true);
    auto config = TestConfig(5ms, 10s);
    config.Agent.DrainPeriod = skip ? 1h : 150ms;
    config.Agent.Linger = skip ? 1h : 100ms;
    MonitorMgr mgr(config, w.Deps());
    mgr.Add(MakeApp("a", "10.1.1.5/24", {Port("tcp", "80")}));
    mgr.Add(MakeApp("b", "10.1.2.5/24", {Port("tcp", "80")}));
    mgr.Add(MakeApp("down", "10.1.3.5/24", {Port("tcp", "81")}));
    ASSERT_TRUE(RunFor(mgr, clock, 10ms));
    ASSERT_EQ(w.Count("announce"), 2);
    auto skipSignal = base::NewStopSignal();
    if (skip) skipSignal->Give();
    // CloseAll waits on the simulated clock: this thread moves it until CloseAll returns.
    std::atomic<bool> closed{false};
    std::atomic<bool> confirmed{false};
    std::thread closer([&] {
      confirmed = mgr.CloseAll(skipSignal);
      closed = true;
    });
    for (int i = 0; i < 2000 && !closed; ++i) {
      clock.Advance(1ms);
      mgr.WaitIdle();
    }
    closer.join();
    ASSERT_TRUE(closed);
    EXPECT_TRUE(confirmed);
    auto r = Routing(w);
    std::vector<std::string> tail(r.begin() + 4, r.end());
    ASSERT_EQ(tail.size(), 8u);
    // Both drained first, then both withdrawn, then the session, then the host state.
    EXPECT_TRUE(tail[0].starts_with("announce-gs") && tail[1].starts_with("announce-gs"));
    EXPECT_TRUE(tail[2].starts_with("withdraw") && tail[3].starts_with("withdraw"));
    EXPECT_EQ(tail[4], "shutdown");
    EXPECT_EQ(
        std::count_if(tail.begin() + 5, tail.end(), [](auto& t) { return t.starts_with("lo-"); }),
        3);
    auto gs = w.Times("announce-gs").at(1);
    if (!skip) {
      EXPECT_GE(w.Times("withdraw").at(0) - gs, 150ms);
      EXPECT_GE(w.Times("lo-").at(0) - w.Times("shutdown").at(0), 100ms);
    } else {
      EXPECT_LT(w.Times("lo-").at(0) - gs, 1s);  // not the hour: the waits were skipped
    }
  }
}

// A host change that hangs at shutdown: CloseAll gives up at agent.shutdown_timeout (on the
// manager's clock), names the step and the apps whose host state is not confirmed removed,
// and answers false. What it did confirm before stays done.
TEST(Shutdown, PastTheDeadlineCloseAllGivesUpNamingWhatIsNotConfirmed) {
  auto mark = testlog::Mark();
  base::ManualClock clock;
  FakeWorld w;
  w.UseClock(&clock);
  w.SetPort("tcp:80", true);
  auto deps = w.Deps();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hanging{false};
  auto batch = deps.deleteNatRules;
  deps.deleteNatRules = [&, batch](const std::vector<controller::NatRuleSpec>& rules) {
    hanging = true;
    released.wait_for(60s);  // an iptables that does not answer
    return batch(rules);
  };
  auto config = TestConfig(5ms, 10s);
  config.Agent.ShutdownTimeout = 20s;
  MonitorMgr mgr(config, deps);
  mgr.Add(MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}, {"tcp:80"}));
  mgr.Add(MakeApp("api", "10.1.2.5/24", {Port("tcp", "80")}, {"tcp:81"}));
  ASSERT_TRUE(RunFor(mgr, clock, 10ms));
  ASSERT_EQ(w.Count("announce"), 2);
  std::atomic<bool> closed{false}, confirmed{true};
  std::thread closer([&] {
    confirmed = mgr.CloseAll();
    closed = true;
  });
  for (int i = 0; i < 30000 && !hanging; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(hanging);
  clock.Advance(20s);
  closer.join();  // returns: the deadline has passed
  EXPECT_TRUE(closed);
  EXPECT_FALSE(confirmed);
  EXPECT_EQ(w.Count("shutdown"), 1);  // the steps before the hang were made
  EXPECT_EQ(w.Count("lo- "), 2);
  EXPECT_EQ(testlog::SeverityOf(mark, "Shutdown did not end within agent.shutdown_timeout (20s)"),
            'E');
  EXPECT_EQ(testlog::Count(mark,
                           "the removal of the host state not confirmed; host state of "
                           "api, web; the journal keeps"),
            1);
  release.set_value();
  ASSERT_TRUE(mgr.WaitIdle());
}

// A shutdown that comes while a reload waits for a host change: the shutdown starts at once
// (new apps are refused from then on), without waiting for the reload, and ends at its
// deadline on the manager's clock.
TEST(Shutdown, StartsWhileAReloadWaitsForAHostChange) {
  base::ManualClock clock;
  FakeWorld w;
  w.UseClock(&clock);
  auto deps = w.Deps();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hanging{false};
  auto single = deps.deleteLoopback;
  deps.deleteLoopback = [&, single](const base::IPPrefix& addr) {
    hanging = true;
    released.wait_for(60s);
    return single(addr);
  };
  auto config = TestConfig(5ms, 10s);
  config.Agent.ShutdownTimeout = 20s;
  MonitorMgr mgr(config, deps);
  mgr.Add(MakeApp("old", "10.1.1.5/24", {}));
  ASSERT_TRUE(RunFor(mgr, clock, 10ms));
  std::thread reload([&] { (void)mgr.ReloadConfiguredApps({}); });  // removes "old"
  for (int i = 0; i < 30000 && !hanging; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(hanging);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    mgr.CloseAll();
    closed = true;
  });
  controller::AddResult late;
  std::string name;
  for (int i = 0; i < 5000; ++i) {
    name = fmt::format("late{}", i);
    late = mgr.Add(MakeApp(name, fmt::format("10.2.{}.{}/32", i / 250, i % 250 + 1), {}));
    if (late.outcome == controller::AddOutcome::Refused) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(late.outcome, controller::AddOutcome::Refused) << late.message;
  EXPECT_EQ(late.message, fmt::format("Refusing app {}: the agent is shutting down", name));
  EXPECT_FALSE(closed);
  clock.Advance(20s);
  closer.join();
  release.set_value();
  reload.join();
}

// CloseAll stops a probe that would hang: the check ends at once, changes nothing, and the
// host state goes after it.
TEST(Shutdown, CloseAllStopsAHangingProbe) {
  FakeWorld w;
  w.SetPort("tcp:80", true);
  base::StopSignal stopped;
  std::atomic<int> calls{0};
  w.SetPortHook([&](int call) {
    calls = call;
    if (call >= 2) stopped.WaitFor(30s);  // hangs until the probes are stopped
  });
  auto deps = w.Deps();
  deps.cancelProbes = [&] { stopped.Give(); };
  MonitorMgr mgr(TestConfig(5ms, 10s), deps);
  mgr.Add(MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}));
  ASSERT_TRUE(w.WaitCount("announce", 1));
  for (int i = 0; i < 1000 && calls < 2; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(calls, 2);
  w.SetPort("tcp:80", false);  // the stopped probe answers "free": it must not withdraw
  auto start = testworld::Clock::now();
  mgr.CloseAll();
  EXPECT_LT(testworld::Clock::now() - start, 20s);  // not the probe's 30 s
  EXPECT_EQ(Routing(w), (std::vector<std::string>{"lo+ web 10.1.1.0/24", "announce 10.1.1.0/24",
                                                  "shutdown", "lo- 10.1.1.0/24"}));
  EXPECT_EQ(mgr.Status()->App("web")->state, AppState::Up);
}

}  // namespace
