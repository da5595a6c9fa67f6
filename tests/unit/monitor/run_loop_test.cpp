// The run loop and its announce/withdraw state machine, against a scripted world.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "controller/monitor/monitor_mgr.h"
#include "fake_world.h"
#include "log_capture.h"

namespace {

using namespace std::chrono_literals;
using controller::MonitorMgr;
using testworld::Exec;
using testworld::FakeWorld;
using testworld::MakeApp;
using testworld::Port;
using testworld::RunFor;
using testworld::TestConfig;

// Host and BGP actions only, without the probes.
std::vector<std::string> Actions(FakeWorld& w) {
  std::vector<std::string> out;
  for (auto& t : w.Texts())
    if (!t.starts_with("port") && !t.starts_with("exec") && !t.starts_with("health"))
      out.push_back(t);
  return out;
}

bool Registered(MonitorMgr& mgr, const controller::AppPtr& app) {
  return mgr.Add(app).outcome == controller::AddOutcome::AlreadyExists;
}

const std::vector<std::string> kNats = {"tcp:80:8080", "bogus", "udp:53"};
const std::vector<std::string> kUp = {
    "lo+ web 10.1.1.0/24", "nat A 10.1.1.0 192.0.2.10 tcp 80 8080",
    "nat A 10.1.1.0 192.0.2.10 udp 53 53", "announce 10.1.1.0/24"};

TEST(RunLoop, DownToUpAppliesLoopbackNatThenAnnouncesOnce) {
  auto mark = testlog::Mark();
  FakeWorld w;
  w.SetPort("tcp:80", true);
  MonitorMgr mgr(TestConfig(20ms, 10s), w.Deps());
  auto app = MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}, kNats);
  EXPECT_EQ(mgr.Add(app).outcome, controller::AddOutcome::Registered);
  ASSERT_TRUE(w.WaitCount("announce", 1));
  ASSERT_TRUE(w.WaitCount("port", 5));  // Up + passing checks: nothing more is done
  EXPECT_EQ(Actions(w), kUp);
  EXPECT_TRUE(testlog::WaitCount(mark, "Starting run-loop for app web", 1));
  EXPECT_GE(testlog::Count(mark, "All Monitors for app: web succeeded"), 4);
  EXPECT_EQ(testlog::Count(mark, "Registered a new app: "), 1);
}

// Down and a passing check, with one step failing: nothing after it happens, its error is
// logged alone, and every later passing check repeats the steps from the loopback on.
TEST(RunLoop, FailedStepStaysDownAndIsRetriedOnEveryPassingCheck) {
  struct Case {
    std::string step, error, logged;
    std::vector<std::string> perCheck;
  } cases[] = {
      {"lo+", "lo refused", "lo refused", {"lo+ web 10.1.1.0/24"}},
      {"nat A",
       "nat refused",
       "nat refused",
       {"lo+ web 10.1.1.0/24", "nat A 10.1.1.0 192.0.2.10 tcp 80 8080"}},
      {"announce", "peer down", "Failed to announce route: peer down", kUp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    auto mark = testlog::Mark();
    FakeWorld w;
    w.SetPort("tcp:80", true);
    w.SetFail(c.step, c.error);
    MonitorMgr mgr(TestConfig(20ms, 10s), w.Deps());
    mgr.Add(MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}, kNats));
    ASSERT_TRUE(w.WaitCount("port", 3));
    ASSERT_TRUE(testlog::WaitCount(mark, c.logged, 3));
    mgr.Remove("web");  // stops the loop, so the record below is final
    auto acts = Actions(w);
    // What was applied before the removal is a whole number of repeated attempts.
    ASSERT_GE(acts.size(), 3u);
    std::vector<std::string> removal(acts.end() - 3, acts.end());
    EXPECT_EQ(removal,
              (std::vector<std::string>{"lo- 10.1.1.0/24", "nat D 10.1.1.0 192.0.2.10 tcp 80 8080",
                                        "nat D 10.1.1.0 192.0.2.10 udp 53 53"}));
    std::vector<std::string> attempts(acts.begin(), acts.end() - 3);
    ASSERT_EQ(attempts.size() % c.perCheck.size(), 0u);
    ASSERT_GE(attempts.size() / c.perCheck.size(), 3u);
    for (size_t i = 0; i < attempts.size(); ++i)
      EXPECT_EQ(attempts[i], c.perCheck[i % c.perCheck.size()]);
    EXPECT_EQ(w.Count("withdraw"), 0);  // never announced
    // The error is the whole message, at ERROR.
    EXPECT_EQ(testlog::SeverityOf(mark, c.logged), 'E');
    bool alone = false;
    for (auto& m : testlog::MessagesSince(mark)) alone |= (m == c.logged);
    EXPECT_TRUE(alone);
  }
}

