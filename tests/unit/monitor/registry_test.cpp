// Add, Remove, CloseAll and the queries of the registry.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "controller/monitor/monitor_mgr.h"
#include "fake_world.h"
#include "log_capture.h"

namespace {

using namespace std::chrono_literals;
using controller::AddOutcome;
using controller::MonitorMgr;
using testworld::FakeWorld;
using testworld::MakeApp;
using testworld::Port;
using testworld::TestConfig;

TEST(Registry, EqualAppIsNotRegisteredAgainAndKeepsOneRunLoop) {
  auto mark = testlog::Mark();
  FakeWorld w;
  MonitorMgr mgr(TestConfig(10ms, 10s), w.Deps());
  auto first = MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")});
  EXPECT_EQ(mgr.Add(first).outcome, AddOutcome::Registered);
  for (int i = 0; i < 3; ++i) {
    // Equal: a fresh record with the same name, VIP and monitors.
    auto r = mgr.Add(MakeApp("web", "10.1.1.9/24", {Port("tcp", "80")}));
    EXPECT_EQ(r.outcome, AddOutcome::AlreadyExists);
    EXPECT_EQ(r.message, "App web already exists");
  }
  // Five probes at a 10 ms interval give a wrongly started second loop time to log its start
  // before the lines are counted.
  ASSERT_TRUE(w.WaitCount("port", 5));
  EXPECT_EQ(testlog::Count(mark, "Starting run-loop for app web"), 1);
  EXPECT_EQ(testlog::Count(mark, "] App web already exists"), 3);
  EXPECT_EQ(testlog::SeverityOf(mark, "App web already exists"), 'I');
  EXPECT_EQ(testlog::Count(mark, "Registered a new app: "), 1);
}

TEST(Registry, VipHeldByAnotherAppIsRefused) {
  auto mark = testlog::Mark();
  FakeWorld w;
  MonitorMgr mgr(TestConfig(1h, 10s), w.Deps());
  mgr.Add(MakeApp("web", "10.1.1.5/24", {}));
  auto r = mgr.Add(MakeApp("other", "10.1.1.9/24", {}));
  EXPECT_EQ(r.outcome, AddOutcome::VipClash);
  EXPECT_EQ(r.message, "Error: Vip 10.1.1.0/24 is already being announced by app: web");
  EXPECT_EQ(testlog::SeverityOf(mark, r.message), 'E');
  ASSERT_TRUE(w.WaitCount("announce", 1));
  // Something that must not happen cannot be waited for, so a wrongly started loop gets 50 ms to
  // show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(testlog::Count(mark, "Starting run-loop for app other"), 0);
  EXPECT_EQ(w.Texts("lo+"), (std::vector<std::string>{"lo+ web 10.1.1.0/24"}));
  // The VIP is free again once its holder is gone.
  mgr.Remove("web");
  EXPECT_EQ(mgr.Add(MakeApp("other", "10.1.1.9/24", {})).outcome, AddOutcome::Registered);
}

// Both definitions share the name but differ in VIP, monitor and NAT rule, so each step in the
// event list can be traced to one of them.
TEST(Registry, NewDefinitionOfANameTearsTheOldOneDownFirst) {
  auto mark = testlog::Mark();
  FakeWorld w;
  w.SetPort("tcp:80", true);
  w.SetPort("tcp:81", true);
  MonitorMgr mgr(TestConfig(10ms, 10s), w.Deps());
  mgr.Add(MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}, {"tcp:80:8080"}));
  ASSERT_TRUE(w.WaitCount("announce", 1));
  auto r = mgr.Add(MakeApp("web", "10.2.2.5/24", {Port("tcp", "81")}, {"tcp:81"}));
  EXPECT_EQ(r.outcome, AddOutcome::Registered);
  ASSERT_TRUE(w.WaitCount("announce", 2));
  ASSERT_TRUE(testlog::WaitCount(mark, "Exit run-loop for app: web", 1));
  ASSERT_TRUE(w.WaitCount("port tcp 81", 3));
  std::vector<std::string> acts;
  // Probes are dropped because their number and position depend on timing; the remaining events
  // have one fixed order.
  for (auto& t : w.Texts())
    if (!t.starts_with("port")) acts.push_back(t);
  // The old route, address and rule all go before the first command for the new definition. Within
  // the teardown the route is withdrawn first, so it is no longer announced when the address goes.
  // "tcp:80:8080" gives ports 80 and 8080, while "tcp:81" has no third part and gives 81 twice.
  EXPECT_EQ(acts, (std::vector<std::string>{
                      "lo+ web 10.1.1.0/24", "nat A 10.1.1.0 192.0.2.10 tcp 80 8080",
                      "announce 10.1.1.0/24", "withdraw 10.1.1.0/24", "lo- 10.1.1.0/24",
                      "nat D 10.1.1.0 192.0.2.10 tcp 80 8080", "lo+ web 10.2.2.0/24",
                      "nat A 10.2.2.0 192.0.2.10 tcp 81 81", "announce 10.2.2.0/24"}));
  // The old loop is gone: its probe is no longer asked.
  auto old = w.Count("port tcp 80");
  // Six check intervals: an old loop that was still alive would have probed port 80 again. The
  // count must be taken before api is added below, since api probes the same port.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(w.Count("port tcp 80"), old);
  EXPECT_EQ(testlog::Count(mark, "Starting run-loop for app web"), 2);
  EXPECT_EQ(testlog::Count(mark, "Exit run-loop for app: web"), 1);
  // The old VIP is free; Remove reaches the new entry.
  EXPECT_EQ(mgr.Add(MakeApp("api", "10.1.1.0/24", {Port("tcp", "80")})).outcome,
            AddOutcome::Registered);
  EXPECT_EQ(mgr.Add(MakeApp("other", "10.2.2.9/24", {})).outcome, AddOutcome::VipClash);
  mgr.Remove("web");
  EXPECT_EQ(w.Texts("withdraw").back(), "withdraw 10.2.2.0/24");
  EXPECT_EQ(mgr.Add(MakeApp("other", "10.2.2.9/24", {})).outcome, AddOutcome::Registered);
}

