// Registration of the apps listed in the configuration file.
#include <gtest/gtest.h>

#include <algorithm>

#include "controller/monitor/monitor_mgr.h"
#include "fake_world.h"
#include "log_capture.h"

namespace {

using namespace std::chrono_literals;

config::AppConfig AppCfg(std::string name, std::string vip, std::vector<std::string> monitors,
                         std::vector<std::string> nats = {}) {
  config::AppConfig a;
  a.Name = std::move(name);
  a.Vip = std::move(vip);
  a.Monitors = std::move(monitors);
  a.Nats = std::move(nats);
  return a;
}

TEST(ConfiguredApps, InvalidOnesAreLoggedDuplicatesRegisterOnceTheRestRegister) {
  auto mark = testlog::Mark();
  testworld::FakeWorld w;
  w.SetPort("tcp:80", true);
  auto cfg = testworld::TestConfig(1h, 10s);
  cfg.Apps = {AppCfg("web", "10.1.1.5/24", {"port:tcp:80"}, {"tcp:80:8080"}),
              AppCfg("bad", "10.0.0.1", {"port:tcp:80"}),
              AppCfg("web", "10.1.1.5/24", {"port:tcp:80"}, {"tcp:80:8080"}),
              AppCfg("api", "10.2.2.0/24", {})};
  controller::MonitorMgr mgr(cfg, w.Deps());
  // The registry holds the apps; the manager's settings keep no list, nor its storage.
  EXPECT_EQ(mgr.Config().Apps.capacity(), 0u);
  // As the agent registers them: the file's entries are consumed.
  controller::AddConfiguredApps(mgr, std::move(cfg.Apps));
  EXPECT_EQ(cfg.Apps.capacity(), 0u);
  ASSERT_TRUE(w.WaitCount("announce", 2));
  EXPECT_EQ(testlog::Count(
                mark, "] Failed to add configured app bad: Invalid VIP specified, need ip/mask"),
            1);
  EXPECT_EQ(testlog::SeverityOf(mark, "Failed to add configured app bad"), 'E');
  EXPECT_EQ(testlog::Count(mark, "] App web already exists"), 1);
  EXPECT_EQ(testlog::Count(mark, "Registered a new app: Name: web, Vip: 10.1.1.0/24"), 1);
  EXPECT_EQ(testlog::Count(mark, "Source: config"), 2);
  // Checks of different apps run concurrently: the order between apps is not kept.
  auto added = w.Texts("lo+");
  std::ranges::sort(added);
  EXPECT_EQ(added, (std::vector<std::string>{"lo+ api 10.2.2.0/24", "lo+ web 10.1.1.0/24"}));
}

TEST(ConfiguredApps, PolicyKeysReachTheAppAndOutOfRangeOnesFallBack) {
  auto mark = testlog::Mark();
  auto app = testworld::MakeApp("web", "10.1.1.5/24", {});
  auto a = AppCfg("web", "10.1.1.5/24", {});
  a.Rise = 4;
  a.Fall = -2;
  a.DrainFile = "/run/web.drain";
  auto out = controller::WithPolicy(app, a);
  EXPECT_EQ(out->Rise, 4);
  EXPECT_EQ(out->Fall, 0);  // the agent's
  EXPECT_EQ(out->DrainFile, "/run/web.drain");
  EXPECT_EQ(testlog::Count(mark, "apps web: fall -2 is out of range, using the agent's"), 1);
  EXPECT_EQ(controller::WithPolicy(app, AppCfg("web", "10.1.1.5/24", {})), app);  // unchanged
}

// A reload: gone apps are removed, new ones added, changed ones replaced, unchanged ones and
// apps of other sources left alone; a file with an app that cannot be built changes nothing.
TEST(ConfiguredApps, ReloadAppliesTheFilesApps) {
  auto mark = testlog::Mark();
  testworld::FakeWorld w;
  auto cfg = testworld::TestConfig(1h, 10s);
  cfg.Apps = {AppCfg("keep", "10.1.1.0/24", {}), AppCfg("gone", "10.1.2.0/24", {}),
              AppCfg("change", "10.1.3.0/24", {})};
  controller::MonitorMgr mgr(cfg, w.Deps());
  controller::AddConfiguredApps(mgr, cfg);
  mgr.Add(testworld::MakeApp("api", "10.1.9.0/24", {}, {}, "http"));
  ASSERT_TRUE(w.WaitCount("announce", 4));

  auto refused =
      mgr.ReloadConfiguredApps({AppCfg("keep", "10.1.1.0/24", {}), AppCfg("bad", "10.0.0.1", {}),
                                AppCfg("worse", "10.1.5.0/24", {"port:tcp"})});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "refused apps:\n  app bad: Invalid VIP specified, need ip/mask\n  app worse: Invalid "
            "port monitor, must specify proto:port");
  EXPECT_EQ(w.Count("withdraw"), 0);  // nothing changed
  // Every app goes through the rules a start applies: a VIP the rules refuse refuses the
  // reload, logged at ERROR, and nothing else of it is applied.
  auto whole =
      mgr.ReloadConfiguredApps({AppCfg("keep", "10.1.1.0/24", {}), AppCfg("all", "0.0.0.0/0", {}),
                                AppCfg("new", "10.1.6.0/24", {})});
  ASSERT_FALSE(whole);
  EXPECT_NE(whole.error().message().find("app all: "), std::string::npos)
      << whole.error().message();
  EXPECT_EQ(testlog::SeverityOf(mark, "Reload: app all refused: "), 'E');
  EXPECT_EQ(testlog::Count(mark, "Reload: app bad refused: Invalid VIP specified"), 1);
  ASSERT_TRUE(mgr.WaitIdle());
  EXPECT_EQ(w.Count("withdraw"), 0);
  EXPECT_FALSE(mgr.Status()->App("new"));
  EXPECT_TRUE(mgr.Status()->App("gone"));

  auto changed = AppCfg("change", "10.1.3.0/24", {});
  changed.Rise = 3;  // a new policy counts as a change
  ASSERT_TRUE(mgr.ReloadConfiguredApps({AppCfg("keep", "10.1.1.0/24", {}), changed,
                                        AppCfg("new", "10.1.4.0/24", {}),
                                        AppCfg("api", "10.1.8.0/24", {})}));
  ASSERT_TRUE(w.WaitCount("announce 10.1.4.0/24", 1));
  EXPECT_EQ(testlog::Count(mark,
                           "Reloaded the configured apps: 1 added, 1 removed, 1 replaced, 1 "
                           "unchanged"),
            1);
  EXPECT_EQ(testlog::Count(mark, "Reload: app api from http keeps its definition"), 1);
  EXPECT_EQ(testlog::Count(mark, "App gone is removed: removed from the configuration file"), 1);
  EXPECT_EQ(w.Count("withdraw 10.1.2.0/24"), 1);
  EXPECT_EQ(w.Count("withdraw 10.1.3.0/24"), 1);  // replaced: the old one torn down
  EXPECT_EQ(w.Count("withdraw 10.1.1.0/24"), 0);
  EXPECT_EQ(w.Count("withdraw 10.1.9.0/24"), 0);
  auto st = mgr.Status();
  EXPECT_EQ(st->App("change")->rise, 3);
  EXPECT_EQ(st->App("api")->vip(), "10.1.9.0/24");
  EXPECT_FALSE(st->App("gone"));
}

}  // namespace
