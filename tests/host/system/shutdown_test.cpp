// Shutdown against the real ip and iptables in a private network namespace: an iptables that
// hangs at shutdown holds the agent no longer than agent.shutdown_timeout, the journal keeps
// every rule it did not remove, and the next start, with a working iptables, removes them all.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "controller/app/app.h"
#include "controller/host/host_state.h"
#include "controller/monitor/monitor_mgr.h"

namespace controller {
namespace {

using namespace std::chrono_literals;

std::string Sh(const std::string& cmd) {
  auto out = base::RunCommand({"bash", {"-c", cmd}, true, std::chrono::milliseconds(10000)});
  EXPECT_TRUE(out) << cmd << ": " << (out ? "" : out.error().message());
  return out ? *out : "";
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The manager over the journalled host layer; the speaker side always agrees.
MonitorDeps HostDeps(const std::shared_ptr<HostState>& host) {
  MonitorDeps d;
  d.portMonitor = [](const std::string&, const std::string&) { return CheckResult::Pass("held"); };
  d.addLoopback = [host](const std::string& name, const base::IPPrefix& addr) {
    return host->AddLoopback(name, addr);
  };
  d.deleteLoopback = [host](const base::IPPrefix& addr) { return host->DeleteLoopback(addr); };
  d.natRule = [host](NatOp op, const NatRuleSpec& rule) { return host->NatRule(op, rule); };
  d.addLoopbacks = [host](const auto& items) { return host->AddLoopbacks(items); };
  d.addNatRules = [host](const auto& rules) { return host->AddNatRules(rules); };
  d.deleteLoopbacks = [host](const auto& addrs) { return host->DeleteLoopbacks(addrs); };
  d.deleteNatRules = [host](const auto& rules) { return host->DeleteNatRules(rules); };
  d.deleteHostState = [host](const auto& addrs, const auto& rules) {
    return host->DeleteLoopbacksAndNatRules(addrs, rules);
  };
  auto ok = [](const VipRoute&) -> base::Result<void> { return base::Ok(); };
  auto okIn = [](const VipRoute&, RouteState) -> base::Result<void> { return base::Ok(); };
  d.announce = okIn;
  d.announceDraining = okIn;
  d.withdraw = ok;
  d.shutdown = []() -> base::Result<void> { return base::Ok(); };
  d.localIP = [](AddrFamily) -> base::Result<base::IPAddr> { return base::ParseIP("127.0.0.1"); };
  return d;
}

TEST(Shutdown, AHangingIptablesEndsAtTheDeadlineAndTheNextStartRemovesEveryRule) {
  // Only ever touch a namespace of our own.
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET) needs root";
  Sh("ip link set lo up");
  const auto tag = std::to_string(::getpid());
  auto dir = std::filesystem::temp_directory_path() / ("vap-shutdown-" + tag);
  auto tools = std::filesystem::temp_directory_path() / ("vap-hang-tools-" + tag);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(tools);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";

  constexpr int kApps = 6;
  {
    auto host = HostState::Open(dir.string(), RealHostOps()).value();
    config::Config config;
    config.Agent.MonitorInterval = 1h;  // one check each, at registration
    config.Agent.ShutdownTimeout = 2s;
    FillDefaults(config);
    MonitorMgr mgr(config, HostDeps(host));
    for (int i = 0; i < kApps; ++i) {
      auto app = NewApp(fmt::format("app{}", i), fmt::format("10.7.{}.1/32", i), {},
                        {"port:tcp:80"}, {"tcp:80:8080"}, "config");
      ASSERT_TRUE(app) << app.error().message();
      ASSERT_EQ(mgr.Add(*app).outcome, AddOutcome::Registered);
    }
    ASSERT_TRUE(mgr.WaitIdle(30s));
    ASSERT_EQ(Count(Sh("iptables -t nat -S PREROUTING"), "-j DNAT"), kApps);

    // From now on iptables and iptables-restore do not answer until `release` exists (and
    // then fail as a tool in trouble does), or until the host command limit kills them.
    auto release = tools / "release";
    for (const char* tool : {"iptables", "iptables-restore"}) {
      auto file = tools / tool;
      std::ofstream(file) << "#!/bin/bash\nfor i in $(seq 3000); do [ -e " << release.string()
                          << " ] && exit 4; sleep 0.1; done\nexit 4\n";
      std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }
    ::setenv("PATH", (tools.string() + ":" + oldPath).c_str(), 1);
    EXPECT_FALSE(mgr.CloseAll());  // returns at the deadline while iptables hangs
    // The agent now exits with status 1, without the orderly end that could remove the
    // journal (it would wait for the host layer, which the hanging tool holds).
    ASSERT_FALSE(host->JournalPath().empty());
    EXPECT_TRUE(std::filesystem::exists(host->JournalPath())) << "the journal was removed";
    // The agent would exit here. The test lets the tools fail now, so the host worker's
    // remaining attempts end and the manager can go.
    std::ofstream(release).put('x');
  }
  ::setenv("PATH", oldPath.c_str(), 1);
  std::filesystem::remove_all(tools);
  EXPECT_EQ(Count(Sh("iptables -t nat -S PREROUTING"), "-j DNAT"), kApps) << "rules left";
  ASSERT_TRUE(std::filesystem::exists(dir)) << "the journal's directory went";

  // The next start, with the real iptables, removes every rule and address of the earlier run.
  auto next = HostState::Open(dir.string(), RealHostOps()).value();
  EXPECT_TRUE(next->Held().empty());
  EXPECT_EQ(Count(Sh("iptables -t nat -S PREROUTING"), "-j DNAT"), 0);
  EXPECT_EQ(Count(Sh("ip -o addr show dev lo"), "10.7."), 0);
  next->Finish();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace controller
