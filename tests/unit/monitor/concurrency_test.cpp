// Checks of different apps run side by side: a probe that hangs holds its own app only, an
// app's own checks never overlap, and shutdown still leaves nothing behind.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "controller/monitor/monitor_mgr.h"
#include "fake_world.h"
#include "log_capture.h"

namespace {

using namespace std::chrono_literals;
using controller::MonitorMgr;
using testworld::FakeWorld;
using testworld::MakeApp;
using testworld::Port;
using testworld::TestConfig;

// Holds every probe of one key until released (bounded, so a broken test cannot hang).
struct Gate {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  void Hold() {
    if (first.exchange(false)) entered.set_value();
    released.wait_for(10s);
  }
};

// The most probes seen in flight at once, each lasting `d`.
struct MostInFlight {
  std::atomic<int> inFlight{0}, most{0};
  void Run(std::chrono::milliseconds d) {
    int now = ++inFlight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(d);
    --inFlight;
  }
};

// Both ports held; every probe of tcp:81 waits at the gate.
struct GatedWorld {
  FakeWorld w;
  Gate gate;
  GatedWorld() {
    w.SetPort("tcp:80", true);
    w.SetPort("tcp:81", true);
    w.SetPortKeyHook([this](const std::string& key) {
      if (key == "tcp:81") gate.Hold();
    });
  }
};

TEST(Concurrency, AHangingProbeDelaysNoOtherAppsCheck) {
  GatedWorld g;
  auto& w = g.w;
  auto& gate = g.gate;
  MonitorMgr mgr(TestConfig(20ms, 10s), w.Deps());
  mgr.Add(MakeApp("slow", "10.9.9.0/24", {Port("tcp", "81")}));
  ASSERT_EQ(gate.entered.get_future().wait_for(10s), std::future_status::ready);
  mgr.Add(MakeApp("fast", "10.1.1.0/24", {Port("tcp", "80")}));
  // The other app registers, announces and keeps its schedule while the probe hangs.
  EXPECT_TRUE(w.WaitCount("announce 10.1.1.0/24", 1, 5s));
  EXPECT_TRUE(w.WaitCount("port tcp 80", 10, 5s));
  EXPECT_EQ(w.Count("port tcp 81"), 0);
  EXPECT_EQ(w.Count("announce 10.9.9.0/24"), 0);
  gate.release.set_value();
  EXPECT_TRUE(w.WaitCount("announce 10.9.9.0/24", 1, 5s));
}

TEST(Concurrency, AnAppsOwnChecksNeverOverlap) {
  FakeWorld w;
  w.SetPort("tcp:80", true);
  w.SetPort("tcp:81", true);
  MostInFlight overlap;
  std::atomic<int> others{0};
  w.SetPortKeyHook([&](const std::string& key) {
    if (key != "tcp:80") {
      ++others;
      return;
    }
    overlap.Run(15ms);  // longer than the interval: ticks come while it runs
  });
  MonitorMgr mgr(TestConfig(5ms, 10s), w.Deps());
  mgr.Add(MakeApp("web", "10.1.1.0/24", {Port("tcp", "80")}));
  for (int i = 0; i < 8; ++i)  // other apps keep the rest of the workers free to take a check
    mgr.Add(MakeApp(fmt::format("o{}", i), fmt::format("10.2.{}.0/24", i), {Port("tcp", "81")}));
  // Drain requests run checks out of schedule, on top of the ticks.
  for (int i = 0; i < 20; ++i) {
    mgr.Drain("web");
    mgr.Undrain("web");
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(w.WaitCount("port tcp 80", 10, 5s));
  EXPECT_GT(others.load(), 0);
  EXPECT_EQ(overlap.most.load(), 1);
}

// A port probe binds its port: two at once on one port would take each other for a listener.
TEST(Concurrency, ProbesOfOnePortNeverOverlapAcrossApps) {
  FakeWorld w;
  w.SetPort("tcp:80", true);
  MostInFlight overlap;
  w.SetPortKeyHook([&](const std::string&) { overlap.Run(3ms); });
  MonitorMgr mgr(TestConfig(5ms, 10s), w.Deps());
  for (int i = 0; i < 8; ++i)
    mgr.Add(MakeApp(fmt::format("a{}", i), fmt::format("10.2.{}.0/24", i), {Port("tcp", "80")}));
  ASSERT_TRUE(w.WaitCount("port tcp 80", 40, 5s));
  EXPECT_EQ(overlap.most.load(), 1);
}

TEST(Concurrency, CloseAllDuringAHangingProbeRemovesEverythingAndNothingComesBack) {
  auto mark = testlog::Mark();
  GatedWorld g;
  auto& w = g.w;
  auto& gate = g.gate;
  MonitorMgr mgr(TestConfig(20ms, 10s), w.Deps());
  const std::vector<std::string> nats = {"tcp:80:8080"};
  for (int i = 0; i < 5; ++i)
    mgr.Add(
        MakeApp(fmt::format("up{}", i), fmt::format("10.1.{}.0/24", i), {Port("tcp", "80")}, nats));
  mgr.Add(MakeApp("late", "10.9.9.0/24", {Port("tcp", "81")}, nats));
  ASSERT_EQ(gate.entered.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(w.WaitCount("announce", 5));
  mgr.CloseAll();
  // The probe passes only now, after the host state went: its check must add nothing.
  gate.release.set_value();
  ASSERT_TRUE(testlog::WaitCount(mark, "Exit run-loop for app: late", 1));
  std::this_thread::sleep_for(60ms);
  auto added = w.Texts("lo+"), removed = w.Texts("lo-");
  EXPECT_EQ(added.size(), 5u);
  EXPECT_EQ(w.Count("lo+ late"), 0);
  EXPECT_EQ(w.Count("nat A 10.9.9.0"), 0);
  EXPECT_EQ(w.Count("announce 10.9.9.0/24"), 0);
  EXPECT_EQ(w.Count("nat A"), w.Count("nat D 10.1."));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(w.Count(fmt::format("lo- 10.1.{}.0/24", i)), 1) << i;
  // Nothing after the deletes.
  auto texts = w.Texts();
  auto lastDelete = std::find_if(texts.rbegin(), texts.rend(), [](const std::string& t) {
    return t.starts_with("lo-") || t.starts_with("nat D");
  });
  for (auto it = texts.rbegin(); it != lastDelete; ++it)
    EXPECT_TRUE(it->starts_with("port")) << *it;
}

// Every app of a burst is checked at once, but the later checks of the burst are spread over
// the interval (each at its app's phase) instead of all coming one interval after the first.
// Checks that end while another app's host state is being added are acted on together: the
// apps rising among them get their loopback addresses in one batch, every app has its host
// state in before its announcement, once, and a failure stays with its own app.
TEST(Concurrency, AppsComingUpTogetherShareOneHostBatch) {
  FakeWorld w;
  constexpr int kApps = controller::kCheckWorkers;  // all probing at once
  for (int i = 0; i < kApps; i++) w.SetPort(fmt::format("tcp:{}", 81 + i), true);
  // Every probe waits until all of them are in (each app its own port: probes of one port
  // take turns).
  std::atomic<int> probing{0};
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  w.SetPortKeyHook([&](const std::string&) {
    ++probing;
    going.wait_for(10s);
  });
  auto deps = w.Deps();
  Gate acting;  // the first host add holds clMu_ while the other checks end
  auto refuse = [](const std::string& name, base::Result<void> r) {
    return name == "a02" ? base::Fail("lo+ a02 refused") : r;
  };
  auto single = deps.addLoopback;
  deps.addLoopback = [&, single](const std::string& name, const base::IPPrefix& addr) {
    acting.Hold();
    return refuse(name, single(name, addr));
  };
  auto batch = deps.addLoopbacks;
  deps.addLoopbacks = [&, batch](const std::vector<std::pair<std::string, base::IPPrefix>>& items) {
    acting.Hold();
    auto out = batch(items);
    for (std::size_t i = 0; i < items.size(); ++i) out[i] = refuse(items[i].first, out[i]);
    return out;
  };
  MonitorMgr mgr(TestConfig(1h, 1h), deps);
  for (int i = 0; i < kApps; i++)
    ASSERT_EQ(mgr.Add(MakeApp(fmt::format("a{:02d}", i), fmt::format("10.1.{}.0/24", i),
                              {Port("tcp", std::to_string(81 + i))}, {"tcp:80"}))
                  .outcome,
              controller::AddOutcome::Registered);
  for (int i = 0; i < 1000 && probing < kApps; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(probing, kApps);
  go.set_value();
  ASSERT_EQ(acting.entered.get_future().wait_for(10s), std::future_status::ready);
  std::this_thread::sleep_for(200ms);  // the other checks end and queue their outcomes
  acting.release.set_value();
  ASSERT_TRUE(w.WaitCount("announce", kApps - 1));
  // The refused app's add may come in a later batch than the others' announcements.
  ASSERT_TRUE(w.WaitCount("lo+", kApps));

  auto texts = w.Texts();
  auto at = [&](const std::string& t) {
    return std::find(texts.begin(), texts.end(), t) - texts.begin();
  };
  int most = 0;
  for (const auto& t : w.Texts("batch lo+ ")) most = std::max(most, std::stoi(t.substr(10)));
  EXPECT_GE(most, 2) << "no two apps shared a batch";
  EXPECT_EQ(w.Count("lo+"), kApps);
  for (int i = 0; i < kApps; i++) {
    auto net = fmt::format("10.1.{}.0/24", i);
    if (i == 2) {
      EXPECT_EQ(at("announce " + net), std::ptrdiff_t(texts.size())) << "refused: not announced";
      EXPECT_EQ(at("nat A 10.1.2.0 192.0.2.10 tcp 80 80"), std::ptrdiff_t(texts.size()));
      continue;
    }
    EXPECT_LT(at(fmt::format("lo+ a{:02d} {}", i, net)), at("announce " + net)) << net;
  }
  // The status follows each announcement.
  int up = 0;
  for (int i = 0; i < 500 && up < kApps - 1; i++) {
    std::this_thread::sleep_for(10ms);
    up = 0;
    for (const auto& app : mgr.Status()->apps) up += app->state == controller::AppState::Up;
  }
  EXPECT_EQ(up, kApps - 1);
  auto failures = [&] {
    auto a = mgr.Status()->App("a02");
    return a ? a->counters.hostCommandFailures : 0u;
  };
  for (int i = 0; i < 500 && failures() == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(failures(), 1u);
  mgr.CloseAll();
}

TEST(Concurrency, ABurstOfRegistrationsSpreadsItsLaterChecksOverTheInterval) {
  FakeWorld w;
  w.SetPort("tcp:80", true);
  MonitorMgr mgr(TestConfig(2s, 10s), w.Deps());
  const int apps = 300;
  for (int i = 0; i < apps; ++i)
    mgr.Add(MakeApp(fmt::format("b{}", i), fmt::format("10.3.{}.{}/32", i / 256, i % 256),
                    {Port("tcp", "80")}));
  ASSERT_TRUE(w.WaitCount("announce", apps, 10s));  // every first check, at once
  const int first = w.Count("port");
  ASSERT_LT(first, 2 * apps);  // (registration took far less than an interval)
  std::this_thread::sleep_for(1s);
  // Half the interval on, about half the burst has had its second check; none would have if
  // the ticks followed the first checks.
  const int second = w.Count("port") - apps;
  EXPECT_GT(second, apps / 10);
  EXPECT_LT(second, apps * 9 / 10);
}

}  // namespace

namespace {

// An app removed while its rise waits behind another app's host change: its addition and
// announcement, still queued, are never made; its removal's deletes are.
TEST(Concurrency, ARiseStillQueuedWhenItsAppIsRemovedIsNotMade) {
  FakeWorld w;
  auto deps = w.Deps();
  Gate busy;  // the first app's loopback add holds the host worker
  auto single = deps.addLoopback;
  deps.addLoopback = [&, single](const std::string& name, const base::IPPrefix& addr) {
    if (name == "first") busy.Hold();
    return single(name, addr);
  };
  MonitorMgr mgr(TestConfig(1h, 1h), deps);
  mgr.Add(MakeApp("first", "10.1.1.0/24", {}));
  ASSERT_EQ(busy.entered.get_future().wait_for(10s), std::future_status::ready);
  mgr.Add(MakeApp("second", "10.1.2.0/24", {}));      // passes at once: its rise queues
  std::thread remove([&] { mgr.Remove("second"); });  // answered once its deletes are done
  // The removal is on the loop before the host worker is let go (the status shows it).
  for (int i = 0; i < 10000 && mgr.Status()->App("second"); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(mgr.Status()->App("second"));
  busy.release.set_value();
  remove.join();
  ASSERT_TRUE(mgr.WaitIdle());
  EXPECT_EQ(w.Count("lo+ second"), 0);
  EXPECT_EQ(w.Count("announce 10.1.2.0/24"), 0);
  EXPECT_EQ(w.Count("lo- 10.1.2.0/24"), 1);
  EXPECT_EQ(w.Count("announce 10.1.1.0/24"), 1);
}

}  // namespace