// No app is registered, so nothing else can cause an event or a log line, and both lists can be
// required to be empty.
TEST(Registry, RemoveOfAnUnknownNameDoesNothing) {
  auto mark = testlog::Mark();
  FakeWorld w;
  MonitorMgr mgr(TestConfig(1h, 10s), w.Deps());
  mgr.Remove("nobody");
  EXPECT_TRUE(w.Texts().empty());
  EXPECT_TRUE(testlog::LinesSince(mark).empty());
}

// Port tcp:80 is never set, so its probes fail and the app is never announced. Remove then has no
// route to withdraw but still deletes the address and the rules. The failing address deletion must
// not stop the rule deletions: one error is expected for the address and two for the rules.
TEST(Registry, RemoveOfANeverAnnouncedAppDeletesHostStateAndLogsEachFailure) {
  auto mark = testlog::Mark();
  FakeWorld w;
  w.SetFail("lo-", "Cannot find device");
  w.SetFail("nat D", "Bad rule");
  MonitorMgr mgr(TestConfig(10ms, 10s), w.Deps());
  mgr.Add(MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}, {"tcp:80", "x", "udp:53:5353"}));
  ASSERT_TRUE(w.WaitCount("port", 2));
  mgr.Remove("web");
  EXPECT_EQ(w.Count("withdraw"), 0);
  EXPECT_EQ(w.Texts("lo-"), (std::vector<std::string>{"lo- 10.1.1.0/24"}));
  // The entry "x" does not parse as a rule, so three texts lead to two deletions.
  EXPECT_EQ(w.Texts("nat D"), (std::vector<std::string>{"nat D 10.1.1.0 192.0.2.10 tcp 80 80",
                                                        "nat D 10.1.1.0 192.0.2.10 udp 53 5353"}));
  EXPECT_EQ(testlog::Count(mark, "] Failed to remove app: web: Cannot find device"), 1);
  EXPECT_EQ(testlog::Count(mark, "] Failed to remove app: web: Bad rule"), 2);
  EXPECT_EQ(testlog::SeverityOf(mark, "Failed to remove app: web"), 'E');
}

