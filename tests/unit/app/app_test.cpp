// App records: construction and refusals, equality, the text form, NAT entries, exec gate.
#include <gtest/gtest.h>

#include "controller/app/app.h"

namespace controller {
namespace {

using Strings = std::vector<std::string>;

AppPtr MustApp(const std::string& name, const std::string& vip, const Strings& monitors,
               const Strings& nats = {}, const Strings& communities = {},
               const std::string& source = "http") {
  auto a = NewApp(name, vip, config::VipConfig{communities}, monitors, nats, source);
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
  return a ? *a : nullptr;
}

TEST(NewApp, NormalisesVip) {
  struct Case {
    const char* in;
    const char* canonical;
    std::size_t addrLen;
  } cases[] = {
      {"10.1.1.5/24", "10.1.1.0/24", 4},
      {"10.1.1.7/24", "10.1.1.0/24", 4},
      {"10.2.3.4/32", "10.2.3.4/32", 4},
      {"10.0.0.5/0", "0.0.0.0/0", 4},
  };
  for (const auto& c : cases) {
    auto a = MustApp("web", c.in, {});
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->VipText(), c.canonical) << c.in;
    EXPECT_EQ(a->Vip->Net.Addr().Len(), c.addrLen) << c.in;
  }
}

TEST(NewApp, RefusalsAndTheirPrecedence) {
  const std::string badVip = "Invalid VIP specified, need ip/mask";
  const std::string badExec = "Invalid exec monitor, must specify command";
  const std::string badPort = "Invalid port monitor, must specify proto:port";
  struct Case {
    std::string name, vip;
    Strings monitors;
    std::string error;
  } cases[] = {
      {"", "10.1.1.1", {"exec"}, "Invalid app name"},
      {"", "10.1.1.0/24", {}, "Invalid app name"},
      {"web", "10.1.1.1", {}, badVip},
      {"web", "10.1.1.1/33", {}, badVip},
      {"web", "2001:db8::/129", {}, badVip},
      {"web", "010.1.1.1/24", {}, badVip},
      {"web", "10.1.1.1/024", {}, badVip},
      {"web", "10.1.1.1/", {}, badVip},
      {"web", "", {}, badVip},
      {"web", "host/24", {}, badVip},
      {"web", "10.1.1.1/33", {"exec"}, badVip},
      {"web", "10.1.1.0/24", {"exec:check --addr 127.0.0.1:8080"}, badExec},
      {"web", "10.1.1.0/24", {"exec"}, badExec},
      {"web", "10.1.1.0/24", {"port:tcp"}, badPort},
      {"web", "10.1.1.0/24", {"port:tcp:80:81"}, badPort},
      {"web", "10.1.1.0/24", {"port"}, badPort},
      // The first refused monitor text decides, valid ones before it do not help.
      {"web", "10.1.1.0/24", {"port:tcp:80", "exec", "port:tcp"}, badExec},
      {"web", "10.1.1.0/24", {"bogus", "port:tcp", "exec"}, badPort},
  };
  for (const auto& c : cases) {
    auto a = NewApp(c.name, c.vip, {}, c.monitors, {}, "http");
    ASSERT_FALSE(a.has_value()) << c.name << " " << c.vip;
    EXPECT_EQ(a.error().message(), c.error) << c.name << " " << c.vip;
  }
}

TEST(NewApp, MonitorGrammar) {
  struct Case {
    const char* text;
    MonitorType type;
    const char *protocol, *port, *cmd;
    const char* kind;
  } cases[] = {
      {"port:tcp:80", Monitor_PORT, "tcp", "80", "", "port"},
      {"port:TCP:http", Monitor_PORT, "TCP", "http", "", "port"},
      {"port::", Monitor_PORT, "", "", "", "port"},
      {"exec:/usr/bin/check", Monitor_EXEC, "", "", "/usr/bin/check", "exec"},
      {"exec:", Monitor_EXEC, "", "", "", "exec"},
      {"exec:kill -9 $$", Monitor_EXEC, "", "", "kill -9 $$", "exec"},
      {"consul", Monitor_CONSUL, "", "", "", "consul"},
      {"consul:whatever:more", Monitor_CONSUL, "", "", "", "consul"},
      {"PORT:tcp:80", Monitor_UNKNOWN, "", "", "", "unknown"},
      {"Consul", Monitor_UNKNOWN, "", "", "", "unknown"},
      {"", Monitor_UNKNOWN, "", "", "", "unknown"},
  };
  for (const auto& c : cases) {
    auto a = MustApp("web", "10.0.0.1/32", {c.text});
    ASSERT_TRUE(a) << c.text;
    ASSERT_EQ(a->Monitors.size(), 1u) << c.text;
    const Monitor& m = *a->Monitors[0];
    EXPECT_EQ(m.Type, c.type) << c.text;
    EXPECT_EQ(m.Protocol, c.protocol) << c.text;
    EXPECT_EQ(m.Port, c.port) << c.text;
    EXPECT_EQ(m.Cmd, c.cmd) << c.text;
    EXPECT_EQ(String(m.Type), c.kind) << c.text;
  }
}

TEST(NewApp, KeepsFieldsAsGiven) {
  Strings nats = {"tcp:80", "udp:53:5353", "tcp", "tcp:1:2:3"};
  auto a = MustApp("web", "10.1.1.5/24", {"port:tcp:80", "consul", "exec:true"}, nats,
                   {"65000:100", "65000:200"}, "consul");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Name, "web");
  EXPECT_EQ(a->Nats, nats);
  EXPECT_EQ(a->Source, "consul");
  EXPECT_EQ(a->VipConfig.BgpCommunities, (Strings{"65000:100", "65000:200"}));
  // Converted once, where the app enters; unparsable NAT entries are skipped.
  EXPECT_EQ(a->Vip->Communities, (std::vector<std::uint32_t>{4259840100u, 4259840200u}));
  EXPECT_EQ(a->NatEntries, (std::vector<NatEntry>{{"tcp", "80", "80"}, {"udp", "53", "5353"}}));
  ASSERT_EQ(a->Monitors.size(), 3u);
  EXPECT_EQ(a->Monitors[0]->Type, Monitor_PORT);
  EXPECT_EQ(a->Monitors[1]->Type, Monitor_CONSUL);
  EXPECT_EQ(a->Monitors[2]->Type, Monitor_EXEC);
}

