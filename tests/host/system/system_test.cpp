// Host commands against the real ip and iptables tools, each test in a fresh network
// namespace with its own addresses, routes and nat table.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/ip.h"
#include "base/split.h"
#include "base/subprocess.h"
#include "controller/app/app.h"
#include "controller/host/host_state.h"
#include "controller/host/host_tool.h"
#include "controller/host/interface_addresses.h"
#include "controller/host/loopback.h"
#include "controller/host/nat_batch.h"
#include "controller/host/nat_rule.h"
#include "controller/host/route_lookup.h"

namespace controller {
namespace {

std::string Sh(const std::string& cmd) {
  auto out = base::RunCommand({"bash", {"-c", cmd}, true, std::chrono::milliseconds(10000)});
  EXPECT_TRUE(out) << cmd << ": " << (out ? "" : out.error().message());
  return out ? *out : "";
}

base::IPPrefix P(const char* text) {
  auto p = base::ParseCIDR(text);
  EXPECT_TRUE(p) << text;
  return p ? *p : base::IPPrefix{};
}

class HostCommands : public ::testing::Test {
 protected:
  LoopbackAddresses lo;  // its socket opens on first use, in the test's namespace
  void SetUp() override {
    // Only ever touch a namespace of our own.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET) needs root";
    Sh("ip link set lo up");
  }
  // A veth pair whose end vapv0 carries 192.0.2.10/24 and 2001:db8::10/64. (The dummy link
  // type needs a kernel module that may be missing; veth is always there.)
  void Link() {
    Sh("ip link add vapv0 type veth peer name vapv1 && ip link set vapv1 up && "
       "ip link set vapv0 up && ip address add 192.0.2.10/24 dev vapv0 && "
       "ip address add 2001:db8::10/64 dev vapv0 nodad");
  }
  // The lines of `ip -o addr show dev lo` that mention `needle`.
  static std::vector<std::string> LoLines(const std::string& needle) {
    std::vector<std::string> lines;
    std::string out = Sh("ip -o addr show dev lo");
    std::size_t start = 0;
    while (start < out.size()) {
      auto end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      std::string line = out.substr(start, end - start);
      if (line.find(needle) != std::string::npos) lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }
  static std::string NatRules(const std::string& tool = "iptables") {
    return Sh(tool + " -t nat -S PREROUTING | grep '^-A' || true");
  }
};

// A tool of the test's own ahead of the real one on PATH, for as long as it lives.
class ScopedTool {
 public:
  ScopedTool(const std::string& name, const std::string& script)
      : dir_(std::filesystem::temp_directory_path() /
             ("vap-tool-" + std::to_string(::getpid()) + "-" + name)),
        oldPath_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    std::filesystem::create_directories(dir_);
    auto file = dir_ / name;
    std::ofstream(file) << "#!/bin/bash\n" << script << "\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    ::setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
  }
  ~ScopedTool() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string oldPath_;
};

TEST(CmdList, BashGetsDashC) {
  EXPECT_EQ(getCmdList("ip route | grep x"), (std::vector<std::string>{"-c", "ip route | grep x"}));
}

TEST(LoopbackLabel, CutTo15Bytes) {
  EXPECT_EQ(loopbackLabel("web"), "lo:web");
  EXPECT_EQ(loopbackLabel(""), "lo:");
  EXPECT_EQ(loopbackLabel("frontend-service"), "lo:frontend-ser");
  EXPECT_EQ(loopbackLabel("abcdefghijkl"), "lo:abcdefghijkl");
  EXPECT_EQ(loopbackLabel("abcdefghijklmnopqrst"), "lo:abcdefghijkl");
  // Counted in bytes: the 2-byte "é" at bytes 12-13 of the label is cut in the middle.
  EXPECT_EQ(loopbackLabel("abcdefghijk\xc3\xa9"), "lo:abcdefghijk\xc3");
}

TEST_F(HostCommands, Gateway) {
  Link();
  auto none = gateway();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no default route (IPv4 or IPv6) to take the peer address from; set bgp.peer_ip");

  // An IPv6-only host takes its IPv6 default gateway.
  Sh("ip -6 route add default via 2001:db8::1");
  auto v6 = gateway();
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_EQ(v6->String(), "2001:db8::1");

  Sh("ip route add default via 192.0.2.1 dev vapv0");
  auto one = gateway();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->String(), "192.0.2.1");
  EXPECT_EQ(one->Len(), 4u);