// The first probe passes and announces the app; the next finds the port free and withdraws it,
// which starts the 100 ms cleanup timer. Remove has to cancel that timer, or it would later fire
// on the new app that has taken over the name.
TEST(Registry, RemoveStopsThePendingCleanupOfItsName) {
  auto mark = testlog::Mark();
  FakeWorld w;
  w.ScriptPort("tcp:80", {true});  // up once, then down: a cleanup is pending
  const auto cleanup = 100ms;
  MonitorMgr mgr(TestConfig(10ms, cleanup), w.Deps());
  mgr.Add(MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}));
  ASSERT_TRUE(w.WaitCount("withdraw", 1));
  mgr.Remove("web");
  // A new app of that name that never passes must outlive the old timer.
  auto app = MakeApp("web", "10.3.3.5/24", {Port("tcp", "80")});
  mgr.Add(app);
  // Measured from the recorded time of the withdrawal, not from now, so the wait ends 300 ms after
  // the old timer started, well past its 100 ms.
  auto withdrawn = w.Times("withdraw").at(0);
  while (testworld::Clock::now() < withdrawn + 3 * cleanup) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(testlog::Count(mark, "Cleaning up app"), 0);
  // AlreadyExists proves that the new app is still registered; had the old timer removed it, this
  // Add would return Registered.
  EXPECT_EQ(mgr.Add(app).outcome, AddOutcome::AlreadyExists);
}