TEST(MonitorType, Map) {
  const auto& m = MonitorMap();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at("port"), Monitor_PORT);
  EXPECT_EQ(m.at("exec"), Monitor_EXEC);
  EXPECT_EQ(m.at("consul"), Monitor_CONSUL);
  EXPECT_EQ(Monitor_PORT, 1);
  EXPECT_EQ(Monitor_EXEC, 2);
  EXPECT_EQ(Monitor_CONSUL, 3);
  EXPECT_EQ(String(MonitorType(7)), "unknown");
}

TEST(AppEqual, IgnoresCommunitiesNatsSourceAndOrder) {
  auto a = MustApp("web", "10.1.1.5/24", {"port:tcp:80", "exec:true"}, {"tcp:80"}, {"1:1"}, "http");
  auto b = MustApp("web", "10.1.1.7/24", {"exec:true", "port:tcp:80"}, {}, {}, "consul");
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_TRUE(b->Equal(*a));
}

TEST(AppEqual, Differences) {
  auto base = MustApp("web", "10.1.1.0/24", {"port:tcp:80"});
  struct Case {
    std::string name, vip;
    Strings monitors;
  } cases[] = {
      {"web2", "10.1.1.0/24", {"port:tcp:80"}},
      {"web", "10.1.2.0/24", {"port:tcp:80"}},
      {"web", "10.1.1.0/25", {"port:tcp:80"}},
      {"web", "10.1.1.0/24", {"port:udp:80"}},
      {"web", "10.1.1.0/24", {"port:tcp:81"}},
      {"web", "10.1.1.0/24", {}},
      {"web", "10.1.1.0/24", {"port:tcp:80", "port:tcp:80"}},
  };
  for (const auto& c : cases) {
    auto o = MustApp(c.name, c.vip, c.monitors);
    EXPECT_FALSE(base->Equal(*o)) << o->String();
    EXPECT_FALSE(o->Equal(*base)) << o->String();
  }
  EXPECT_TRUE(base->Equal(*MustApp("web", "10.1.1.99/24", {"port:tcp:80"})));
}

