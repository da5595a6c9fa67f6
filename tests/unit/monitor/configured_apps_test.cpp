// Registration of the apps listed in the configuration file.
#include <gtest/gtest.h>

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
  controller::AddConfiguredApps(mgr, cfg);
  ASSERT_TRUE(w.WaitCount("announce", 2));
  EXPECT_EQ(testlog::Count(
                mark, "] Failed to add configured app bad: Invalid VIP specified, need ip/mask"),
            1);
  EXPECT_EQ(testlog::SeverityOf(mark, "Failed to add configured app bad"), 'E');
  EXPECT_EQ(testlog::Count(mark, "] App web already exists"), 1);
  EXPECT_EQ(testlog::Count(mark, "Registered a new app: Name: web, Vip: 10.1.1.0/24"), 1);
  EXPECT_EQ(testlog::Count(mark, "Source: config"), 2);
  EXPECT_EQ(w.Texts("lo+"),
            (std::vector<std::string>{"lo+ web 10.1.1.0/24", "lo+ api 10.2.2.0/24"}));
}

}  // namespace
