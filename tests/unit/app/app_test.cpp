// App records: construction and refusals, equality, the text form, NAT entries, exec gate.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "controller/app/app.h"

namespace controller {
namespace {

using Strings = std::vector<std::string>;

// Builds an app for tests that expect it to be accepted. A refusal is recorded as a non-fatal
// failure with NewApp's message and comes back as null, so a test needs ASSERT_TRUE before it
// dereferences the result. The default source "http" counts as remote for the exec gate.
AppPtr MustApp(const std::string& name, const std::string& vip, const Strings& monitors,
               const Strings& nats = {}, const Strings& communities = {},
               const std::string& source = "http") {
  auto a = NewApp(name, vip, config::VipConfig{communities}, monitors, nats, source);
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
  return a ? *a : nullptr;
}

// Apps built through one table share each monitor of the same text; apps without vip_config
// share its one empty record. Neither changes what the app is.
TEST(NewApp, SharesMonitorsOfATableAndTheEmptyVipConfig) {
  MonitorTable table;
  // The first two apps go through one table and the third passes none, so its port monitor is a
  // separate object with the same content.
  auto a = NewApp("a", "10.0.0.1/32", {}, {"port:tcp:80", "exec:true"}, {}, "config", table);
  auto b = NewApp("b", "10.0.0.2/32", {}, {"port:tcp:80"}, {}, "config", table);
  auto c = NewApp("c", "10.0.0.3/32", {}, {"port:tcp:80"}, {}, "config");
  ASSERT_TRUE(a && b && c);
  // These two lines compare pointers, that is, identity; Equal on the next line compares content.
  // Together they show that sharing happens within a table only and that a monitor built outside
  // it still counts as the same.
  EXPECT_EQ((*a)->Monitors[0], (*b)->Monitors[0]);
  EXPECT_NE((*a)->Monitors[0], (*c)->Monitors[0]);
  EXPECT_TRUE((*a)->Monitors[0]->Equal(*(*c)->Monitors[0]));
  EXPECT_EQ((*a)->Monitors[1]->String(), "exec:true");
  // A text that is no valid port is still refused when a table is passed; sharing does not bypass
  // the checks.
  EXPECT_FALSE(NewApp("d", "10.0.0.4/32", {}, {"port:tcp:x0"}, {}, "config", table));
  EXPECT_EQ((*a)->VipConfig, EmptyVipConfig());
  auto withCommunity = MustApp("e", "10.0.0.5/32", {}, {}, {"65000:1"});
  EXPECT_NE(withCommunity->VipConfig, EmptyVipConfig());
  EXPECT_EQ(withCommunity->VipConfig->BgpCommunities, Strings{"65000:1"});
  EXPECT_TRUE(EmptyVipConfig()->BgpCommunities.empty());
}

TEST(NewApp, NormalisesVip) {
  struct Case {
    const char* in;
    const char* canonical;
    // Length of the stored address in bytes; 4 means it is held as plain IPv4.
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

// NewApp judges the name first, then the VIP, then the monitors in list order, and reports the
// first refusal. The first row is wrong in all three and gets the name error. An unknown kind such
// as "bogus" is not a refusal, so in the last row "port:tcp" decides. An exec command that
// contains a colon is refused with the same message as one with no command part.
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

// Names reach log lines, loopback labels and JSON: printable text of at most 64 bytes.
TEST(NewApp, AppNames) {
  // Exactly the longest name allowed; the first refused case adds one byte to it.
  const std::string longest(64, 'a');
  // The accented name is split into two literals because a hex escape takes every hex digit that
  // follows, so a "b" written directly after \xa9 would become part of the escape. The limit
  // counts bytes, and that letter takes two.
  for (const std::string& name : {longest, std::string("web app"),
                                  std::string("w\xc3\xa9"
                                              "b"),
                                  std::string("a:b/c"), std::string("x")}) {
    auto a = NewApp(name, "10.1.1.0/24", {}, {}, {}, "http");
    EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error().message());
  }
  // The length error gives only the size, while the others quote the name with its bad bytes
  // escaped, so the message itself stays on one line. The name with a NUL needs an explicit length
  // of 3, or the string would end at "a". The bytes c2 85 are valid UTF-8 for the control
  // character U+0085, so they fail as a control character; c0 af is an overlong form and fails as
  // not UTF-8.
  struct Case {
    std::string name, error;
  } cases[] = {
      {longest + "a", "Invalid app name: 65 bytes, at most 64 allowed"},
      {std::string(60000, 'x'), "Invalid app name: 60000 bytes, at most 64 allowed"},
      {"web\nE1220 forged",
       "Invalid app name \"web\\nE1220 forged\": control characters are not "
       "allowed"},
      {"a\tb", "Invalid app name \"a\\tb\": control characters are not allowed"},
      {"a\rb", "Invalid app name \"a\\rb\": control characters are not allowed"},
      {std::string("a\0b", 3), "Invalid app name \"a\\x00b\": control characters are not allowed"},
      {"a\x7f", "Invalid app name \"a\\x7f\": control characters are not allowed"},
      {"a\xc2\x85", "Invalid app name \"a\\u0085\": control characters are not allowed"},
      {"a\xff", "Invalid app name \"a\\xff\": not UTF-8 text"},
      {"a\xc3", "Invalid app name \"a\\xc3\": not UTF-8 text"},
      {"\xc0\xaf", "Invalid app name \"\\xc0\\xaf\": not UTF-8 text"},
      {" web", "Invalid app name \" web\": spaces at either end are not allowed"},
      {"web ", "Invalid app name \"web \": spaces at either end are not allowed"},
      {" ", "Invalid app name \" \": spaces at either end are not allowed"},
  };
  for (const auto& c : cases) {
    // The name is judged before the VIP.
    auto a = NewApp(c.name, "bad", {}, {}, {}, "http");
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error().message(), c.error);
  }
}

// A port that cannot be bound made the probe pass for ever, and iptables reads "080" as
// octal: only decimal 1-65535 (and, for port monitors, a service name the host knows).
TEST(NewApp, PortsOfMonitorsAndNatEntries) {
  // Both ends of the range pass, and the protocol may be in capitals. The rows with http, domain
  // and ssh need those names in the services database of the machine that runs the test.
  for (const char* ok : {"port:tcp:1", "port:tcp:65535", "port:udp:53", "port:tcp:http",
                         "port:udp:domain", "port:TCP:ssh"})
    EXPECT_TRUE(NewApp("web", "10.1.1.0/24", {}, {ok}, {}, "http")) << ok;
  // "port:tcp:" and "port::" have the three parts the grammar wants, so they get past the part
  // count and fail on their empty port. That is why they give this message and not "must specify
  // proto:port".
  for (const char* bad : {"port:tcp:0", "port:tcp:65536", "port:tcp:-1", "port:tcp:99999999999",
                          "port:tcp:abc", "port:tcp:080", "port:tcp:+80", "port:tcp: 80",
                          "port:tcp:80 ", "port:tcp:", "port::", "port:tcp:0x50"}) {
    auto a = NewApp("web", "10.1.1.0/24", {}, {bad}, {}, "http");
    ASSERT_FALSE(a) << bad;
    EXPECT_EQ(a.error().message(),
              "Invalid port monitor \"" + std::string(bad) +
                  "\": the port must be 1-65535 in decimal or a service name the host knows");
  }
  // An entry has one port or two, and both limits of the range are accepted in either form.
  auto nat = NewApp("web", "10.1.1.0/24", {}, {}, {"tcp:1", "udp:53:5353", "tcp:65535:1"}, "http");
  ASSERT_TRUE(nat);
  EXPECT_EQ((*nat)->NatEntries.size(), 3u);
  // Unlike port monitors, NAT entries take no service names, so "tcp:http" is refused. Each bad
  // entry follows a valid "tcp:80", which shows that checking goes on past the first entry.
  for (const char* bad : {"tcp:0", "tcp:80:65536", "tcp:http", "tcp:80:-1", "tcp:080:80", "tcp::80",
                          "tcp:", "tcp:80:", "udp:99999999999"}) {
    auto a = NewApp("web", "10.1.1.0/24", {}, {}, {"tcp:80", bad}, "http");
    ASSERT_FALSE(a) << bad;
    EXPECT_EQ(a.error().message(),
              "Invalid NAT entry \"" + std::string(bad) + "\": ports must be 1-65535 in decimal");
  }
  // A rule the host tool would refuse every second, or one no rule command installs, is refused
  // where it enters.
  struct Refused {
    // Protocols are matched in lower case here, although a port monitor accepts "TCP". An empty
    // protocol, as in ":80:80", has the right number of parts and so fails on the protocol, while
    // one part or four fails on the form.
    const char* entry;
    const char* why;
  } refused[] = {
      {"icmp:1:1", "the protocol must be tcp or udp"},
      {"TCP:80", "the protocol must be tcp or udp"},
      {":80:80", "the protocol must be tcp or udp"},
      {"tcp:80:8080:1", "must be protocol:port or protocol:port:port"},
      {"tcp", "must be protocol:port or protocol:port:port"},
      {"", "must be protocol:port or protocol:port:port"},
  };
  for (const auto& c : refused) {
    auto a = NewApp("web", "10.1.1.0/24", {}, {}, {"tcp:80", c.entry}, "http");
    ASSERT_FALSE(a) << c.entry;
    EXPECT_EQ(a.error().message(), fmt::format("Invalid NAT entry \"{}\": {}", c.entry, c.why));
  }
  // Leading zeros are refused even when the number itself is in range.
  EXPECT_TRUE(IsDecimalPort("8080"));
  EXPECT_FALSE(IsDecimalPort("008080"));
}

TEST(NewApp, PerAppLimits) {
  // The lists repeat one text, so the limit counts entries as given and duplicates are not merged:
  // 64 pass and the 65th is refused.
  Strings monitors(64, "port:tcp:80"), nats(64, "tcp:80");
  EXPECT_TRUE(NewApp("web", "10.1.1.0/24", {}, monitors, nats, "http"));
  monitors.push_back("port:tcp:80");
  auto tooManyMonitors = NewApp("web", "10.1.1.0/24", {}, monitors, {}, "http");
  ASSERT_FALSE(tooManyMonitors);
  EXPECT_EQ(tooManyMonitors.error().message(), "Too many monitors: 65, at most 64 per app");
  // Grows the 64 entries to 3000. The monitor list is empty in the next call so that its own limit
  // cannot be the one reported.
  nats.resize(3000, "tcp:80");
  auto tooManyNats = NewApp("web", "10.1.1.0/24", {}, {}, nats, "http");
  ASSERT_FALSE(tooManyNats);
  EXPECT_EQ(tooManyNats.error().message(), "Too many NAT entries: 3000, at most 64 per app");
}

// Kind words are case-sensitive, and a text of no known kind is accepted as Monitor_UNKNOWN with
// empty fields instead of being refused. The protocol keeps its spelling and may be sctp, "exec:"
// gives an empty command, and whatever follows "consul:" is dropped.
TEST(NewApp, MonitorGrammar) {
  struct Case {
    const char* text;
    MonitorType type;
    const char *protocol, *port, *cmd;
    const char* kind;
  } cases[] = {
      {"port:tcp:80", Monitor_PORT, "tcp", "80", "", "port"},
      {"port:TCP:http", Monitor_PORT, "TCP", "http", "", "port"},
      {"port:sctp:65535", Monitor_PORT, "sctp", "65535", "", "port"},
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

// The given texts are kept beside the parsed forms: Nats holds the strings and NatEntries the
// split entries, where "tcp:80" uses its single port for both sides. Monitors stay in the order
// given.
TEST(NewApp, KeepsFieldsAsGiven) {
  Strings nats = {"tcp:80", "udp:53:5353"};
  auto a = MustApp("web", "10.1.1.5/24", {"port:tcp:80", "consul", "exec:true"}, nats,
                   {"65000:100", "65000:200"}, "consul");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Name, "web");
  EXPECT_EQ(a->Nats, nats);
  EXPECT_EQ(a->Source, "consul");
  // The community texts stay in VipConfig, and Vip holds them as 32-bit numbers with the first
  // part in the high 16 bits: 65000 * 65536 + 100 = 4259840100.
  EXPECT_EQ(a->VipConfig->BgpCommunities, (Strings{"65000:100", "65000:200"}));
  // Converted once, where the app enters.
  EXPECT_EQ(a->Vip->Communities, (std::vector<std::uint32_t>{4259840100u, 4259840200u}));
  EXPECT_EQ(a->NatEntries, (std::vector<NatEntry>{{"tcp", "80", "80"}, {"udp", "53", "5353"}}));
  ASSERT_EQ(a->Monitors.size(), 3u);
  EXPECT_EQ(a->Monitors[0]->Type, Monitor_PORT);
  EXPECT_EQ(a->Monitors[1]->Type, Monitor_CONSUL);
  EXPECT_EQ(a->Monitors[2]->Type, Monitor_EXEC);
}

// The map covers the kinds written as a plain word. URL monitors have types too, but no entry
// here.
TEST(MonitorType, Map) {
  const auto& m = MonitorMap();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at("port"), Monitor_PORT);
  EXPECT_EQ(m.at("exec"), Monitor_EXEC);
  EXPECT_EQ(m.at("consul"), Monitor_CONSUL);
  // The numeric values are pinned as well, so reordering the enum breaks this test.
  EXPECT_EQ(Monitor_PORT, 1);
  EXPECT_EQ(Monitor_EXEC, 2);
  EXPECT_EQ(Monitor_CONSUL, 3);
  // A value outside the enum still gives a printable word.
  EXPECT_EQ(String(MonitorType(7)), "unknown");
}

// The two apps differ in source, monitor order and the host bits of the VIP, which are cleared
// before comparing. Both directions are checked because Equal is not symmetric for every pair; see
// OneSidedOnRepeatedMonitors.
TEST(AppEqual, IgnoresSourceAndMonitorOrder) {
  auto a = MustApp("web", "10.1.1.5/24", {"port:tcp:80", "exec:true"}, {"tcp:80"}, {"1:1"}, "http");
  auto b =
      MustApp("web", "10.1.1.7/24", {"exec:true", "port:tcp:80"}, {"tcp:80"}, {"1:1"}, "consul");
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_TRUE(b->Equal(*a));
}

// A re-registration that would change the host's NAT rules or the announced communities is a
// new definition, not the same app.
TEST(AppEqual, NatEntriesAndCommunitiesCount) {
  // Each row below changes either the NAT entries or the communities and leaves the other alone.
  // Two rows merely swap the order, so for these lists, unlike monitors, order counts.
  auto a = MustApp("web", "10.1.1.0/24", {"port:tcp:80"}, {"tcp:80", "udp:53:5353"},
                   {"65000:1", "65000:2"});
  struct Case {
    Strings nats, communities;
  } cases[] = {
      {{"tcp:80"}, {"65000:1", "65000:2"}},
      {{"tcp:80", "udp:53:5354"}, {"65000:1", "65000:2"}},
      {{"udp:53:5353", "tcp:80"}, {"65000:1", "65000:2"}},
      {{"tcp:80", "udp:53:5353"}, {"65000:1"}},
      {{"tcp:80", "udp:53:5353"}, {"65000:2", "65000:1"}},
      {{"tcp:80", "udp:53:5353"}, {}},
  };
  for (const auto& c : cases) {
    auto o = MustApp("web", "10.1.1.0/24", {"port:tcp:80"}, c.nats, c.communities);
    EXPECT_FALSE(a->Equal(*o)) << o->String();
    EXPECT_FALSE(o->Equal(*a)) << o->String();
  }
}

// Each row departs from the base in one respect: name, network, prefix length, monitor protocol,
// monitor port or number of monitors. The last row repeats the same monitor, so a difference in
// count alone makes the apps unequal.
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

// Degraded monitors: their own list, compared like the monitors, shown after them when there
// are any, refused like a monitor (and an exec one gated like one).
TEST(DegradedMonitors, CountForEqualityTextAndGates) {
  auto base = MustApp("web", "10.1.1.0/24", {"port:tcp:80"}, {}, {}, "http");
  EXPECT_EQ(*WithDegradedMonitors(base, {}), base);  // none: the same app
  // Gives a new app and leaves the base as it was, which the check of the base's text further down
  // confirms.
  auto graded = *WithDegradedMonitors(base, {"port:tcp:81", "exec:true"});
  EXPECT_FALSE(base->Equal(*graded));
  EXPECT_FALSE(graded->Equal(*base));
  EXPECT_TRUE(graded->Equal(**WithDegradedMonitors(base, {"exec:true", "port:tcp:81"})));
  EXPECT_FALSE(graded->Equal(**WithDegradedMonitors(base, {"port:tcp:82", "exec:true"})));
  EXPECT_EQ(graded->String(),
            "Name: web, Vip: 10.1.1.0/24, VipConf: {[]}, Monitors: [port:tcp:80], "
            "DegradedMonitors: [port:tcp:81 exec:true], Nats: [], Source: http");
  EXPECT_EQ(base->String().find("Degraded"), std::string::npos);
  // The monitor's own refusal text is kept and gets a prefix that tells which of the two lists it
  // came from.
  auto bad = WithDegradedMonitors(base, {"port:tcp"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "degraded monitor: Invalid port monitor, must specify proto:port");
  // The degraded list has the same limit as the monitor list; one entry above it is refused.
  EXPECT_FALSE(WithDegradedMonitors(base, Strings(kMaxMonitorsPerApp + 1, "port:tcp:81")));
  // The app's source is "http" and its one exec monitor is in the degraded list, so the gate has
  // to look at that list as well as at the ordinary monitors.
  EXPECT_FALSE(CheckExecMonitorAllowed(*graded, false));
  EXPECT_TRUE(CheckExecMonitorAllowed(*graded, true));
}

// With equal counts, Equal asks whether each monitor of the argument is found in the app it is
// called on. Both monitors of b are "port:tcp:80", which a has, so a equals b; but b lacks
// "exec:true", so b does not equal a. With repeated monitors the answer depends on which side is
// asked.
TEST(AppEqual, OneSidedOnRepeatedMonitors) {
  auto a = MustApp("web", "10.0.0.0/24", {"port:tcp:80", "exec:true"});
  auto b = MustApp("web", "10.0.0.0/24", {"port:tcp:80", "port:tcp:80"});
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_FALSE(b->Equal(*a));
}

// Starts from one port monitor and changes a single field at a time, including fields a port
// monitor does not use, such as the command and the URL.
TEST(MonitorEqual, ComparesEveryField) {
  auto make = [](MonitorType type, const char* port, const char* proto, const char* cmd,
                 const char* url = "") {
    Monitor m;
    m.Type = type;
    m.Port = port;
    m.Protocol = proto;
    m.Cmd = cmd;
    m.Url = url;
    return m;
  };
  Monitor m = make(Monitor_PORT, "80", "tcp", "");
  EXPECT_TRUE(m.Equal(make(Monitor_PORT, "80", "tcp", "")));
  EXPECT_FALSE(m.Equal(make(Monitor_EXEC, "80", "tcp", "")));
  EXPECT_FALSE(m.Equal(make(Monitor_PORT, "81", "tcp", "")));
  EXPECT_FALSE(m.Equal(make(Monitor_PORT, "80", "udp", "")));
  EXPECT_FALSE(m.Equal(make(Monitor_PORT, "80", "tcp", "x")));
  EXPECT_FALSE(m.Equal(make(Monitor_PORT, "80", "tcp", "", "http://127.0.0.1/")));
  Monitors list;
  list.push_back(std::make_shared<const Monitor>(make(Monitor_EXEC, "", "", "true")));
  EXPECT_FALSE(list.Contains(m));
  // A separate copy of m goes into the list, so finding it proves that Contains compares content
  // and not pointers.
  list.push_back(std::make_shared<const Monitor>(m));
  EXPECT_TRUE(list.Contains(m));
}

// Empty lists print as [], and an app without communities shows {[]}. The VIP appears in its
// cleared form, and a monitor of unknown kind prints as "unknown", so its original text "PORT:x"
// is lost here.
TEST(AppString, TextForm) {
  EXPECT_EQ(MustApp("web", "10.0.0.1/32", {})->String(),
            "Name: web, Vip: 10.0.0.1/32, VipConf: {[]}, Monitors: [], Nats: [], Source: http");
  EXPECT_EQ(MustApp("web", "10.1.1.5/24", {"port:tcp:80", "exec:true", "consul", "PORT:x"},
                    {"tcp:80", "udp:53:5353"}, {"65000:100", "65000:200"}, "config")
                ->String(),
            "Name: web, Vip: 10.1.1.0/24, VipConf: {[65000:100 65000:200]}, Monitors: "
            "[port:tcp:80 exec:true consul unknown], Nats: [tcp:80 udp:53:5353], Source: config");
}

// Large communities: parsed in order where the app enters, refused with the text when one is
// not GA:LD1:LD2; they count for equality and show in the text form.
TEST(NewApp, LargeCommunities) {
  // Varies the large communities alone; the ordinary community and the rest of the app stay fixed,
  // so any inequality below comes from that list.
  auto make = [](Strings large) {
    config::VipConfig v;
    v.BgpCommunities = {"65000:1"};
    v.LargeCommunities = std::move(large);
    return NewApp("web", "10.1.1.0/24", v, {"port:tcp:80"}, {}, "http");
  };
  // The second value uses both ends of the 32-bit range, 0 and 4294967295.
  auto a = make({"65000:2:3", "1:0:4294967295"});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ((*a)->Vip->LargeCommunities,
            (std::vector<base::LargeCommunity>{{65000, 2, 3}, {1, 0, 4294967295u}}));
  EXPECT_EQ((*a)->String(),
            "Name: web, Vip: 10.1.1.0/24, VipConf: {[65000:1] large:[65000:2:3 1:0:4294967295]}, "
            "Monitors: [port:tcp:80], Nats: [], Source: http");
  // None, one fewer, and the same two in reverse order: all differ from the original, so order
  // counts here as it does for ordinary communities.
  for (const Strings& other :
       {Strings{}, Strings{"65000:2:3"}, Strings{"1:0:4294967295", "65000:2:3"}}) {
    auto o = make(other);
    ASSERT_TRUE(o);
    EXPECT_FALSE((*a)->Equal(**o)) << (*o)->String();
  }
  EXPECT_TRUE((*a)->Equal(**make({"65000:2:3", "1:0:4294967295"})));

  // A valid first entry does not save the list; the message quotes the entry that failed.
  auto bad = make({"65000:2:3", "65000:2"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid large community \"65000:2\": want GA:LD1:LD2, three decimal numbers of 0 to "
            "4294967295");
}

// ParseNat splits on colons and checks nothing but the number of parts, two or three. "TCP:x:"
// therefore passes with an empty last port, and "::::" fails because it makes five parts. The
// rules for protocols and port numbers are applied by NewApp, so code that calls ParseNat directly
// does not get them.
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

// With the setting off, an exec monitor passes for source "config" alone; with it on, the remote
// sources pass too.
TEST(ExecGate, OnlyConfigAppsUnlessEnabled) {
  auto withExec = [](const std::string& source) {
    return MustApp("web", "10.0.0.0/24", {"port:tcp:80", "exec:true"}, {}, {}, source);
  };
  EXPECT_TRUE(CheckExecMonitorAllowed(*withExec("config"), false));
  EXPECT_TRUE(CheckExecMonitorAllowed(*withExec("http"), true));
  EXPECT_TRUE(CheckExecMonitorAllowed(*withExec("consul"), true));
  // An empty source is treated as remote, so an app whose origin was not filled in does not slip
  // through the gate.
  for (const char* source : {"http", "consul", ""}) {
    auto r = CheckExecMonitorAllowed(*withExec(source), false);
    ASSERT_FALSE(r) << source;
    EXPECT_NE(r.error().message().find("agent.enable_remote_exec_monitors"), std::string::npos);
  }
  // An app without exec monitors passes whatever its source.
  auto noExec = MustApp("web", "10.0.0.0/24", {"port:tcp:80", "consul"}, {}, {}, "http");
  EXPECT_TRUE(CheckExecMonitorAllowed(*noExec, false));
}

// URL monitors: the text is kept as given and parsed once; a refused URL refuses the app.
TEST(NewApp, UrlMonitors) {
  // The parsed form is held in Http or Dns according to the type, while String() still gives back
  // the full text, options included.
  auto a = MustApp("web", "10.0.0.1/32",
                   {"http://127.0.0.1:8080/healthz#status=200", "dns://127.0.0.1/www.example.org"});
  ASSERT_TRUE(a);
  const Monitor& h = *a->Monitors[0];
  EXPECT_EQ(h.Type, Monitor_HTTP);
  EXPECT_EQ(String(h.Type), "http");
  EXPECT_EQ(h.String(), "http://127.0.0.1:8080/healthz#status=200");
  ASSERT_TRUE(h.Http);
  EXPECT_EQ(h.Http->port, 8080);
  const Monitor& d = *a->Monitors[1];
  EXPECT_EQ(d.Type, Monitor_DNS);
  EXPECT_EQ(String(d.Type), "dns");
  ASSERT_TRUE(d.Dns);
  EXPECT_EQ(d.Dns->name, "www.example.org");
  // Two URLs that differ only in their options are different monitors.
  auto b = MustApp("web", "10.0.0.1/32",
                   {"http://127.0.0.1:8080/healthz#status=201", "dns://127.0.0.1/www.example.org"});
  ASSERT_TRUE(b);
  EXPECT_FALSE(a->Equal(*b));
  auto bad = NewApp("web", "10.0.0.1/32", {}, {"https://"}, {}, "http");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid monitor specified: https monitor needs a host");
  // A misspelt option is refused by name and not ignored, so a check cannot quietly run without
  // the condition it was given.
  auto typo = NewApp("web", "10.0.0.1/32", {}, {"http://127.0.0.1/#stauts=200"}, {}, "http");
  ASSERT_FALSE(typo);
  EXPECT_EQ(typo.error().message(), "unknown option 'stauts' in http monitor");
}

TEST(TargetGate, UrlMonitorsCheckOnlyThisHostUnlessAllowed) {
  // Replaces the lookup of the host's addresses with one fixed address, so the result does not
  // depend on the machine that runs the test.
  auto isLocal = [](const base::IPAddr& a) { return a == base::ParseIP("198.51.100.10"); };
  struct Case {
    const char* monitor;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:8080/", true},         // loopback
      {"http://127.3.4.5/", true},              // all of 127/8
      {"https://[::1]:8443/", true},            // IPv6 loopback
      {"http://10.0.0.9/", true},               // inside the app's own VIP
      {"dns://198.51.100.10/a.example", true},  // an address of the host
      {"http://203.0.113.5/", false},
      {"dns://8.8.8.8/a.example", false},
      {"port:tcp:80", true},  // not a URL monitor
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.monitor);
    auto app = MustApp("web", "10.0.0.0/24", {c.monitor}, {}, {}, "http");
    ASSERT_TRUE(app);
    // False means remote targets are not allowed, so the row's own expectation applies. The last
    // check of the loop passes true, and then every row is accepted, the remote addresses
    // included.
    auto r = CheckMonitorTargetsAllowed(*app, false, isLocal);
    EXPECT_EQ(bool(r), c.allowed);
    if (!r) {
      EXPECT_NE(r.error().message().find("agent.allow_remote_check_targets"), std::string::npos);
    }
    EXPECT_TRUE(CheckMonitorTargetsAllowed(*app, true, isLocal));
  }
}

}  // namespace
}  // namespace controller
