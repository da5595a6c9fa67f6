// The reconciliation loop against the fake Consul agent and a registry of the test's own.
#include "controller/consul/consul_poller.h"

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_consul.h"
#include "test_support.h"

namespace {

using controller::AddOutcome;
using controller::AddResult;
using controller::AppPtr;
using fakeconsul::FakeConsul;
using fakeconsul::Service;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives single reconciliation passes, and the loop that repeats them, from a fake Consul catalog
// into an in-memory registry. A test sets the catalog answer, runs consulPass, then checks two
// things: the ordered list of calls the registry received and the apps it ends up holding. A
// normal pass adds what is listed, asks the registry which Consul apps were not listed, and
// removes those. Passes share the fixture's registry, so a later pass in a test starts from what
// the earlier one left.
const std::string kCatalog = "/v1/catalog/node/host1";

// Keeps apps by name and records every call, in order. Add replaces an unequal app of the
// same name and refuses remote exec monitors, as the monitor manager does.
class FakeRegistry : public controller::AppRegistry {
 public:
  // The call is recorded before any check, so a refused or unchanged app still shows up as an
  // "add" in the call list.
  AddResult Add(AppPtr app) override {
    std::lock_guard lock(mu_);
    calls_.push_back("add " + app->Name);
    // A refusal returns before the map is touched, so an older app of the same name stays
    // registered until the poller removes it.
    if (auto ok = controller::CheckExecMonitorAllowed(*app, false); !ok)
      return {AddOutcome::Invalid, ok.error().message()};
    auto it = apps_.find(app->Name);
    // An equal app keeps the stored object. An unequal one falls through and is overwritten in
    // place, with no "remove" recorded.
    if (it != apps_.end() && it->second->Equal(*app)) return {AddOutcome::AlreadyExists, ""};
    apps_[app->Name] = std::move(app);
    return {AddOutcome::Registered, ""};
  }
  void Remove(const std::string& name) override {
    std::lock_guard lock(mu_);
    calls_.push_back("remove " + name);
    apps_.erase(name);
  }
  base::Result<std::vector<std::optional<speaker::PeerRecord>>> GetPeers() override {
    return std::vector<std::optional<speaker::PeerRecord>>{};
  }
  base::Result<std::optional<speaker::PeerRecord>> GetInfo() override {
    return std::optional<speaker::PeerRecord>{};
  }
  // Only reports names and erases nothing; the removals come back as separate Remove calls. Apps
  // whose source is "config" or "http" are never reported, which is what keeps them alive when the
  // catalog is empty. The recorded "walk" lets tests check that this happens after the adds.
  std::vector<std::string> ConsulAppsNotListed(const std::vector<std::string>& listed) override {
    std::lock_guard lock(mu_);
    calls_.push_back("walk");
    std::vector<std::string> out;
    for (const auto& [name, app] : apps_)
      if (app->Source == "consul" && std::find(listed.begin(), listed.end(), name) == listed.end())
        out.push_back(name);
    return out;
  }