  Sh("ip route add default via 192.0.2.2 dev vapv0 metric 50");
  auto two = gateway();
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(),
            "the default route names no single gateway address (\"192.0.2.1\\n192.0.2.2\"); set "
            "bgp.peer_ip");

  // A default route without a gateway has the device name in the third field.
  Sh("ip route flush default && ip route add default dev vapv0");
  auto devOnly = gateway();
  ASSERT_FALSE(devOnly);
  EXPECT_EQ(devOnly.error().message(),
            "the default route names no single gateway address (\"vapv0\"); set bgp.peer_ip");
}

TEST_F(HostCommands, Via) {
  Link();
  Sh("ip route add default via 192.0.2.1 dev vapv0 && ip -6 route add default via 2001:db8::1");
  struct Case {
    const char* dest;
    const char* hop;
  } cases[] = {
      {"192.0.2.77", "192.0.2.77"},   // directly connected: the address itself
      {"198.51.100.5", "192.0.2.1"},  // through the default gateway
      {"2001:db8::77", "2001:db8::77"},
  };
  for (const auto& c : cases) {
    auto hop = via(base::ParseIP(c.dest));
    ASSERT_TRUE(hop) << c.dest << ": " << hop.error().message();
    EXPECT_EQ(hop->String(), c.hop) << c.dest;
  }
  Sh("ip route add 203.0.113.0/24 via 192.0.2.254");
  auto routed = via(base::ParseIP("203.0.113.9"));
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->String(), "192.0.2.254");

  auto unset = via(base::IPAddr{});
  ASSERT_FALSE(unset);
  EXPECT_EQ(
      unset.error().message(),
      R"(Failed to execute command: ip route get <nil> | grep via | cut -d" " -f3: exit status 2)");
}

