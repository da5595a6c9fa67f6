// What Add lets in: the app limit, NAT entries of a family the host cannot serve, the host's
// networks read at each Add (not for an app held already), and re-registrations that change NAT
// entries or communities.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "controller/monitor/monitor_mgr.h"
#include "fake_world.h"
#include "log_capture.h"

namespace {

using namespace std::chrono_literals;
using controller::AddOutcome;
using controller::AddrFamily;
using controller::MonitorMgr;
using testworld::FakeWorld;
using testworld::MakeApp;
using testworld::TestConfig;
using Strings = std::vector<std::string>;

controller::AppPtr WithCommunities(controller::AppPtr app, std::vector<std::uint32_t> values) {
  auto copy = std::make_shared<controller::App>(*app);
  auto route = std::make_shared<controller::VipRoute>(*app->Vip);
  route->Communities = std::move(values);
  copy->Vip = route;
  return copy;
}

TEST(Admission, ReRegistrationThatChangesHostStateReplaces) {
  auto mark = testlog::Mark();
  FakeWorld w;
  MonitorMgr mgr(TestConfig(1h, 1h), w.Deps());
  ASSERT_EQ(mgr.Add(MakeApp("web", "10.1.1.0/24", {}, {"tcp:80:8080"})).outcome,
            AddOutcome::Registered);
  ASSERT_TRUE(w.WaitCount("announce", 1));
  EXPECT_EQ(mgr.Add(MakeApp("web", "10.1.1.0/24", {}, {"tcp:80:8080"})).outcome,
            AddOutcome::AlreadyExists);

  // Other NAT entries: the old rule goes, the new one comes.
  ASSERT_EQ(mgr.Add(MakeApp("web", "10.1.1.0/24", {}, {"tcp:80:8081"})).outcome,
            AddOutcome::Registered);
  ASSERT_TRUE(w.WaitCount("announce", 2));
  EXPECT_EQ(w.Texts("nat"), (Strings{"nat A 10.1.1.0 192.0.2.10 tcp 80 8080",
                                     "nat D 10.1.1.0 192.0.2.10 tcp 80 8080",
                                     "nat A 10.1.1.0 192.0.2.10 tcp 80 8081"}));

  // Other communities: withdrawn and announced again with them.
  auto withCommunities = WithCommunities(MakeApp("web", "10.1.1.0/24", {}, {"tcp:80:8081"}), {7});
  ASSERT_EQ(mgr.Add(withCommunities).outcome, AddOutcome::Registered);
  ASSERT_TRUE(w.WaitCount("announce", 3));
  EXPECT_EQ(w.Count("withdraw"), 2);
  EXPECT_EQ(
      mgr.Add(WithCommunities(MakeApp("web", "10.1.1.0/24", {}, {"tcp:80:8081"}), {7})).outcome,
      AddOutcome::AlreadyExists);
  EXPECT_EQ(testlog::Count(mark, "Replacing app web with its new definition"), 2);
  mgr.CloseAll();
}

TEST(Admission, AppLimit) {
  FakeWorld w;
  auto cfg = TestConfig(1h, 1h);
  cfg.Agent.MaxApps = 2;
  MonitorMgr mgr(cfg, w.Deps());
  EXPECT_EQ(mgr.Add(MakeApp("a", "10.1.0.0/24", {})).outcome, AddOutcome::Registered);
  EXPECT_EQ(mgr.Add(MakeApp("b", "10.2.0.0/24", {})).outcome, AddOutcome::Registered);
  auto r = mgr.Add(MakeApp("c", "10.3.0.0/24", {}));
  EXPECT_EQ(r.outcome, AddOutcome::Invalid);
  EXPECT_EQ(r.message, "Refusing app c: the agent holds agent.max_apps (2) apps");
  // A new definition of a name already held is no new app.
  EXPECT_EQ(mgr.Add(MakeApp("b", "10.4.0.0/24", {})).outcome, AddOutcome::Registered);
  mgr.Remove("a");
  EXPECT_EQ(mgr.Add(MakeApp("c", "10.3.0.0/24", {})).outcome, AddOutcome::Registered);
  mgr.CloseAll();
  EXPECT_EQ(config::defaultMaxApps, 100'000);
}

TEST(Admission, NatEntriesNeedTheirFamily) {
  FakeWorld w;
  MonitorMgr mgr(TestConfig(1h, 1h), w.Deps());
  ASSERT_EQ(mgr.Add(MakeApp("v6", "2001:db8:aa::/64", {}, {"tcp:80:8080"})).outcome,
            AddOutcome::Registered);
  ASSERT_TRUE(w.WaitCount("announce", 1));
  EXPECT_EQ(w.Texts("nat"), (Strings{"nat A 2001:db8:aa:: 2001:db8::10 tcp 80 8080"}));

  w.SetLocalFail(AddrFamily::IPv6, "no global IPv6 address on eth0, the interface towards x");
  auto r = mgr.Add(MakeApp("v6b", "2001:db8:bb::/64", {}, {"tcp:80"}));
  EXPECT_EQ(r.outcome, AddOutcome::Invalid);
  EXPECT_EQ(r.message,
            "NAT entries of IPv6 VIP 2001:db8:bb::/64 cannot be served: no global IPv6 address on "
            "eth0, the interface towards x");
  // Without NAT entries, or of the other family, nothing is missing.
  EXPECT_EQ(mgr.Add(MakeApp("v6c", "2001:db8:cc::/64", {})).outcome, AddOutcome::Registered);
  EXPECT_EQ(mgr.Add(MakeApp("v4", "10.1.0.0/24", {}, {"tcp:80"})).outcome, AddOutcome::Registered);

  // Removal of the first one deletes its rule as it was added, though the address is not
  // to be found any more (a lookup now would leave the rule behind).
  auto mark = testlog::Mark();
  mgr.Remove("v6");
  EXPECT_EQ(testlog::Count(mark, "Failed to remove app: v6"), 0);
  EXPECT_EQ(w.Count("nat D 2001:db8:aa:: 2001:db8::10 tcp 80 8080"), 1);
  w.SetLocalFail(AddrFamily::IPv6, std::nullopt);

  auto deps = w.Deps();
  deps.natTableReady = [](AddrFamily f) -> base::Result<void> {
    if (f == AddrFamily::IPv6) return base::Fail("ip6tables has no nat table (x)");
    return base::Ok();
  };
  MonitorMgr noTable(TestConfig(1h, 1h), deps);
  auto t = noTable.Add(MakeApp("v6", "2001:db8:aa::/64", {}, {"tcp:80"}));
  EXPECT_EQ(t.outcome, AddOutcome::Invalid);
  EXPECT_EQ(t.message,
            "NAT entries of IPv6 VIP 2001:db8:aa::/64 cannot be served: ip6tables has no nat "
            "table (x)");
  EXPECT_EQ(noTable.Add(MakeApp("v4", "10.1.0.0/24", {}, {"tcp:80"})).outcome,
            AddOutcome::Registered);
  mgr.CloseAll();
  noTable.CloseAll();
}

TEST(Admission, HostNetworksAreReadAtEachAdd) {
  FakeWorld w;
  MonitorMgr mgr(TestConfig(1h, 1h), w.Deps());
  EXPECT_EQ(mgr.Add(MakeApp("a", "10.1.0.0/24", {})).outcome, AddOutcome::Registered);
  w.SetHost({base::ParseIP("10.9.0.1")},
            testworld::Networks({"eth1 10.2.0.7/24"}, {"198.51.100.0/24 via 10.2.0.98"}));
  struct Case {
    const char* vip;
    const char* message;
  } cases[] = {
      {"10.9.0.0/24", "VIP 10.9.0.0/24 refused: it contains the BGP peer address 10.9.0.1"},
      {"10.2.0.0/16",
       "VIP 10.2.0.0/16 refused: it contains the address 10.2.0.7 of interface eth1"},
      {"10.2.0.128/25",
       "VIP 10.2.0.128/25 refused: it overlaps the connected network 10.2.0.0/24 of eth1"},
      {"10.2.0.255/32",
       "VIP 10.2.0.255/32 refused: it overlaps the connected network 10.2.0.0/24 of eth1"},
  };
  for (const auto& c : cases) {
    auto r = mgr.Add(MakeApp("b", c.vip, {}));
    EXPECT_EQ(r.outcome, AddOutcome::Invalid) << c.vip;
    EXPECT_EQ(r.message, c.message);
  }
  // Unreadable: refused rather than waved through.
  w.SetHost({}, nullptr);
  auto unknown = mgr.Add(MakeApp("d", "10.3.0.0/24", {}));
  EXPECT_EQ(unknown.outcome, AddOutcome::Invalid);
  EXPECT_EQ(unknown.message,
            "Unable to read the host's addresses: the host's networks are not known (see the log)");
  mgr.CloseAll();
}

// An app held already is answered before the admission checks: each Consul pass repeats every
// app, and none of them reads the host's networks again. A changed one is judged as new.
TEST(Admission, AlreadyExistsComesBeforeTheVipRules) {
  FakeWorld w;
  auto deps = w.Deps();
  // Admission reads on the caller's thread; the checks, which judge an announced VIP again,
  // read the snapshot on the loop and are not counted.
  std::atomic<int> reads = 0;
  const auto caller = std::this_thread::get_id();
  auto networks = testworld::Networks({"eth1 10.2.0.7/24"});
  std::mutex networksMu;
  deps.hostNetworks = [&] {
    if (std::this_thread::get_id() == caller) ++reads;
    std::lock_guard lock(networksMu);
    return networks;
  };
  MonitorMgr mgr(TestConfig(1h, 1h), deps);
  auto added = mgr.AddAll({MakeApp("a", "10.1.0.0/24", {}), MakeApp("c", "10.2.0.0/16", {})});
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].outcome, AddOutcome::Registered);
  EXPECT_EQ(added[1].message,
            "VIP 10.2.0.0/16 refused: it contains the address 10.2.0.7 of interface eth1");
  EXPECT_EQ(reads, 2);

  // The host's networks now collide with "a"; its Equal copy is still no new app.
  {
    std::lock_guard lock(networksMu);
    networks = testworld::Networks({"eth1 10.1.0.7/24"});
  }
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(mgr.Add(MakeApp("a", "10.1.0.0/24", {})).outcome, AddOutcome::AlreadyExists);
  EXPECT_EQ(reads, 2);
  auto changed = mgr.Add(MakeApp("a", "10.1.0.0/24", {}, {"tcp:80"}));
  EXPECT_EQ(changed.outcome, AddOutcome::Invalid);
  EXPECT_EQ(changed.message,
            "VIP 10.1.0.0/24 refused: it contains the address 10.1.0.7 of interface eth1");
  EXPECT_EQ(reads, 3);
  mgr.CloseAll();
}

}  // namespace