  // Seeds an app without going through Add, so nothing is recorded and a test's call list starts
  // empty. The VIP must be one that NewApp accepts, since the result is dereferenced directly.
  void put(const std::string& name, const std::string& vip, const std::string& source) {
    auto app = controller::NewApp(name, vip, {}, {}, {}, source);
    std::lock_guard lock(mu_);
    apps_[name] = *app;
  }
  // name -> "vip source"
  std::map<std::string, std::string> snapshot() const {
    std::lock_guard lock(mu_);
    std::map<std::string, std::string> out;
    for (const auto& [name, app] : apps_) out[name] = app->VipText() + " " + app->Source;
    return out;
  }
  // Hands over the recorded calls and leaves the list empty, so the next check sees only the calls
  // made since.
  std::vector<std::string> takeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  // The loop tests run the poller on another thread, so both containers are touched only under
  // this lock. It is mutable because snapshot is const.
  mutable std::mutex mu_;
  std::map<std::string, AppPtr> apps_;
  std::vector<std::string> calls_;
};

// Builds the smallest service that yields an app: the enabling tag plus a VIP. For "web" the id is
// "web-1", so a test that sees "web" knows the name was used and not the id.
Service svc(const std::string& name, const std::string& vip) {
  return {name + "-1", name, {"enable_beacon", "beacon_vip=" + vip}};
}

class ConsulPoller : public ::testing::Test {
 protected:
  void list(const std::vector<Service>& services) {
    fake.set(kCatalog, {200, fakeconsul::catalogJson("host1", services)});
  }
  FakeConsul fake;
  // Members are built in order, so the fake must stand above the link that takes its address.
  // Destruction runs in reverse, so the link goes before its server.
  controller::ConsulMon link{fake.addr(), "host1",
                             controller::NewHttpClient(std::chrono::seconds(5))};
  FakeRegistry reg;
  base::StopSignal stop;
};

TEST_F(ConsulPoller, ServicesAppearChangeAndVanish) {
  reg.put("cfg", "10.9.0.0/16", "config");
  reg.put("api", "10.8.0.0/16", "http");
  consultest::LogCapture logs;

  list({svc("web", "10.1.0.0/16"), svc("db", "10.2.0.0/16")});
  controller::consulPass(link, reg, stop);
  auto calls = reg.takeCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls.back(), "walk");
  // The order of the adds is left open, but each must come exactly once and all before the walk.
  EXPECT_EQ((std::multiset<std::string>(calls.begin(), calls.end() - 1)),
            (std::multiset<std::string>{"add web", "add db"}));
  EXPECT_EQ(reg.snapshot(), (std::map<std::string, std::string>{{"api", "10.8.0.0/16 http"},
                                                                {"cfg", "10.9.0.0/16 config"},
                                                                {"db", "10.2.0.0/16 consul"},
                                                                {"web", "10.1.0.0/16 consul"}}));

  // web moves to another VIP, db vanishes, and a service named like the config app appears.
  list({svc("web", "10.3.0.0/16"), svc("Cfg", "10.4.0.0/16")});
  // web changes its VIP through Add alone, with no removal between. "Cfg" and "cfg" differ in
  // case, so they are two apps and the config one keeps its VIP.
  controller::consulPass(link, reg, stop);
  calls = reg.takeCalls();
  EXPECT_EQ(calls.back(), "remove db");
  EXPECT_EQ(reg.snapshot(), (std::map<std::string, std::string>{{"Cfg", "10.4.0.0/16 consul"},
                                                                {"api", "10.8.0.0/16 http"},
                                                                {"cfg", "10.9.0.0/16 config"},
                                                                {"web", "10.3.0.0/16 consul"}}));
  EXPECT_EQ(logs.count("Removing app: db as it was not found in consul"), 1);

  // Nothing listed any more: every Consul app goes, the others stay.
  fake.set(kCatalog, {200, "null"});
  // A "null" body is a valid, empty catalog and not a failure, so this pass goes on to remove.
  // Compare FailedQueryRemovesNothing.
  controller::consulPass(link, reg, stop);
  calls = reg.takeCalls();
  EXPECT_EQ(std::set<std::string>(calls.begin() + 1, calls.end()),
            (std::set<std::string>{"remove Cfg", "remove web"}));
  EXPECT_EQ(calls.front(), "walk");
  EXPECT_EQ(reg.snapshot(), (std::map<std::string, std::string>{{"api", "10.8.0.0/16 http"},
                                                                {"cfg", "10.9.0.0/16 config"}}));
  // One line for db from the second pass, plus one each for Cfg and web from this one.
  EXPECT_EQ(logs.count("as it was not found in consul"), 3);
}

// Tags are written by whoever can register a service in Consul: an app the registry refuses
// (an exec monitor) is logged, and an earlier entry of its name goes as if it were not listed.
TEST_F(ConsulPoller, RefusedAppCountsAsNotListed) {
  list({svc("shell", "10.1.0.0/16"), svc("plain", "10.2.0.0/16")});
  controller::consulPass(link, reg, stop);
  // The app must be registered first, or its absence after the second pass would prove nothing.
  ASSERT_EQ(reg.snapshot().count("shell"), 1u);

  consultest::LogCapture logs;
  list({{"s1",
         "shell",
         {"enable_beacon", "beacon_vip=10.1.0.0/16", "beacon_monitor=exec:/bin/true"}},
        svc("plain", "10.2.0.0/16")});
  controller::consulPass(link, reg, stop);
  EXPECT_EQ(reg.snapshot(), (std::map<std::string, std::string>{{"plain", "10.2.0.0/16 consul"}}));
  EXPECT_THAT(logs.text(), HasSubstr("Unable to add consul app: exec monitors are refused"));
  EXPECT_THAT(logs.text(), HasSubstr("enable_remote_exec_monitors"));
}