TEST(RunLoop, NeverPassingAppStaysRegisteredAndIsNeverWithdrawn) {
  auto mark = testlog::Mark();
  FakeWorld w;  // nothing holds the port
  MonitorMgr mgr(TestConfig(10ms, 50ms), w.Deps());
  auto app = MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}, kNats);
  mgr.Add(app);
  ASSERT_TRUE(w.WaitCount("port", 15));  // well past one cleanup period
  EXPECT_TRUE(Actions(w).empty());
  EXPECT_EQ(testlog::Count(mark, "Cleaning up app"), 0);
  EXPECT_TRUE(testlog::WaitCount(mark, "port Monitor for app: web Failed", 15));
  EXPECT_TRUE(Registered(mgr, app));
}

TEST(RunLoop, PersistentFailureWithdrawsOnceAndRemovesOneCleanupPeriodLater) {
  auto mark = testlog::Mark();
  FakeWorld w;
  w.ScriptPort("tcp:80", {true});  // passes once, then fails for good
  const auto cleanup = 200ms;
  MonitorMgr mgr(TestConfig(10ms, cleanup), w.Deps());
  auto app = MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}, kNats);
  mgr.Add(app);
  ASSERT_TRUE(testlog::WaitCount(mark, "Cleaning up app web", 1));
  ASSERT_TRUE(testlog::WaitCount(mark, "Exit run-loop for app: web", 1));
  ASSERT_TRUE(w.WaitCount("nat D", 2));
  auto expected = kUp;
  expected.insert(expected.end(),
                  {"withdraw 10.1.1.0/24", "lo- 10.1.1.0/24",
                   "nat D 10.1.1.0 192.0.2.10 tcp 80 8080", "nat D 10.1.1.0 192.0.2.10 udp 53 53"});
  EXPECT_EQ(Actions(w), expected);
  // Failing checks went on meanwhile without restarting the timer, which counts from the
  // withdrawal.
  auto withdrawn = w.Times("withdraw").at(0);
  auto removed = w.Times("lo-").at(0);
  EXPECT_GE(removed - withdrawn, cleanup);
  int checksWhileWithdrawn = 0;
  for (auto t : w.Times("port")) checksWhileWithdrawn += (t > withdrawn && t < removed);
  EXPECT_GE(checksWhileWithdrawn, 3);
  EXPECT_EQ(mgr.Add(app).outcome, controller::AddOutcome::Registered);  // it was forgotten
}

TEST(RunLoop, RecoveryBeforeCleanupAnnouncesAgainAndStopsTheTimer) {
  auto mark = testlog::Mark();
  FakeWorld w;
  w.SetPort("tcp:80", true);
  w.ScriptPort("tcp:80", {true, false});  // up, one failure, then up for good
  const auto cleanup = 150ms;
  MonitorMgr mgr(TestConfig(10ms, cleanup), w.Deps());
  auto app = MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}, kNats);
  mgr.Add(app);
  ASSERT_TRUE(w.WaitCount("announce", 2));
  auto again = w.Times("announce").at(1);
  // Wait until well past the cleanup period of the withdrawal.
  while (testworld::Clock::now() < again + 2 * cleanup) std::this_thread::sleep_for(10ms);
  auto expected = kUp;
  expected.push_back("withdraw 10.1.1.0/24");
  expected.insert(expected.end(), kUp.begin(), kUp.end());  // each NAT rule asked for twice
  EXPECT_EQ(Actions(w), expected);
  EXPECT_EQ(testlog::Count(mark, "Cleaning up app"), 0);
  EXPECT_TRUE(Registered(mgr, app));
}

TEST(RunLoop, FailedWithdrawalStaysUpRetriesAndStartsNoTimer) {
  auto mark = testlog::Mark();
  FakeWorld w;
  w.ScriptPort("tcp:80", {true});
  w.SetFail("withdraw", "no session");
  const auto cleanup = 60ms;
  MonitorMgr mgr(TestConfig(10ms, cleanup), w.Deps());
  auto app = MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}, kNats);
  mgr.Add(app);
  ASSERT_TRUE(testlog::WaitCount(mark, "Failed to withdraw route: no session", 10));
  EXPECT_EQ(testlog::SeverityOf(mark, "Failed to withdraw route: no session"), 'E');
  EXPECT_GE(w.Count("withdraw"), 10);                     // every failing check tried again
  EXPECT_EQ(testlog::Count(mark, "Cleaning up app"), 0);  // 10 checks > one cleanup period
  EXPECT_TRUE(Registered(mgr, app));
  // Once the withdrawal succeeds the timer starts and the app goes.
  w.SetFail("withdraw", std::nullopt);
  ASSERT_TRUE(testlog::WaitCount(mark, "Cleaning up app web", 1));
}