TEST(AppEqual, OneSidedOnRepeatedMonitors) {
  auto a = MustApp("web", "10.0.0.0/24", {"port:tcp:80", "exec:true"});
  auto b = MustApp("web", "10.0.0.0/24", {"port:tcp:80", "port:tcp:80"});
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_FALSE(b->Equal(*a));
}

TEST(MonitorEqual, ComparesEveryField) {
  Monitor m{Monitor_PORT, "80", "tcp", ""};
  EXPECT_TRUE(m.Equal(Monitor{Monitor_PORT, "80", "tcp", ""}));
  EXPECT_FALSE(m.Equal(Monitor{Monitor_EXEC, "80", "tcp", ""}));
  EXPECT_FALSE(m.Equal(Monitor{Monitor_PORT, "81", "tcp", ""}));
  EXPECT_FALSE(m.Equal(Monitor{Monitor_PORT, "80", "udp", ""}));
  EXPECT_FALSE(m.Equal(Monitor{Monitor_PORT, "80", "tcp", "x"}));
  Monitors list;
  list.push_back(std::make_shared<const Monitor>(Monitor{Monitor_EXEC, "", "", "true"}));
  EXPECT_FALSE(list.Contains(m));
  list.push_back(std::make_shared<const Monitor>(m));
  EXPECT_TRUE(list.Contains(m));
}

TEST(AppString, TextForm) {
  EXPECT_EQ(MustApp("web", "10.0.0.1/32", {})->String(),
            "Name: web, Vip: 10.0.0.1/32, VipConf: {[]}, Monitors: [], Nats: [], Source: http");
  EXPECT_EQ(MustApp("web", "10.1.1.5/24", {"port:tcp:80", "exec:true", "consul", "PORT:x"},
                    {"tcp:80", "udp:53:5353"}, {"65000:100", "65000:200"}, "config")
                ->String(),
            "Name: web, Vip: 10.1.1.0/24, VipConf: {[65000:100 65000:200]}, Monitors: "
            "[port:tcp:80 exec:true consul unknown], Nats: [tcp:80 udp:53:5353], Source: config");
}

TEST(ParseNat, PartCounts) {
  auto two = ParseNat("tcp:80");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->Protocol, "tcp");
  EXPECT_EQ(two->LPort, "80");
  EXPECT_EQ(two->DPort, "80");
  auto three = ParseNat("udp:53:5353");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->Protocol, "udp");
  EXPECT_EQ(three->LPort, "53");
  EXPECT_EQ(three->DPort, "5353");
  auto asWritten = ParseNat("TCP:x:");
  ASSERT_TRUE(asWritten);
  EXPECT_EQ(asWritten->Protocol, "TCP");
  EXPECT_EQ(asWritten->LPort, "x");
  EXPECT_EQ(asWritten->DPort, "");
  for (const char* bad : {"", "tcp", "tcp:1:2:3", "::::"}) EXPECT_FALSE(ParseNat(bad)) << bad;
}

TEST(ExecGate, OnlyConfigAppsUnlessEnabled) {
  auto withExec = [](const std::string& source) {
    return MustApp("web", "10.0.0.0/24", {"port:tcp:80", "exec:true"}, {}, {}, source);
  };
  EXPECT_TRUE(CheckExecMonitorAllowed(*withExec("config"), false));
  EXPECT_TRUE(CheckExecMonitorAllowed(*withExec("http"), true));
  EXPECT_TRUE(CheckExecMonitorAllowed(*withExec("consul"), true));
  for (const char* source : {"http", "consul", ""}) {
    auto r = CheckExecMonitorAllowed(*withExec(source), false);
    ASSERT_FALSE(r) << source;
    EXPECT_NE(r.error().message().find("agent.enable_remote_exec_monitors"), std::string::npos);
  }
  auto noExec = MustApp("web", "10.0.0.0/24", {"port:tcp:80", "consul"}, {}, {}, "http");
  EXPECT_TRUE(CheckExecMonitorAllowed(*noExec, false));
}

}  // namespace
}  // namespace controller