TEST_F(ConsulPoller, NamesCompareExactly) {
  reg.put("web", "10.1.0.0/16", "consul");
  list({svc("Web", "10.1.0.0/16")});
  controller::consulPass(link, reg, stop);
  // The new name is added before the old one is removed, so the VIP they share stays held by one
  // app throughout.
  EXPECT_THAT(reg.takeCalls(), ElementsAre("add Web", "walk", "remove web"));
  EXPECT_EQ(reg.snapshot(), (std::map<std::string, std::string>{{"Web", "10.1.0.0/16 consul"}}));
}

TEST_F(ConsulPoller, FailedQueryRemovesNothing) {
  reg.put("web", "10.1.0.0/16", "consul");
  consultest::LogCapture logs;
  fake.set(kCatalog, {500, "No cluster leader"});
  // The plain-text body does not decode, and the pass ends before the walk. Were the failure taken
  // for an empty list, web would be removed. Each of the two passes logs its own line.
  controller::consulPass(link, reg, stop);
  controller::consulPass(link, reg, stop);
  EXPECT_TRUE(reg.takeCalls().empty());
  EXPECT_EQ(logs.count("Failed to query consul: Unable to decode consul data: "), 2);
  EXPECT_EQ(reg.snapshot().size(), 1u);
}

TEST_F(ConsulPoller, ServiceLosingItsVipIsRemoved) {
  list({svc("web", "10.1.0.0/16")});
  controller::consulPass(link, reg, stop);
  reg.takeCalls();
  consultest::LogCapture logs;
  list({{"web-1", "web", {"enable_beacon"}}});
  controller::consulPass(link, reg, stop);
  // Without a VIP tag the service yields no app, so there is no add and the walk finds web
  // unlisted.
  EXPECT_THAT(reg.takeCalls(), ElementsAre("walk", "remove web"));
  EXPECT_TRUE(logs.contains("No vip Tag found in matched service :web"));
}

// Runs the loop on a thread of its own and waits, bounded, for `n` catalog requests.
bool waitForQueries(FakeConsul& fake, std::size_t n) {
  // 500 tries of 10 ms bound the wait at about 5 seconds.
  for (int i = 0; i < 500; ++i) {
    if (fake.targets().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(ConsulPoller, LoopRunsAtOnceAndStopsOnTheSignal) {
  list({svc("web", "10.1.0.0/16")});
  auto done = std::async(std::launch::async, [&] {
    // With an hour between passes, a second request during the test could only mean the interval
    // was ignored, and finishing within 10 seconds means the signal cuts the wait short.
    controller::consulMon(
        link, reg, [] { return std::chrono::hours(1); }, stop);
  });
  ASSERT_TRUE(waitForQueries(fake, 1)) << "the first pass runs before any wait";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fake.targets().size(), 1u);
  stop.Give();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reg.snapshot().count("web"), 1u);
}

TEST_F(ConsulPoller, ZeroOrNegativeIntervalPollsBackToBack) {
  for (auto interval : {base::Duration::zero(), base::Duration(-5'000'000'000)}) {
    fake.clearTargets();
    // Each round needs its own signal, as the one from the round before has already been given.
    base::StopSignal s;
    auto done = std::async(std::launch::async, [&] {
      controller::consulMon(
          link, reg, [interval] { return interval; }, s);
    });
    EXPECT_TRUE(waitForQueries(fake, 5));
    s.Give();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
}

TEST_F(ConsulPoller, StoppedPassAddsNothing) {
  list({svc("web", "10.1.0.0/16")});
  // The signal is given before the pass starts. Not even a walk may follow, since a list cut short
  // would make live apps look unlisted.
  stop.Give();
  controller::consulPass(link, reg, stop);
  EXPECT_TRUE(reg.takeCalls().empty());
}

}  // namespace