TEST(RunLoop, AppWithoutMonitorsIsAnnouncedByTheFirstCheck) {
  FakeWorld w;
  MonitorMgr mgr(TestConfig(std::chrono::hours(1), 10s), w.Deps());  // no tick in this test
  mgr.Add(MakeApp("web", "10.1.1.5/24", {}));
  ASSERT_TRUE(w.WaitCount("announce", 1));
  EXPECT_EQ(Actions(w), (std::vector<std::string>{"lo+ web 10.1.1.0/24", "announce 10.1.1.0/24"}));
}

// Simulated time from here on: the schedule is exact.
TEST(RunLoop, FirstCheckAtRegistrationNextOneFullIntervalAfterItEnded) {
  base::ManualClock clock;
  FakeWorld w;
  w.UseClock(&clock);
  const auto interval = 150ms;
  w.SetPortHook([&](int call) {
    if (call == 1) clock.Advance(50ms);  // a slow first check
  });
  MonitorMgr mgr(TestConfig(interval, 10s), w.Deps());
  auto added = clock.Now();
  mgr.Add(MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}));
  ASSERT_TRUE(RunFor(mgr, clock, 2 * interval + 60ms));
  auto starts = w.Times("port");  // recorded as each probe answers
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0] - added, 50ms);  // not waiting for a tick: the probe's own time
  EXPECT_EQ(starts[1] - starts[0], interval);
  EXPECT_EQ(starts[2] - starts[1], interval);  // on the grid
}

TEST(RunLoop, OverrunRunsTheNextCheckAtOnceDropsExtraTicksAndKeepsTheGrid) {
  base::ManualClock clock;
  FakeWorld w;
  w.UseClock(&clock);
  const auto interval = 300ms;
  std::vector<std::pair<testworld::Clock::time_point, testworld::Clock::time_point>> spans;
  std::mutex mu;
  w.SetPortHook([&](int call) {
    auto begin = clock.Now();
    if (call == 2) clock.Advance(700ms);  // runs past two ticks
    std::lock_guard lock(mu);
    spans.emplace_back(begin, clock.Now());
  });
  MonitorMgr mgr(TestConfig(interval, 10s), w.Deps());
  mgr.Add(MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}));
  ASSERT_TRUE(RunFor(mgr, clock, 550ms));  // and the overrun's 700: to O+1250
  mgr.Remove("web");
  std::lock_guard lock(mu);
  ASSERT_EQ(spans.size(), 4u);
  // Grid: origin O = end of check 1; ticks at O+300 (check 2, runs to O+1000), O+600 waits,
  // O+900 is dropped, check 3 follows check 2 at once, check 4 comes at the O+1200 tick.
  auto origin = spans[0].second;
  EXPECT_EQ(spans[1].first, origin + interval);
  EXPECT_EQ(spans[2].first, spans[1].second);        // at once after the overrun
  EXPECT_EQ(spans[3].first, origin + 4 * interval);  // the grid did not shift
}

TEST(RunLoop, MonitorsRunInOrderAndStopAtTheFirstFailure) {
  auto mark = testlog::Mark();
  FakeWorld w;
  MonitorMgr mgr(TestConfig(20ms, 10s), w.Deps());
  mgr.Add(MakeApp("web", "10.1.1.5/24", {Port("tcp", "80"), Exec("false")}));
  ASSERT_TRUE(w.WaitCount("port", 3));
  EXPECT_EQ(w.Count("exec"), 0);
  EXPECT_TRUE(testlog::WaitCount(mark, "port Monitor for app: web Failed", 3));
  EXPECT_EQ(testlog::Count(mark, "exec Monitor"), 0);
}

TEST(RunLoop, ExecProbeIsLimitedToTheMonitorInterval) {
  auto mark = testlog::Mark();
  FakeWorld w;
  w.SetPort("tcp:80", true);
  w.SetExec(false);
  MonitorMgr mgr(TestConfig(40ms, 10s), w.Deps());
  mgr.Add(MakeApp("web", "10.1.1.5/24", {Port("tcp", "80"), Exec("test -e /x")}));
  ASSERT_TRUE(w.WaitCount("exec", 2));
  EXPECT_EQ(w.Texts("exec").at(0), "exec test -e /x 40ms");
  EXPECT_TRUE(testlog::WaitCount(mark, "exec Monitor for app: web Failed", 1));
  EXPECT_EQ(w.Count("announce"), 0);
}