// Both the BGP shutdown and the address deletions are made to fail, which checks that CloseAll
// carries on past each error to the remaining steps.
TEST(Registry, CloseAllShutsBgpThenDeletesHostStateOnceAndRefusesNewApps) {
  auto mark = testlog::Mark();
  FakeWorld w;
  w.SetPort("tcp:80", true);
  w.SetFail("shutdown", "speaker gone");
  MonitorMgr mgr(TestConfig(10ms, 10s), w.Deps());
  mgr.Add(MakeApp("a", "10.1.1.0/24", {Port("tcp", "80")}, {"tcp:80"}));
  mgr.Add(MakeApp("b", "10.2.2.0/24", {Port("tcp", "80")}, {"tcp:443:8443"}));
  ASSERT_TRUE(w.WaitCount("announce", 2));
  std::atomic<bool> backgroundStopped = false;
  // The job returns only once its stop signal is raised, so the flag shows that CloseAll reached
  // it.
  mgr.StartBackground([&](const base::StopSignal& stop) {
    stop.Wait();
    backgroundStopped = true;
  });
  w.SetFail("lo-", "gone already");
  mgr.CloseAll();
  ASSERT_TRUE(testlog::WaitCount(mark, "Exit run-loop for app: a", 1));
  ASSERT_TRUE(testlog::WaitCount(mark, "Exit run-loop for app: b", 1));
  EXPECT_EQ(testlog::Count(mark, "] Shutting down all open bgp sessions"), 1);
  EXPECT_EQ(testlog::SeverityOf(mark, "Failed to shut-down BGP: speaker gone"), 'E');
  EXPECT_EQ(testlog::Count(mark, "] Failed to remove app: a: gone already"), 1);
  EXPECT_EQ(testlog::Count(mark, "] Failed to remove app: b: gone already"), 1);
  std::vector<std::string> after;
  bool seen = false;
  for (auto& t : w.Texts()) {
    // The flag is set on the shutdown event itself, so the collected list starts with it and
    // leaves out the setup before it. No withdraw is expected in the list: closing the sessions
    // takes the place of withdrawing each route.
    seen |= (t == "shutdown");
    if (seen && !t.starts_with("port")) after.push_back(t);
  }
  // One batch of addresses and one of rules, each failure still logged under its app.
  EXPECT_EQ(after,
            (std::vector<std::string>{
                "shutdown", "batch lo- 2", "lo- 10.1.1.0/24", "lo- 10.2.2.0/24", "batch nat D 2",
                "nat D 10.1.1.0 192.0.2.10 tcp 80 80", "nat D 10.2.2.0 192.0.2.10 tcp 443 8443"}));
  // Taken after both loops have logged their exit; the 60 ms that follow would fit about six more
  // checks of each app.
  auto probes = w.Count("port");
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(w.Count("port"), probes);  // no loop checks any more
  // The VIP is unused and the name is new, so the refusal can only come from the manager being
  // closed. No address may be added for c, since no later teardown would remove it.
  auto r = mgr.Add(MakeApp("c", "10.3.3.0/24", {}));
  EXPECT_EQ(r.outcome, AddOutcome::Refused);
  EXPECT_EQ(testlog::SeverityOf(mark, r.message), 'W');
  EXPECT_EQ(w.Count("lo+ c"), 0);
  EXPECT_TRUE(testlog::WaitCount(mark, "Refusing app c", 1));
  // Polls for up to about 5 s, so the test does not depend on the job having finished by the time
  // CloseAll returns.
  for (int i = 0; i < 1000 && !backgroundStopped; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(backgroundStopped);
}

// The hour-long interval keeps periodic checks out of the way; only the source and name of each
// app matter here.
TEST(Registry, QueriesForTheHttpApiAndTheConsulPoller) {
  FakeWorld w;
  auto cfg = TestConfig(1h, 10s);
  MonitorMgr mgr(cfg, w.Deps());
  mgr.Add(MakeApp("a", "10.1.0.0/24", {}, {}, "consul"));
  mgr.Add(MakeApp("b", "10.2.0.0/24", {}, {}, "consul"));
  mgr.Add(MakeApp("web", "10.3.0.0/24", {}, {}, "consul"));
  mgr.Add(MakeApp("c", "10.4.0.0/24", {}, {}, "config"));
  mgr.Add(MakeApp("d", "10.5.0.0/24", {}, {}, "http"));
  // Only apps from the source "consul" are considered, so c and d are left out although they are
  // not listed either. Names are compared with case: "Web" does not cover "web", which is
  // therefore reported along with a.
  EXPECT_EQ(mgr.ConsulAppsNotListed({"b", "Web"}), (std::vector<std::string>{"a", "web"}));
  auto info = mgr.GetInfo();
  // The fake's peerInfo always fails, and its error text must reach the caller unchanged.
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message(), "no speaker here");
}

// Exec monitors run shell commands as root: from the API and Consul only when allowed.
TEST(Registry, RemoteExecMonitorsNeedTheSetting) {
  FakeWorld w;
  controller::Monitor exec;
  exec.Type = controller::Monitor_EXEC;
  exec.Cmd = "true";
  // The app from the configuration file must register in both passes; the setting decides only for
  // http and consul.
  for (bool enabled : {false, true}) {
    auto cfg = TestConfig(1h, 10s);
    cfg.Agent.EnableRemoteExecMonitors = enabled;
    MonitorMgr mgr(cfg, w.Deps());
    EXPECT_EQ(mgr.Add(MakeApp("file", "10.1.0.0/24", {exec}, {}, "config")).outcome,
              AddOutcome::Registered);
    for (const char* source : {"http", "consul"}) {
      auto r =
          mgr.Add(MakeApp(source, std::string(source) == "http" ? "10.2.0.0/24" : "10.3.0.0/24",
                          {exec}, {}, source));
      if (enabled) {
        EXPECT_EQ(r.outcome, AddOutcome::Registered) << source;
      } else {
        EXPECT_EQ(r.outcome, AddOutcome::Invalid) << source;
        EXPECT_EQ(r.message, std::string("exec monitors are refused for apps from source ") +
                                 source +
                                 "; set agent.enable_remote_exec_monitors to true to allow them");
      }
    }
    // Closes this manager before the next pass builds another on the same world with the same
    // names and VIPs.
    mgr.CloseAll();
  }
}

