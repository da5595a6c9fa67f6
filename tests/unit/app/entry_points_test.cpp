// Apps enter from the configuration file, the /register endpoint and Consul tags; each source
// meets the same refusals, with the source's own line or answer, and nothing refused is ever
// bound, NAT'ed or announced.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../consul/fake_consul.h"
#include "../consul/test_support.h"
#include "../monitor/fake_world.h"
#include "controller/consul/consul.h"
#include "controller/consul/consul_poller.h"
#include "controller/monitor/monitor_mgr.h"
#include "server/server.h"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Sends one table of refused apps through three entry points, the configuration, the register
// handler and a Consul pass, all into one MonitorMgr over a fake world. Every row carries the
// exact message expected, and each source wraps it in its own log line or response body. Each
// source also adds one good app after its bad ones, so a refusal must not stop the rest. At the
// end the fake world's records must show those three apps and nothing else.
struct Case {
  std::string vip;
  Strings monitors, nats;
  std::string message;
  std::string name = "";  // empty: one made per source and case
};

// The fake world's peer is 198.51.100.1, its eth0 holds 198.51.100.10/24 and a route to
// 10.77.50.0/24 goes through 10.77.99.1.
const std::vector<Case> kCases = {
    {"0.0.0.0/0", {}, {}, "VIP 0.0.0.0/0 refused: a prefix length of 0 covers every address"},
    {"::/0", {}, {}, "VIP ::/0 refused: a prefix length of 0 covers every address"},
    {"10.0.0.0/7",
     {},
     {},
     "VIP 10.0.0.0/7 refused: IPv4 VIPs shorter than /8 need agent.allow_short_vips: true"},
    {"127.0.0.0/8", {}, {}, "VIP 127.0.0.0/8 refused: it overlaps the loopback range 127.0.0.0/8"},
    {"224.0.0.5/32",
     {},
     {},
     "VIP 224.0.0.5/32 refused: it overlaps the multicast range 224.0.0.0/4"},
    {"255.255.255.255/32",
     {},
     {},
     "VIP 255.255.255.255/32 refused: it overlaps the broadcast address 255.255.255.255/32"},
    {"fe80::1/128", {}, {}, "VIP fe80::1/128 refused: it overlaps the link-local range fe80::/10"},
    {"198.51.100.1/32",
     {},
     {},
     "VIP 198.51.100.1/32 refused: it contains the BGP peer address 198.51.100.1"},
    {"198.51.100.10/32",
     {},
     {"tcp:22:2222"},
     "VIP 198.51.100.10/32 refused: it contains the address 198.51.100.10 of interface eth0"},
    {"198.51.100.128/25",
     {},
     {},
     "VIP 198.51.100.128/25 refused: it overlaps the connected network 198.51.100.0/24 of eth0"},
    {"198.51.100.255/32",
     {},
     {},
     "VIP 198.51.100.255/32 refused: it overlaps the connected network 198.51.100.0/24 of eth0"},
    {"10.77.99.0/24",
     {},
     {},
     "VIP 10.77.99.0/24 refused: it contains 10.77.99.1, the next hop of the route 10.77.50.0/24"},
    {"10.99.0.0/24",
     {},
     {},
     "VIP 10.99.0.0/24 refused: it is not inside agent.allowed_vips [10.77.0.0/16 "
     "198.51.100.0/24]"},
    {"10.77.9.0/24",
     {"port:tcp:65536"},
     {},
     "Invalid port monitor \"port:tcp:65536\": the port must be 1-65535 in decimal or a service "
     "name the host knows"},
    {"10.77.9.0/24",
     {},
     {"tcp:80:abc"},
     "Invalid NAT entry \"tcp:80:abc\": ports must be 1-65535 in decimal"},
    {"10.77.9.0/24", {}, Strings(65, "tcp:80"), "Too many NAT entries: 65, at most 64 per app"},
    {"10.77.9.0/24",
     {},
     {},
     "Invalid app name \"web\\nE1220 forged\": control characters are not allowed",
     "web\nE1220 forged"},
};

// Source and row number keep the names apart: "file" and row 3 give "file3". A row with its own
// name uses it unchanged for all three sources, since there the name is what gets refused.
std::string NameOf(const Case& c, const std::string& source, std::size_t i) {
  return c.name.empty() ? source + std::to_string(i) : c.name;
}

class EntryPoints : public ::testing::Test {
 protected:
  EntryPoints() {
    cfg_.Agent.AllowedVips = {*base::ParseCIDR("10.77.0.0/16"),
                              *base::ParseCIDR("198.51.100.0/24")};
    world_.SetHost({base::ParseIP(testworld::kPeerIP)},
                   testworld::Networks({fmt::format("eth0 {}/24", testworld::kHostIP)},
                                       {"10.77.50.0/24 via 10.77.99.1"}));
  }
  testworld::FakeWorld world_;
  config::Config cfg_ = testworld::TestConfig(1h, 1h);
};