TEST(RunLoop, ConsulAndUnknownMonitors) {
  struct Case {
    const char* name;
    std::optional<base::Result<bool>> health;  // nullopt: no Consul link
    controller::Monitor monitor;
    bool announced;
    std::string logged;
  } cases[] = {
      {"no link", std::nullopt, testworld::Consul(), false, "consul Monitor for app: web Failed"},
      {"link error", base::Result<bool>(base::Fail("connection refused")), testworld::Consul(),
       false, "Failed to perform consul healthcheck for web: connection refused"},
      {"critical", base::Result<bool>(false), testworld::Consul(), false,
       "consul Monitor for app: web Failed"},
      {"passing", base::Result<bool>(true), testworld::Consul(), true,
       "All Monitors for app: web succeeded"},
      {"kind 0", std::nullopt, controller::Monitor{}, false, "unknown Monitor for app: web Failed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mark = testlog::Mark();
    FakeWorld w;
    w.SetHealth(c.health);
    MonitorMgr mgr(TestConfig(10ms, 10s), w.Deps());
    mgr.Add(MakeApp("web", "10.1.1.5/24", {c.monitor}));
    ASSERT_TRUE(testlog::WaitCount(mark, c.logged, 3));
    mgr.Remove("web");
    EXPECT_EQ(w.Count("announce") > 0, c.announced);
    if (c.health) {
      EXPECT_GE(w.Count("health web"), 3);
    } else {
      EXPECT_EQ(w.Count("health"), 0);  // no request without a link
    }
  }
}

// A removal does not wait for a probe in progress; the check it belongs to acts on nothing
// when its probe ends, so nothing is added back after the teardown.
TEST(RunLoop, StopDuringAProbeEndsTheLoopAndTheCheckActsOnNothing) {
  auto mark = testlog::Mark();
  FakeWorld w;
  w.SetPort("tcp:80", true);
  std::promise<void> entered, release;
  auto releaseF = release.get_future().share();
  w.SetPortHook([&](int call) {
    if (call == 2) {
      entered.set_value();
      releaseF.wait();
    }
  });
  MonitorMgr mgr(TestConfig(20ms, 10s), w.Deps());
  mgr.Add(MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}, kNats));
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  // The probe is still held while Remove runs and returns.
  auto removal = std::async(std::launch::async, [&] { mgr.Remove("web"); });
  ASSERT_EQ(removal.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(testlog::Count(mark, "Exit run-loop for app: web"), 0);  // the check still runs
  w.SetPort("tcp:80", false);  // a check acting now would withdraw a second time
  release.set_value();
  ASSERT_TRUE(testlog::WaitCount(mark, "Exit run-loop for app: web", 1));
  int probes = w.Count("port");
  EXPECT_EQ(probes, 2);  // the check in progress finished; none followed
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(w.Count("port"), probes);
  auto expected = kUp;
  expected.insert(expected.end(),
                  {"withdraw 10.1.1.0/24", "lo- 10.1.1.0/24",
                   "nat D 10.1.1.0 192.0.2.10 tcp 80 8080", "nat D 10.1.1.0 192.0.2.10 udp 53 53"});
  EXPECT_EQ(Actions(w), expected);
}

}  // namespace

namespace {

// The longest durations the configuration can hold mean "not while the agent runs": no tick
// and no cleanup falls due at once because a deadline wrapped past the clock's end.
TEST(RunLoop, LongestIntervalAndCleanupNeverFallDue) {
  auto mark = testlog::Mark();
  FakeWorld w;
  w.ScriptPort("tcp:80", {true});  // passes once: announced, then withdrawn at the next check
  auto config = TestConfig(10ms, 10s);
  config.Agent.CleanupTimer = base::Duration::max();
  {
    MonitorMgr mgr(config, w.Deps());
    mgr.Add(MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}));
    ASSERT_TRUE(w.WaitCount("withdraw", 1));
    ASSERT_TRUE(w.WaitCount("port", 6));
    EXPECT_EQ(testlog::Count(mark, "Cleaning up app"), 0);
    EXPECT_EQ(w.Count("lo-"), 0);
  }
  FakeWorld w2;
  config.Agent.MonitorInterval = base::Duration::max();
  MonitorMgr mgr(config, w2.Deps());
  mgr.Add(MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}));
  ASSERT_TRUE(w2.WaitCount("port", 1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(w2.Count("port"), 1);  // the first check only
}

}  // namespace
