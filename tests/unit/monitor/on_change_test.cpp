// The on_change hook: every state change of an app reaches it once, in order, with the app,
// its VIP, both states, the reason and the command that applies (the app's own, else the
// agent's; "" switches the agent's off).
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "controller/monitor/monitor_mgr.h"
#include "fake_world.h"

namespace {

using namespace std::chrono_literals;
using controller::AppState;
using controller::MonitorMgr;
using controller::StateChangeEvent;
using testworld::FakeWorld;
using testworld::MakeApp;
using testworld::Port;
using testworld::TestConfig;

// Collects the events a manager reports, under a lock because the manager may call from another
// thread while the test reads. The callback holds a pointer to this object, so it must outlive the
// manager: each test declares it first, and it is destroyed after.
class Hooked {
 public:
  // Call before the manager is built from `d`.
  void Into(controller::MonitorDeps& d) {
    d.onChange = [this](StateChangeEvent ev) {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(ev));
    };
  }
  // Returns a copy, so the caller can index it without the lock while further events arrive.
  std::vector<StateChangeEvent> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<StateChangeEvent> got_;
};

// Works on a copy and leaves the given app as it was. nullopt and "" stay distinct: the first
// falls back to the agent's command, the second runs none.
controller::AppPtr WithOnChange(controller::AppPtr app, std::optional<std::string> cmd) {
  auto out = std::make_shared<controller::App>(*app);
  out->OnChange = std::move(cmd);
  return out;
}

// Polls 5000 times, 2 ms apart, so it gives up after roughly 10 s. An app not listed yet counts as
// not there, and a state shorter than one pause can be missed.
bool WaitState(MonitorMgr& mgr, const std::string& name, AppState s) {
  for (int i = 0; i < 5000; ++i) {
    if (auto a = mgr.Status()->App(name); a && a->state == s) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

TEST(OnChange, EveryChangeInOrderWithItsValues) {
  FakeWorld w;
  w.ScriptPort("tcp:80", {true});  // up once, then failing
  // The 10 s cleanup period keeps the app in CleanupPending until Remove, so the last event
  // carries "unregistered".
  auto config = TestConfig(5ms, 10s);
  config.Agent.OnChange = "/agent/default";
  config.Agent.OnChangeTimeout = 7s;
  auto deps = w.Deps();
  Hooked hook;
  hook.Into(deps);
  MonitorMgr mgr(config, deps);
  mgr.Add(WithOnChange(MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}), "/srv/web-changed"));
  ASSERT_TRUE(WaitState(mgr, "web", AppState::CleanupPending));
  mgr.Remove("web");
  auto got = hook.Got();
  ASSERT_EQ(got.size(), 3u);
  const char* order[][2] = {
      {"down", "up"}, {"up", "cleanup pending"}, {"cleanup pending", "removed"}};
  const char* reasons[] = {
      "tcp port 80 is held",
      "port monitor port:tcp:80: tcp port 80 is free (nothing listens)",
      "unregistered",
  };
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].app, "web");
    EXPECT_EQ(got[i].vip, "10.1.1.0/24");
    EXPECT_EQ(got[i].previous, order[i][0]);
    EXPECT_EQ(got[i].state, order[i][1]);
    EXPECT_EQ(got[i].reason, reasons[i]);
    EXPECT_EQ(got[i].cmd, "/srv/web-changed");
    EXPECT_EQ(got[i].limit, 7s);
  }
}

TEST(OnChange, TheAppsOwnCommandElseTheAgents) {
  struct Case {
    const char* name;
    std::string agent;
    std::optional<std::string> app;
    std::optional<std::string> runs;  // nullopt: the hook is not called
  } cases[] = {
      {"neither", "", std::nullopt, std::nullopt},
      {"the agent's default", "/a", std::nullopt, "/a"},
      {"the app's own wins", "/a", "/b", "/b"},
      {"the app's own without a default", "", "/b", "/b"},
      {"an empty one switches the default off", "/a", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    // The port stays held, so down to up is the only change and one event is the most a case can
    // see.
    w.SetPort("tcp:80", true);
    auto config = TestConfig(5ms, 10s);
    config.Agent.OnChange = c.agent;
    auto deps = w.Deps();
    Hooked hook;
    hook.Into(deps);
    MonitorMgr mgr(config, deps);
    mgr.Add(WithOnChange(MakeApp("web", "10.1.1.5/24", {Port("tcp", "80")}), c.app));
    ASSERT_TRUE(WaitState(mgr, "web", AppState::Up));
    auto got = hook.Got();
    if (!c.runs) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cmd, *c.runs);
    EXPECT_EQ(got[0].limit, 5ms);  // no on_change_timeout: the monitor interval
  }
}

}  // namespace