TEST_F(EntryPoints, EverySourceMeetsTheSameRefusals) {
  // Set up before any app is added, because the refusals of the configuration and Consul passes
  // are counted from it at the end.
  consultest::LogCapture logs;
  controller::MonitorMgr mgr(cfg_, world_.Deps());

  // The configuration file.
  config::Config file = cfg_;
  // The rows go into a copy, so cfg_ keeps the settings the manager was built with.
  for (std::size_t i = 0; i < kCases.size(); ++i) {
    const auto& c = kCases[i];
    file.Apps.push_back({NameOf(c, "file", i), c.vip, {}, c.monitors, c.nats});
  }
  file.Apps.push_back({"file-ok", "10.77.1.0/24", {}, {}, {"tcp:80:8080"}});
  controller::AddConfiguredApps(mgr, file);

  // The /register endpoint.
  auto srv = server::NewServer("127.0.0.1:0", mgr);
  // Calls the handler directly instead of going over a socket. Each monitor and NAT entry becomes
  // a repeated query key, so the row with 65 NAT entries sends 65 nat keys.
  auto reg = [&](const std::string& name, const Case& c) {
    server::Query q;
    q.Add("name", name);
    q.Add("vip", c.vip);
    for (const auto& m : c.monitors) q.Add("monitor", m);
    for (const auto& n : c.nats) q.Add("nat", n);
    return srv.registerHandler(q);
  };
  for (std::size_t i = 0; i < kCases.size(); ++i) {
    auto r = reg(NameOf(kCases[i], "http", i), kCases[i]);
    EXPECT_EQ(r.status, 400u) << kCases[i].vip;
    // The whole body is compared, so the prefix, the message and the final newline must all match.
    EXPECT_EQ(r.body, "Invalid request: " + kCases[i].message + "\n");
  }
  EXPECT_EQ(reg("http-ok", {"10.77.2.0/24", {}, {}, ""}).status, 200u);

  // Consul tags.
  fakeconsul::FakeConsul consul;
  std::vector<fakeconsul::Service> services;
  for (std::size_t i = 0; i < kCases.size(); ++i) {
    const auto& c = kCases[i];
    // One service per row: enable_beacon stands alone, the other tags are key=value, and the
    // monitor and NAT tags repeat once per entry.
    Strings tags = {"enable_beacon", "beacon_vip=" + c.vip};
    for (const auto& m : c.monitors) tags.push_back("beacon_monitor=" + m);
    for (const auto& n : c.nats) tags.push_back("beacon_nat=" + n);
    std::string name = NameOf(c, "consul", i);
    services.push_back({name + "-1", name, tags});
  }
  services.push_back({"consul-ok-1", "consul-ok", {"enable_beacon", "beacon_vip=10.77.3.0/24"}});
  consul.set("/v1/catalog/node/host1", {200, fakeconsul::catalogJson("host1", services)});
  controller::ConsulMon link{consul.addr(), "host1", controller::NewHttpClient(5s)};
  base::StopSignal stop;
  // A single pass run in the test's own thread, so its refusals are already logged when the loop
  // below counts them.
  controller::consulPass(link, mgr, stop);

  for (std::size_t i = 0; i < kCases.size(); ++i) {
    const auto& c = kCases[i];
    // The leading "] " and the closing newline pin the message to the whole text of the log line,
    // and the count of 1 rules out a repeated report.
    EXPECT_EQ(logs.count("] Failed to add configured app " + NameOf(c, "file", i) + ": " +
                         c.message + "\n"),
              1)
        << c.message;
    // This line does not name the app, so the count works only while each row's message is unique
    // in the table. A new row needs a message of its own.
    EXPECT_EQ(logs.count("] Unable to add consul app: " + c.message + "\n"), 1) << c.message;
  }

  // Only the three good apps reach the host and the router.
  ASSERT_TRUE(world_.WaitCount("announce", 3));
  mgr.CloseAll();
  auto lo = world_.Texts("lo+");
  // The three apps may come up in any order, so the records are sorted before the comparison.
  std::sort(lo.begin(), lo.end());
  EXPECT_EQ(lo, (Strings{"lo+ consul-ok 10.77.3.0/24", "lo+ file-ok 10.77.1.0/24",
                         "lo+ http-ok 10.77.2.0/24"}));
  EXPECT_EQ(world_.Texts("nat A"), (Strings{"nat A 10.77.1.0 192.0.2.10 tcp 80 8080"}));
  EXPECT_EQ(world_.Count("announce"), 3);
}

}  // namespace
