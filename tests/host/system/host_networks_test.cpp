// The cache of the host's networks against the kernel in a namespace of the test's own: it
// follows addresses and routes added and removed with ip, multipath hops included, and keeps
// lo's addresses (the VIPs) out at no cost.
#include "controller/host/host_networks.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/subprocess.h"

namespace controller {
namespace {

using Strings = std::vector<std::string>;

std::string Sh(const std::string& cmd) {
  auto out = base::RunCommand({"bash", {"-c", cmd}, true, std::chrono::milliseconds(60000)});
  EXPECT_TRUE(out) << cmd << ": " << (out ? "" : out.error().message());
  return out ? *out : "";
}

// "vapv0 192.0.2.10 192.0.2.0/24", sorted.
Strings Addresses(const HostNetworks& n) {
  Strings out;
  for (const auto& a : n.addresses)
    out.push_back(a.device + " " + a.address.String() + " " + a.network.String());
  std::sort(out.begin(), out.end());
  return out;
}

// "203.0.113.0/24 via 192.0.2.98", sorted.
Strings Hops(const HostNetworks& n) {
  Strings out;
  for (const auto& h : n.hops) out.push_back(h.route.String() + " via " + h.hop.String());
  std::sort(out.begin(), out.end());
  return out;
}

class HostNetworksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only ever touch a namespace of our own.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET) needs root";
    Sh("ip link set lo up && ip link add vapv0 type veth peer name vapv1 && "
       "ip link set vapv1 up && ip link set vapv0 up && "
       "ip address add 192.0.2.10/24 dev vapv0 && "
       "ip address add 2001:db8::10/64 dev vapv0 nodad");
    auto started = HostNetworkCache::Start(EventBuffer());
    ASSERT_TRUE(started) << started.error().message();
    cache = std::move(*started);
  }

  // Waits, bounded, until `what` of the snapshot equals `want`; returns the last seen.
  Strings WaitFor(const std::function<Strings(const HostNetworks&)>& what, const Strings& want) {
    Strings seen;
    for (int i = 0; i < 400; ++i) {
      seen = what(*cache->Snapshot());
      if (seen == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return seen;
  }

  virtual int EventBuffer() const { return HostNetworkCache::kEventBuffer; }
  std::unique_ptr<HostNetworkCache> cache;
};

// The addresses of lo never show; IPv6 link-local ones are the interface's like any other.
Strings WithoutLinkLocal(const HostNetworks& n) {
  Strings out;
  for (auto& a : Addresses(n))
    if (a.find(" fe80:") == std::string::npos) out.push_back(a);
  return out;
}

TEST_F(HostNetworksTest, FollowsAddressesAndRoutes) {
  EXPECT_EQ(WithoutLinkLocal(*cache->Snapshot()),
            (Strings{"vapv0 192.0.2.10 192.0.2.0/24", "vapv0 2001:db8::10 2001:db8::/64"}));
  EXPECT_EQ(Hops(*cache->Snapshot()), Strings{});

  Sh("ip address add 198.51.100.7/24 dev vapv0 label vapv0:2 && "
     "ip address add 10.255.0.1 peer 10.255.1.0/31 dev vapv0");
  EXPECT_EQ(WaitFor(WithoutLinkLocal,
                    {"vapv0 10.255.0.1 10.255.1.0/31", "vapv0 192.0.2.10 192.0.2.0/24",
                     "vapv0 2001:db8::10 2001:db8::/64", "vapv0:2 198.51.100.7 198.51.100.0/24"}),
            (Strings{"vapv0 10.255.0.1 10.255.1.0/31", "vapv0 192.0.2.10 192.0.2.0/24",
                     "vapv0 2001:db8::10 2001:db8::/64", "vapv0:2 198.51.100.7 198.51.100.0/24"}));
  Sh("ip address delete 198.51.100.7/24 dev vapv0 && "
     "ip address delete 10.255.0.1 peer 10.255.1.0/31 dev vapv0");
  const Strings base = {"vapv0 192.0.2.10 192.0.2.0/24", "vapv0 2001:db8::10 2001:db8::/64"};
  EXPECT_EQ(WaitFor(WithoutLinkLocal, base), base);

  // A default route, a static route, multipath routes of both families; routes without a
  // gateway and routes of other tables are not next hops.
  Sh("ip route add default via 192.0.2.1 && ip route add 203.0.113.0/24 via 192.0.2.98 && "
     "ip route add 198.18.0.0/15 nexthop via 192.0.2.21 nexthop via 192.0.2.22 && "
     "ip -6 route add default via 2001:db8::1 && "
     "ip -6 route add 2001:db8:aa::/48 via 2001:db8::98 && "
     "ip -6 route add 2001:db8:bb::/48 nexthop via 2001:db8::21 nexthop via 2001:db8::22 && "
     "ip route add 100.64.0.0/24 dev vapv0 && ip route add 100.65.0.0/24 via 192.0.2.99 table 7");
  const Strings hops = {"0.0.0.0/0 via 192.0.2.1",           "198.18.0.0/15 via 192.0.2.21",
                        "198.18.0.0/15 via 192.0.2.22",      "2001:db8:aa::/48 via 2001:db8::98",
                        "2001:db8:bb::/48 via 2001:db8::21", "2001:db8:bb::/48 via 2001:db8::22",
                        "203.0.113.0/24 via 192.0.2.98",     "::/0 via 2001:db8::1"};
  EXPECT_EQ(WaitFor(Hops, hops), hops);

  Sh("ip route delete 203.0.113.0/24 && ip -6 route delete 2001:db8:bb::/48");
  const Strings fewer = {"0.0.0.0/0 via 192.0.2.1", "198.18.0.0/15 via 192.0.2.21",
                         "198.18.0.0/15 via 192.0.2.22", "2001:db8:aa::/48 via 2001:db8::98",
                         "::/0 via 2001:db8::1"};
  EXPECT_EQ(WaitFor(Hops, fewer), fewer);

  // The kernel drops a downed link's routes without a notification of each; the cache reads
  // them again after the link's change.
  Sh("ip link set vapv0 down");
  EXPECT_EQ(WaitFor(Hops, {}), Strings{});
}

TEST_F(HostNetworksTest, LoopbackAddressesStayOutAndCostNoDump) {
  const auto addressDumps = cache->AddressDumps();
  const auto routeDumps = cache->RouteDumps();
  const auto notifications = cache->Notifications();
  // 10,000 VIPs on lo, through one batch of ip, then a marker on vapv0: once the marker is
  // in, every earlier notification has been seen.
  auto batch = std::filesystem::temp_directory_path() / fmt::format("lo-{}.batch", ::getpid());
  {
    std::ofstream out(batch);
    for (int i = 0; i < 10'000; ++i)
      out << fmt::format("address add 10.{}.{}.{}/32 dev lo\n", 100 + i / 65536, (i / 256) % 256,
                         i % 256);
    for (int i = 0; i < 200; ++i)
      out << fmt::format("address add 2001:db8:f::{:x}/128 dev lo\n", i + 1);
  }
  Sh(fmt::format("ip -batch {}", batch.string()));
  std::filesystem::remove(batch);
  EXPECT_EQ(Sh("ip -4 -o address show dev lo | wc -l"), "10001\n");
  Sh("ip address add 198.51.100.7/24 dev vapv0");
  const Strings want = {"vapv0 192.0.2.10 192.0.2.0/24", "vapv0 198.51.100.7 198.51.100.0/24",
                        "vapv0 2001:db8::10 2001:db8::/64"};
  EXPECT_EQ(WaitFor(WithoutLinkLocal, want), want);
  EXPECT_EQ(cache->AddressDumps(), addressDumps);
  EXPECT_EQ(cache->RouteDumps(), routeDumps);
  // lo's notifications are dropped before they reach the cache: the marker's address and
  // route, not 10,200 of each.
  EXPECT_LT(cache->Notifications() - notifications, 20u);
}

TEST_F(HostNetworksTest, ChangeHookGetsEachNewSnapshot) {
  std::mutex mu;
  Strings seen;
  cache->OnChange([&](const HostNetworksPtr& n) {
    std::lock_guard lock(mu);
    seen = Hops(*n);
  });
  Sh("ip route add 203.0.113.0/24 via 192.0.2.98");
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard lock(mu);
      if (!seen.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  cache->OnChange(nullptr);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, Strings{"203.0.113.0/24 via 192.0.2.98"});
}

// A socket buffer of a few kilobytes and a cache thread held in its change hook: the burst
// that follows overflows the buffer, and the cache reads the host's networks again.
class SmallBuffer : public HostNetworksTest {
 protected:
  int EventBuffer() const override { return 4096; }
};

TEST_F(SmallBuffer, LostNotificationsBringOneNewDump) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  cache->OnChange([&](const HostNetworksPtr&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
  });
  Sh("ip address add 198.51.100.1/32 dev vapv0");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
  }
  const auto dumps = cache->AddressDumps();
  auto batch = std::filesystem::temp_directory_path() / fmt::format("eth-{}.batch", ::getpid());
  {
    std::ofstream out(batch);
    for (int i = 2; i < 202; ++i) out << fmt::format("address add 198.51.100.{}/32 dev vapv0\n", i);
  }
  Sh(fmt::format("ip -batch {}", batch.string()));
  std::filesystem::remove(batch);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto count = [](const HostNetworks& n) {
    return Strings{
        std::to_string(std::count_if(n.addresses.begin(), n.addresses.end(), [](const auto& a) {
          return a.network.String().starts_with("198.51.100.");
        }))};
  };
  EXPECT_EQ(WaitFor(count, {"201"}), Strings{"201"});
  cache->OnChange(nullptr);
  EXPECT_GT(cache->AddressDumps(), dumps);
}

}  // namespace
}  // namespace controller