TEST_F(HostCommands, LocalAddress) {
  Link();
  struct Case {
    const char* gw;
    const char* local;  // empty: none found
  } cases[] = {
      {"192.0.2.1", "192.0.2.10"},
      {"192.0.2.10", "192.0.2.10"},
      {"::ffff:192.0.2.1", "192.0.2.10"},
      {"2001:db8::1", "2001:db8::10"},
      {"127.0.0.9", "127.0.0.1"},
      {"203.0.113.1", ""},
      {"2001:db9::1", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto local = localAddress(base::ParseIP(c.gw));
    if (*c.local) {
      ASSERT_TRUE(local) << c.gw << ": " << local.error().message();
      EXPECT_EQ(local->String(), c.local) << c.gw;
    } else {
      ASSERT_FALSE(local) << c.gw;
      EXPECT_EQ(local.error().message(), "Unable to find local address") << c.gw;
    }
  }
}

TEST_F(HostCommands, LoopbackLabelsAsBound) {
  struct Case {
    std::string name;
    const char* prefix;
    const char* line;  // what ip shows for lo
  } cases[] = {
      {"web", "10.1.1.0/24", "inet 10.1.1.0/24 scope global lo:web"},
      {"frontend-service", "10.1.2.0/24", "inet 10.1.2.0/24 scope global lo:frontend-ser"},
      {"abcdefghijklmnopqrst", "10.1.3.4/32", "inet 10.1.3.4/32 scope global lo:abcdefghijkl"},
      {"my app", "10.1.4.0/24", "inet 10.1.4.0/24 scope global lo:my app"},
      {"v6", "2001:db8:1::/64", "inet6 2001:db8:1::/64 scope global"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(lo.Add(c.name, P(c.prefix))) << c.name;
    // Twice in a row: the second add first removes the first binding.
    auto again = lo.Add(c.name, P(c.prefix));
    ASSERT_TRUE(again) << c.name << ": " << again.error().message();
    auto lines = LoLines(std::string(c.prefix) + " ");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
  }
  for (const auto& c : cases) {
    ASSERT_TRUE(lo.Delete(P(c.prefix))) << c.prefix;
    EXPECT_TRUE(LoLines(std::string(c.prefix) + " ").empty()) << c.prefix;
  }
  EXPECT_EQ(LoLines("scope global").size(), 0u);
}

// The agent's own changes go through one socket kept between calls: errors and successes
// answer each call alone (no answer of one call is taken for another's), and the count of
// open descriptors stays where the first call left it.
TEST_F(HostCommands, OneSocketKeptAcrossAddressChanges) {
  auto openFds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  const auto before = openFds();
  ASSERT_TRUE(lo.Add("web", P("10.9.7.0/24")));
  const auto kept = openFds();
  EXPECT_EQ(kept, before + 1);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(lo.Add("web", P("10.9.7.0/24"))) << i;  // delete first, then add: both answered
    auto twice = lo.AddUnbound("web", P("10.9.7.0/24"));
    ASSERT_FALSE(twice) << i;
    EXPECT_NE(twice.error().message().find("file exists"), std::string::npos);
    auto batch = lo.AddAllUnbound({{"a", P("10.9.6.1/32")}, {"b", P("10.9.6.2/32")}});
    ASSERT_TRUE(batch[0] && batch[1]) << i;
    auto gone = lo.DeleteAll({P("10.9.6.1/32"), P("10.9.6.2/32"), P("10.9.6.3/32")});
    EXPECT_TRUE(gone[0] && gone[1]) << i;
    EXPECT_FALSE(gone[2]) << i;
  }
  EXPECT_EQ(openFds(), kept);
  ASSERT_TRUE(lo.Delete(P("10.9.7.0/24")));
  EXPECT_TRUE(LoLines("10.9.").empty());
}

TEST_F(HostCommands, LoopbackRelabelAndUnboundDelete) {
  auto del = lo.Delete(P("10.9.9.0/24"));
  ASSERT_FALSE(del);
  EXPECT_EQ(
      del.error().message(),
      "Failed to delete loopback command: ip address delete 10.9.9.0/24 dev lo: cannot assign "
      "requested address");

  // An earlier binding of the prefix under another label gives way to the new one.
  ASSERT_TRUE(lo.Add("api", P("10.9.9.0/24")));
  ASSERT_TRUE(lo.Add("web", P("10.9.9.0/24")));
  auto lines = LoLines("10.9.9.0/24 ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("lo:web"), std::string::npos) << lines[0];

  // Without the delete first: binds an unbound prefix, and refuses one bound already.
  ASSERT_TRUE(lo.AddUnbound("db", P("10.9.8.0/24")));
  lines = LoLines("10.9.8.0/24 ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("lo:db"), std::string::npos) << lines[0];
  auto twice = lo.AddUnbound("db", P("10.9.8.0/24"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "Failed to Add loopback command: ip address add 10.9.8.0/24 dev lo label lo:db: file "
            "exists");

  // The VIP reaches the host in its normalised form.
  auto app = NewApp("web", "10.0.0.5/24", {}, {}, {}, "http");
  ASSERT_TRUE(app);
  ASSERT_TRUE(lo.Add((*app)->Name, (*app)->Vip->Net));
  EXPECT_EQ(LoLines("inet 10.0.0.0/24 ").size(), 1u);
  EXPECT_TRUE(LoLines("10.0.0.5").empty());
}

TEST_F(HostCommands, LoopbackRefusedAdd) {
  auto bad = lo.Add("web", base::IPPrefix{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "Failed to Add loopback command: ip address add <nil>/0 dev lo label lo:web: invalid "
            "address <nil>");
}

// Many addresses in one netlink exchange: each result is its own, and one refusal does not
// stop the others.
TEST_F(HostCommands, LoopbackBatches) {
  std::vector<std::pair<std::string, base::IPPrefix>> items;
  std::vector<base::IPPrefix> addrs;
  for (int i = 0; i < 3000; ++i) {
    auto p = P(fmt::format("10.{}.{}.0/24", 100 + i / 256, i % 256).c_str());
    items.emplace_back(fmt::format("a{}", i), p);
    addrs.push_back(p);
  }
  items.emplace_back("bad", base::IPPrefix{});
  auto added = lo.AddAll(items);
  ASSERT_EQ(added.size(), items.size());
  for (std::size_t i = 0; i + 1 < added.size(); ++i) ASSERT_TRUE(added[i]) << i;
  EXPECT_FALSE(added.back());
  EXPECT_EQ(LoLines("scope global lo:a").size(), 3000u);
  EXPECT_EQ(LoLines("10.100.7.0/24 ").at(0).find("lo:a7") != std::string::npos, true);

  addrs.push_back(P("10.99.99.0/24"));  // never bound
  auto deleted = lo.DeleteAll(addrs);
  ASSERT_EQ(deleted.size(), addrs.size());
  for (std::size_t i = 0; i + 1 < deleted.size(); ++i) ASSERT_TRUE(deleted[i]) << i;
  EXPECT_FALSE(deleted.back());
  EXPECT_EQ(LoLines("scope global").size(), 0u);
}

TEST_F(HostCommands, NatRuleAppendsOnceAndDeletes) {
  const auto vip = P("10.0.0.5/24").Addr();  // network address 10.0.0.0
  const auto local = base::ParseIP("192.0.2.10");
  const std::string rule =
      "-A PREROUTING -d 10.0.0.0/32 -p tcp -m tcp --dport 80 -j DNAT --to-destination "
      "192.0.2.10:8080\n";
  ASSERT_EQ(NatRules(), "");
  for (int i = 0; i < 3; ++i) {
    auto r = natRule(NatOp::Append, {vip, local, "tcp", 80, 8080});
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(NatRules(), rule);

  // Another entry of the same app is a rule of its own.
  ASSERT_TRUE(natRule(NatOp::Append, {vip, local, "udp", 53, 53}));
  EXPECT_EQ(NatRules(), rule +
                            "-A PREROUTING -d 10.0.0.0/32 -p udp -m udp --dport 53 -j DNAT "
                            "--to-destination 192.0.2.10:53\n");
  ASSERT_TRUE(natRule(NatOp::Delete, {vip, local, "udp", 53, 53}));

  ASSERT_TRUE(natRule(NatOp::Delete, {vip, local, "tcp", 80, 8080}));
  EXPECT_EQ(NatRules(), "");
  auto again = natRule(NatOp::Delete, {vip, local, "tcp", 80, 8080});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "Failed to D nat rule: iptables -t nat -D PREROUTING -p tcp -d 10.0.0.0 --dport 80 -j "
            "DNAT --to-destination 192.0.2.10:8080: exit status 1");
}

TEST_F(HostCommands, OutsideTextsNeverReachAShell) {
  auto dir = std::filesystem::temp_directory_path() / ("vap-sys-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto marker = dir / "ran";
  const std::string inject = "tcp;touch " + marker.string() + ";$(touch " + marker.string() + ")";
  const auto vip = base::ParseIP("10.0.0.0");
  const auto local = base::ParseIP("192.0.2.10");

  auto r = natRule(NatOp::Append, {vip, local, inject, 80, 8080});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Failed to A nat rule: iptables -t nat -A PREROUTING -p " + inject +
                " -d 10.0.0.0 --dport 80 -j DNAT --to-destination 192.0.2.10:8080: exit status 2");
  EXPECT_FALSE(natRule(NatOp::Append, {vip, local, "bogus", 80, 8080}));
  EXPECT_EQ(NatRules(), "");

  ASSERT_TRUE(lo.Add("$(touch x)`id`", P("10.7.0.0/24")));
  auto lines = LoLines("10.7.0.0/24 ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("lo:$(touch x)`i"), std::string::npos) << lines[0];

  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists("x"));
  std::filesystem::remove_all(dir);
}

// The batch deletes exactly the rules the single path adds (the same -S text before and
// after, no copy left), and a rule it cannot delete gets the single call's message.
TEST_F(HostCommands, BatchedNatDeletesTheSingleRulePathsRules) {
  const auto local = base::ParseIP("192.0.2.10");
  std::vector<NatRuleSpec> rules = {
      {P("10.0.0.0/24").Addr(), local, "tcp", 80, 8080},
      {P("10.0.0.0/24").Addr(), local, "udp", 53, 53},
      {P("10.0.1.7/32").Addr(), local, "tcp", 443, 8443},
  };
  auto addAll = [&] {
    for (const auto& r : rules)
      ASSERT_TRUE(natRule(NatOp::Append, {r.vip, local, r.protocol, r.lport, r.dport}));
  };
  addAll();
  const std::string added = NatRules();
  ASSERT_EQ(std::count(added.begin(), added.end(), '\n'), 3) << added;
  for (const auto& r : deleteNatRules(rules)) EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(NatRules(), "");
  addAll();
  EXPECT_EQ(NatRules(), added);  // nothing was left to stack a second copy on

  // One already gone, one whose protocol could not go into the file: both take the single
  // path.
  ASSERT_TRUE(natRule(NatOp::Delete, {rules[1].vip, local, "udp", 53, 53}));
  rules.push_back({P("10.0.2.0/24").Addr(), local, "tcp\n-F", 80, 80});
  auto results = deleteNatRules(rules);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().message(),
            "Failed to D nat rule: iptables -t nat -D PREROUTING -p udp -d 10.0.0.0 --dport 53 -j "
            "DNAT --to-destination 192.0.2.10:53: exit status 1");
  EXPECT_TRUE(results[2]);
  EXPECT_FALSE(results[3]);
  EXPECT_EQ(NatRules(), "");
}

// Apps coming up together: the batch adds exactly the rules the single path adds, in both
// families, a rule already there (or given twice) once, and a protocol the tool rewrites
// through the single path; the text looked up for a rule is the one the tool shows.
TEST_F(HostCommands, BatchedNatAddsTheSingleRulePathsRulesOnce) {
  const auto local = base::ParseIP("192.0.2.10"), local6 = base::ParseIP("2001:db8::10");
  const std::vector<NatRuleSpec> rules = {
      {P("10.0.0.0/24").Addr(), local, "tcp", 80, 8080},
      {P("10.0.0.0/24").Addr(), local, "udp", 53, 53},
      {P("10.0.1.7/32").Addr(), local, "TCP", 443, 8443},  // the tool rewrites it: single path
      {P("2001:db8:aa::/64").Addr(), local6, "tcp", 443, 8443},
      {P("10.0.0.0/24").Addr(), local, "tcp", 80, 8080},  // twice
  };
  for (std::size_t i = 0; i + 1 < rules.size(); ++i) {
    const auto& r = rules[i];
    ASSERT_TRUE(natRule(NatOp::Append, r));
  }
  const std::string v4 = NatRules(), v6 = NatRules("ip6tables");
  for (const auto& r : natRulesPresent(rules)) EXPECT_TRUE(r);
  for (std::size_t i : {0u, 1u, 3u})
    EXPECT_NE((i == 3 ? v6 : v4).find(*NatRuleShown(rules[i]) + "\n"), std::string::npos) << i;
  EXPECT_FALSE(NatRuleShown(rules[2]));
  for (const auto& r : deleteNatRules({rules.begin(), rules.end() - 1})) ASSERT_TRUE(r);
  ASSERT_EQ(NatRules() + NatRules("ip6tables"), "");
  EXPECT_EQ(natRulesPresent(rules), std::vector<bool>(rules.size(), false));

  ASSERT_TRUE(natRule(NatOp::Append, {rules[1].vip, local, "udp", 53, 53}));  // one there already
  for (int round = 0; round < 2; ++round)
    for (const auto& r : addNatRules(rules)) EXPECT_TRUE(r) << r.error().message();
  auto sorted = [](const std::string& text) {
    auto lines = base::SplitAll(text, '\n');
    std::sort(lines.begin(), lines.end());
    return std::vector<std::string>(lines.begin(), lines.end());
  };
  EXPECT_EQ(sorted(NatRules()), sorted(v4));  // the one added first stays first
  EXPECT_EQ(NatRules("ip6tables"), v6);
}

// Shutdown's shape at scale: 2,000 VIPs on lo, each with a NAT rule, all gone after one
// netlink exchange and one restore transaction.
TEST_F(HostCommands, TwoThousandVipsWithNatRulesLeaveNothingAfterOneBatch) {
  const auto local = base::ParseIP("192.0.2.10");
  std::vector<std::pair<std::string, base::IPPrefix>> addrs;
  std::vector<NatRuleSpec> rules;
  std::string restore = "*nat\n";
  for (int i = 0; i < 2000; ++i) {
    auto net = P(fmt::format("10.60.{}.{}/32", i / 256, i % 256).c_str());
    addrs.emplace_back(fmt::format("a{}", i), net);
    rules.push_back({net.Addr(), local, "tcp", 80, std::uint16_t(8000 + i % 100)});
    restore += NatRuleLine(NatOp::Append, rules.back()) + "\n";
  }
  restore += "COMMIT\n";
  for (const auto& r : lo.AddAll(addrs)) ASSERT_TRUE(r) << r.error().message();
  const auto file = std::filesystem::temp_directory_path() / fmt::format("vap-nat-{}", ::getpid());
  std::ofstream(file) << restore;
  Sh(fmt::format("iptables-restore --noflush {}", file.string()));
  std::filesystem::remove(file);
  ASSERT_EQ(LoLines("10.60.").size(), 2000u);
  auto before = NatRules();
  ASSERT_EQ(std::count(before.begin(), before.end(), '\n'), 2000);

  std::vector<base::IPPrefix> nets;
  for (const auto& [name, net] : addrs) nets.push_back(net);
  for (const auto& r : lo.DeleteAll(nets)) EXPECT_TRUE(r) << r.error().message();
  for (const auto& r : deleteNatRules(rules)) EXPECT_TRUE(r) << r.error().message();
  EXPECT_TRUE(LoLines("10.60.").empty());
  EXPECT_EQ(NatRules(), "");
}

// IPv6 VIPs: the same rules through ip6tables, the destination in brackets; the IPv4 table
// stays untouched.
TEST_F(HostCommands, Nat6RuleAppendsOnceAndDeletes) {
  const auto vip = P("2001:db8:aa::5/64").Addr();  // network address 2001:db8:aa::
  const auto local = base::ParseIP("2001:db8::10");
  const std::string tcp =
      "-A PREROUTING -d 2001:db8:aa::/128 -p tcp -m tcp --dport 80 -j DNAT --to-destination "
      "[2001:db8::10]:8080\n";
  const std::string udp =
      "-A PREROUTING -d 2001:db8:aa::/128 -p udp -m udp --dport 53 -j DNAT --to-destination "
      "[2001:db8::10]:5353\n";
  ASSERT_EQ(NatRules("ip6tables"), "");
  for (int i = 0; i < 3; ++i) {
    auto r = natRule(NatOp::Append, {vip, local, "tcp", 80, 8080});
    ASSERT_TRUE(r) << r.error().message();
  }
  ASSERT_TRUE(natRule(NatOp::Append, {vip, local, "udp", 53, 5353}));
  EXPECT_EQ(NatRules("ip6tables"), tcp + udp);
  EXPECT_EQ(NatRules("iptables"), "");
  ASSERT_TRUE(natRule(NatOp::Delete, {vip, local, "tcp", 80, 8080}));
  EXPECT_EQ(NatRules("ip6tables"), udp);
  ASSERT_TRUE(natRule(NatOp::Delete, {vip, local, "udp", 53, 5353}));
  EXPECT_EQ(NatRules("ip6tables"), "");
  auto again = natRule(NatOp::Delete, {vip, local, "tcp", 80, 8080});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "Failed to D nat rule: ip6tables -t nat -D PREROUTING -p tcp -d 2001:db8:aa:: --dport "
            "80 -j DNAT --to-destination [2001:db8::10]:8080: exit status 1");
}

TEST_F(HostCommands, NatTableProbe) {
  NatTableProbe probe;
  EXPECT_TRUE(probe.Ready(AddrFamily::IPv6));
  {
    // A kernel without IPv6 NAT: the table cannot be listed.
    ScopedTool missing("ip6tables", "exit 3");
    NatTableProbe fresh;
    for (int i = 0; i < 2; ++i) {
      auto r = fresh.Ready(AddrFamily::IPv6);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "ip6tables has no nat table (ip6tables -t nat -S PREROUTING: exit status 3)");
    }
    // A table found once is not asked for again.
    EXPECT_TRUE(probe.Ready(AddrFamily::IPv6));
  }
}

// A hanging tool is killed with everything it started, and the caller gets its time back.
TEST_F(HostCommands, HangingToolIsKilledAtTheLimit) {
  EXPECT_EQ(kHostCommandLimit, std::chrono::seconds(10));
  auto pidFile =
      std::filesystem::temp_directory_path() / ("vap-hang-" + std::to_string(::getpid()));
  ScopedTool hang("iptables", "sleep 300 & echo $! > " + pidFile.string() + "; wait");
  auto start = std::chrono::steady_clock::now();
  auto r = RunTool("iptables", {"-t", "nat", "-S"}, std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "killed after the time limit of 300ms");
  EXPECT_LT(took, std::chrono::seconds(5));
  std::string child;
  std::ifstream(pidFile) >> child;
  ASSERT_FALSE(child.empty());
  // Gone, or a zombie waiting for its new parent: no longer running either way.
  bool running = false;
  for (int i = 0; i < 50; ++i) {
    std::string stat;
    std::getline(std::ifstream("/proc/" + child + "/stat"), stat);
    auto close = stat.rfind(')');
    running = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    if (!running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(running) << "the tool's child " << child << " survived";
  std::filesystem::remove(pidFile);
}

TEST_F(HostCommands, InterfaceAddressesAndGlobalAddressTowards) {
  Link();
  ASSERT_TRUE(lo.Add("web", P("10.1.1.0/24")));
  auto list = interfaceAddresses();
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> seen;
  for (const auto& a : *list)
    seen.push_back(a.name + " " + a.net.Addr().String() + "/" + std::to_string(a.net.PrefixLen()) +
                   (OnLoopback(a) ? " lo" : ""));
  for (const char* want : {"lo 127.0.0.1/8 lo", "lo:web 10.1.1.0/24 lo", "vapv0 192.0.2.10/24",
                           "vapv0 2001:db8::10/64", "lo ::1/128 lo"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), want), seen.end()) << want;
  // The quick test of the host-state layer: false only where no interface holds the address.
  for (auto [addr, local] : {std::pair{"10.1.1.0", true},
                             {"10.1.1.7", true},
                             {"192.0.2.10", true},
                             {"2001:db8::10", true},
                             {"198.51.100.1", false},
                             {"2001:db8:ffff::1", false}})
    EXPECT_EQ(MayBeLocalAddress(base::ParseIP(addr)), local) << addr;

  struct Case {
    AddrFamily family;
    const char* dest;
    const char* want;  // the address, or the error
  } cases[] = {
      {AddrFamily::IPv6, "192.0.2.1", "2001:db8::10"},  // not the fe80:: address
      {AddrFamily::IPv4, "2001:db8::1", "192.0.2.10"},
      {AddrFamily::IPv4, "192.0.2.1", "192.0.2.10"},
      {AddrFamily::IPv6, "203.0.113.1", "no route to 203.0.113.1: Network is unreachable"},
      {AddrFamily::IPv6, "", "no address to route to"},
  };
  for (const auto& c : cases) {
    auto r = globalAddressTowards(c.family, base::ParseIP(c.dest));
    EXPECT_EQ(r ? r->String() : r.error().message(), c.want) << c.dest;
  }
  Sh("ip address delete 2001:db8::10/64 dev vapv0");
  auto none = globalAddressTowards(AddrFamily::IPv6, base::ParseIP("192.0.2.1"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no global IPv6 address on vapv0, the interface towards 192.0.2.1");
}

// The journal over the real tools: a run that ends without deleting (as kill -9 leaves it) is
// cleaned up by the next one, and what the agent did not add is never touched.
TEST_F(HostCommands, JournalNextRunLeavesNothingStaleAndNothingForeignTouched) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("hoststate-host-{}", ::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto web = *base::ParseCIDR("10.1.1.0/24");
  auto local = base::ParseIP("127.0.0.1");
  // Someone else's address and rule, also for the same VIP as one of the agent's.
  Sh("ip address add 10.9.9.9/32 dev lo && ip address add 10.2.0.0/16 dev lo && "
     "iptables -t nat -A PREROUTING -p tcp -d 10.2.0.0 --dport 443 -j DNAT "
     "--to-destination 127.0.0.1:8443");
  const std::string foreignRule = "-d 10.2.0.0/32 -p tcp -m tcp --dport 443";
  {
    auto hs = HostState::Open(dir.string(), RealHostOps()).value();
    ASSERT_TRUE(hs->AddLoopback("web", web));
    ASSERT_TRUE(hs->NatRule(NatOp::Append, {web.Addr(), local, "tcp", 80, 8080}));
    ASSERT_TRUE(hs->AddLoopback("api", *base::ParseCIDR("10.2.0.0/16")));
    ASSERT_TRUE(hs->NatRule(NatOp::Append, {base::ParseIP("10.2.0.0"), local, "tcp", 443, 8443}));
    EXPECT_EQ(hs->Held().size(), 1u);  // only web's state is the agent's
    EXPECT_NE(Sh("ip -o addr show dev lo").find("10.1.1.0/24"), std::string::npos);
    EXPECT_NE(Sh("iptables -t nat -S PREROUTING").find("--dport 80"), std::string::npos);
  }  // ends without deleting anything, as kill -9 would
  {
    auto hs = HostState::Open(dir.string(), RealHostOps()).value();
    EXPECT_TRUE(hs->Held().empty());
    std::string lo = Sh("ip -o addr show dev lo");
    std::string nat = Sh("iptables -t nat -S PREROUTING");
    EXPECT_EQ(lo.find("10.1.1.0/24"), std::string::npos) << lo;
    EXPECT_EQ(nat.find("--dport 80 "), std::string::npos) << nat;
    EXPECT_NE(lo.find("10.9.9.9/32"), std::string::npos) << lo;
    EXPECT_NE(lo.find("10.2.0.0/16"), std::string::npos) << lo;
    EXPECT_NE(nat.find(foreignRule), std::string::npos) << nat;
    // A shutdown of an app that never came up deletes nothing and reports nothing.
    EXPECT_TRUE(hs->DeleteLoopback(*base::ParseCIDR("10.2.0.0/16")));
    EXPECT_TRUE(hs->NatRule(NatOp::Delete, {base::ParseIP("10.2.0.0"), local, "tcp", 443, 8443}));
    EXPECT_NE(Sh("ip -o addr show dev lo").find("10.2.0.0/16"), std::string::npos);
    EXPECT_NE(Sh("iptables -t nat -S PREROUTING").find(foreignRule), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace controller