// The watchdog's heartbeat comes from the check worker while the manager runs and stops when
// CloseAll begins.
TEST(Registry, HeartbeatUntilCloseAll) {
  FakeWorld w;
  // With no apps and an hour-long interval no check comes due, so the beats must come from the
  // heartbeat's own 5 ms period.
  MonitorMgr mgr(TestConfig(1h, 10s), w.Deps());
  std::atomic<int> beats{0};
  mgr.StartHeartbeat(std::chrono::milliseconds(5), [&] { ++beats; });
  for (int i = 0; i < 2000 && beats < 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(beats.load(), 3);
  mgr.CloseAll();
  // Read only after CloseAll has returned; the 50 ms pause below would fit about ten more beats if
  // the heartbeat were still running.
  int after = beats.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(beats.load(), after + 1);  // one already queued may still run
}

// Zero counts as unset and is filled in silently: 10 s for the interval and 900 s for the cleanup.
// A negative interval gets the same default but also a warning, and positive values are kept.
TEST(Registry, TimerDefaults) {
  struct Case {
    base::Duration interval, cleanup, wantInterval, wantCleanup;
    bool warns;
  } cases[] = {
      {0s, 0s, 10s, 900s, false},
      {-5s, 0s, 10s, 900s, true},
      {3s, 7s, 3s, 7s, false},
  };
  for (auto& c : cases) {
    auto mark = testlog::Mark();
    config::Config cfg;
    cfg.Agent.MonitorInterval = c.interval;
    cfg.Agent.CleanupTimer = c.cleanup;
    controller::FillDefaults(cfg);
    EXPECT_EQ(cfg.Agent.MonitorInterval, c.wantInterval);
    EXPECT_EQ(cfg.Agent.CleanupTimer, c.wantCleanup);
    // The searched text names -5s, so the rows that use other intervals must give a count of zero.
    EXPECT_EQ(testlog::Count(mark, "monitor_interval -5s is negative"), c.warns ? 1 : 0);
  }
}

// Zero rise and fall become 1 without a warning, while values outside 1 to 100000 are moved to the
// nearer limit with one: -2 becomes 1 and 200000 becomes 100000. A negative drain period becomes
// 0, which is also its default.
TEST(Registry, RiseFallAndDrainDefaults) {
  struct Case {
    std::int64_t rise, fall, wantRise, wantFall;
    base::Duration drain, wantDrain;
    const char* warning;  // empty: none
  } cases[] = {
      {0, 0, 1, 1, 0s, 0s, ""},
      {3, 2, 3, 2, 30s, 30s, ""},
      {-2, 1, 1, 1, 0s, 0s, "agent.rise -2 is below 1, using 1"},
      {1, 200000, 1, 100000, 0s, 0s, "agent.fall 200000 is above 100000"},
      {1, 1, 1, 1, -3s, 0s, "agent.drain_period -3s is negative, using 0"},
  };
  for (auto& c : cases) {
    // A fresh mark for each row keeps warnings from earlier rows out of this row's count.
    auto mark = testlog::Mark();
    config::Config cfg;
    cfg.Agent.Rise = c.rise;
    cfg.Agent.Fall = c.fall;
    cfg.Agent.DrainPeriod = c.drain;
    controller::FillDefaults(cfg);
    EXPECT_EQ(cfg.Agent.Rise, c.wantRise);
    EXPECT_EQ(cfg.Agent.Fall, c.wantFall);
    EXPECT_EQ(cfg.Agent.DrainPeriod, c.wantDrain);
    if (*c.warning) {
      EXPECT_EQ(testlog::Count(mark, c.warning), 1) << c.warning;
    } else {
      // Rows without a warning must log nothing at all, so an unexpected message about any other
      // setting fails the test too.
      EXPECT_TRUE(testlog::LinesSince(mark).empty());
    }
  }
}

}  // namespace
