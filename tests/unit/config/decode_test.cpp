/*
 * Feeds short YAML texts to DecodeConfig and compares the resulting Config, or the text of the
 * refusal, with what is expected. One helper takes input that must load and another takes input
 * that must be refused; both record a failure without ending the test, so the caller goes on with
 * an empty Config or string. Some tests pass decoded values on to EffectivePeers or
 * ChangedSettings, and one checks the path helpers without YAML. The tests share no state and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "config/path.h"
#include "config/scalar.h"

namespace config {
namespace {

using namespace std::chrono_literals;

// Decodes text that must load. On refusal it reports the text with the error and returns a default
// Config, so a caller that indexes a list must first ASSERT its size.
Config Ok(const std::string& yaml) {
  auto r = DecodeConfig(yaml);
  EXPECT_TRUE(r) << yaml << "\n" << (r ? "" : r.error().message());
  return r ? *r : Config{};
}

// Decodes text that must be refused and returns the message. If the text loads, the result is
// empty, so a caller's search for a phrase or its check for a non-empty message fails as well.
std::string Err(const std::string& yaml) {
  auto r = DecodeConfig(yaml);
  EXPECT_FALSE(r) << yaml;
  return r ? "" : r.error().message();
}

TEST(Decode, ExampleFile) {
  // A file that can't be opened leaves the stream empty, and empty text decodes without error. A
  // wrong path therefore shows up as wrong values below, starting with ListenAddr, and not as a
  // refusal.
  std::ifstream in(VSP_EXAMPLE_CONFIG);
  std::stringstream ss;
  ss << in.rdbuf();
  Config c = Ok(ss.str());
  EXPECT_EQ(c.Agent.ListenAddr, "unix:/run/vipagent/api.sock");
  EXPECT_EQ(c.Agent.MonitorInterval, 10s);
  EXPECT_EQ(c.Agent.CleanupTimer, 15min);
  EXPECT_EQ(c.Agent.ConsulQueryInterval, 1min);
  EXPECT_EQ(c.Agent.ConsulAddr, "");
  EXPECT_FALSE(c.Agent.EnableRemoteExecMonitors);
  EXPECT_EQ(c.Bgp.LocalAS, 65001);
  EXPECT_EQ(c.Bgp.PeerAS, 65000);
  EXPECT_EQ(c.Bgp.Communities, std::vector<std::string>{"65001:100"});
  EXPECT_EQ(c.Bgp.Origin, "igp");
  // Compared as an optional, so a delay written as 0 must be present: an absent key would give an
  // empty optional, which is not equal to one holding 0s.
  EXPECT_EQ(c.Bgp.Settings.FirstConnectDelay, std::optional<base::Duration>(0s));
  EXPECT_EQ(c.Bgp.Settings.IdleHold, std::optional<base::Duration>(1s));
  EXPECT_EQ(c.Bgp.Settings.ConnectRetry, std::optional<base::Duration>(5s));
  EXPECT_TRUE(c.Bgp.Settings.Bfd.Enabled);
  EXPECT_EQ(c.Bgp.Settings.Bfd.MinTx, 300ms);
  EXPECT_EQ(c.Bgp.Settings.Bfd.MinRx, 300ms);
  EXPECT_EQ(c.Bgp.Settings.Bfd.Multiplier, 3);
  ASSERT_EQ(c.Apps.size(), 1u);
  EXPECT_EQ(c.Apps[0].Name, "web");
  EXPECT_EQ(c.Apps[0].Vip, "192.0.2.10/32");
  EXPECT_EQ(c.Apps[0].VipConfig.BgpCommunities, std::vector<std::string>{"65001:200"});
  EXPECT_EQ(c.Apps[0].Monitors, std::vector<std::string>{"port:tcp:8080"});
  EXPECT_EQ(c.Apps[0].Nats, std::vector<std::string>{"tcp:80:8080"});
}

TEST(Decode, EmptyAndCommentsOnly) {
  // Four ways to write a document without content, "~" being YAML's null. They load as a zero
  // Config and are not refused.
  for (const char* text : {"", "# nothing\n", "---\n", "~\n"}) {
    Config c = Ok(text);
    EXPECT_EQ(c.Agent.ListenAddr, "");
    EXPECT_EQ(c.Agent.MonitorInterval, 0ns);
    EXPECT_TRUE(c.Apps.empty());
    EXPECT_EQ(c.Bgp.LocalAS, 0);
  }
}

// A number without a unit counts nanoseconds: 30 is 30ns, 30000000000 is 30s and 1e9 is 1s. A
// fraction is cut, so 2.9 gives 2ns. Text with units adds up its parts, 1m30s being 90s, and
// negative values pass.
TEST(Decode, Durations) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"30s", 30s},     {"30000000000", 30s}, {"30", 30ns},      {"1m30s", 90s},
      {"0s", 0ns},      {"0", 0ns},           {"1.5h", 90min},   {"250ms", 250ms},
      {"\"10s\"", 10s}, {"-2us", -2us},       {"1_000", 1000ns}, {"0x10", 16ns},
      {"2.9", 2ns},     {"1e9", 1s},          {"~", 0ns},        {"", 0ns},
  };
  for (const auto& c : cases) {
    // The case text is pasted in as it stands, so its own quotes reach the parser. The empty case
    // leaves the key without a value, which YAML reads as null and which gives 0.
    Config conf = Ok(std::string("agent:\n  monitor_interval: ") + c.text + "\n");
    EXPECT_EQ(conf.Agent.MonitorInterval, c.want) << c.text;
  }
  // Quoting turns a number into text, and duration text needs a unit: "10" is refused here
  // although a bare 30 and a quoted "10s" load above.
  for (const char* bad : {"\"10\"", "10 s", "ten", "true", "[1]", "{a: 1}", ".inf"})
    EXPECT_NE(Err(std::string("agent:\n  cleanup_timer: ") + bad + "\n").find("line 2:"),
              std::string::npos)
        << bad;
  EXPECT_EQ(Ok("agent: {}\n").Agent.ConsulQueryInterval, 0ns);
}

// Integers may carry underscores and a base prefix, and a plain leading zero means octal: 017 and
// 0o17 both give 1*8+7 = 15. Fractions are cut toward zero, so -1.9 gives -1 and not -2.
TEST(Decode, Integers) {
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"65000", 65000},
      {"-5", -5},
      {"+5", 5},
      {"4_200_000_000", 4200000000},
      {"0x10", 16},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"-0x10", -16},
      {"1.9", 1},
      {"-1.9", -1},
      {"1e3", 1000},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"~", 0},
      {"null", 0},
  };
  // Decoding checks the form of the number and not whether it makes a usable AS: -5 and the
  // smallest 64-bit value arrive in LocalAS unchanged.
  for (const auto& c : cases)
    EXPECT_EQ(Ok(std::string("bgp:\n  local_as: ") + c.text + "\n").Bgp.LocalAS, c.want) << c.text;
  // Quotes or a !!str tag make the same digits text, which is refused for an integer.
  // 9223372036854775808 is one above the 64-bit maximum and must be refused, not wrapped to a
  // negative value.
  for (const char* bad : {"\"65000\"", "'65000'", "!!str 65000", "abc", "true",
                          "9223372036854775808", "1e30", ".nan", "[1]", "10s"})
    EXPECT_NE(Err(std::string("bgp:\n  peer_as: ") + bad + "\n").find("line 2: bgp.peer_as:"),
              std::string::npos)
        << bad;
}

// Text fields keep the spelling of the source, whatever type YAML would give the scalar: 0x10
// stays "0x10" and does not become "16". Null gives the empty text.
TEST(Decode, TextsAsWritten) {
  Config c =
      Ok("bgp:\n  origin: 65000\n  local_ip: true\n  peer_ip: 0x10\n"
         "agent:\n  listen_addr: \"quoted: text\"\n  consul_addr: ~\n");
  EXPECT_EQ(c.Bgp.Origin, "65000");
  EXPECT_EQ(c.Bgp.LocalIP, "true");
  EXPECT_EQ(c.Bgp.PeerIP, "0x10");
  EXPECT_EQ(c.Agent.ListenAddr, "quoted: text");
  EXPECT_EQ(c.Agent.ConsulAddr, "");
  EXPECT_NE(Err("agent:\n  listen_addr: [a]\n").find("line 2: agent.listen_addr:"),
            std::string::npos);
}

TEST(Decode, ListsAndScalars) {
  Config c = Ok("apps:\n  - name: a\n    monitors: [port:tcp:80, 'exec:true', 5]\n    nats: ~\n");
  ASSERT_EQ(c.Apps.size(), 1u);
  // List items follow the same rule as single texts, so the bare 5 becomes "5". A null list, as in
  // nats, is simply empty.
  EXPECT_EQ(c.Apps[0].Monitors, (std::vector<std::string>{"port:tcp:80", "exec:true", "5"}));
  EXPECT_TRUE(c.Apps[0].Nats.empty());
  // A single text is not taken as a list of one item; it has to be written inside a list.
  std::string e = Err("apps:\n  - name: a\n    monitors: port:tcp:80\n");
  EXPECT_NE(
      e.find("line 3: apps[0].monitors: cannot decode value \"port:tcp:80\" as list of texts"),
      std::string::npos)
      << e;
  EXPECT_NE(Err("bgp:\n  communities:\n    - [1, 2]\n").find("line 3: bgp.communities[0]"),
            std::string::npos);
  // The same mismatch at the top: a scalar where a list or record belongs is reported under its
  // key, and a wrong root, having no key, is called "document".
  EXPECT_NE(Err("apps: web\n").find("line 1: apps:"), std::string::npos);
  EXPECT_NE(Err("agent: 5\n").find("line 1: agent:"), std::string::npos);
  EXPECT_NE(Err("- a\n- b\n").find("line 1: document:"), std::string::npos);
}

// bgp.large_communities and an app's vip_config.large_communities: texts as written, each
// checked, a bad one refused with its line and the reason.
TEST(Decode, LargeCommunities) {
  Config c =
      Ok("bgp:\n  large_communities: ['65000:1:2', 4200000000:0:7]\n"
         "apps:\n  - name: web\n    vip_config:\n      bgp_communities: ['65000:1']\n"
         "      large_communities: ['65000:3:4']\n");
  EXPECT_EQ(c.Bgp.LargeCommunities, (std::vector<std::string>{"65000:1:2", "4200000000:0:7"}));
  ASSERT_EQ(c.Apps.size(), 1u);
  EXPECT_EQ(c.Apps[0].VipConfig.BgpCommunities, (std::vector<std::string>{"65000:1"}));
  EXPECT_EQ(c.Apps[0].VipConfig.LargeCommunities, (std::vector<std::string>{"65000:3:4"}));
  EXPECT_EQ(Err("bgp:\n  large_communities:\n    - '1:2:3'\n    - '1:2'\n"),
            "unmarshal errors:\n  line 4: bgp.large_communities[1]: cannot decode quoted text "
            "\"1:2\" as large community: want GA:LD1:LD2, three decimal numbers of 0 to "
            "4294967295");
  std::string e = Err("apps:\n  - name: web\n    vip_config:\n      large_communities: [a:b:c]\n");
  EXPECT_NE(e.find("line 4: apps[0].vip_config.large_communities[0]: cannot decode value "
                   "\"a:b:c\" as large community"),
            std::string::npos)
      << e;
  EXPECT_NE(Err("bgp:\n  large_communities: 1:2:3\n").find("as list of texts"), std::string::npos);
  // A list item among the texts: the texts after it are still judged at their own index.
  e = Err("bgp:\n  large_communities: [[1], '1:2:3', x]\n");
  EXPECT_NE(e.find("bgp.large_communities[0]: cannot decode"), std::string::npos) << e;
  EXPECT_NE(e.find("bgp.large_communities[2]: cannot decode value \"x\" as large community"),
            std::string::npos)
      << e;
  // The good text sits between two refused items and must not be blamed for either of them.
  EXPECT_EQ(e.find("large_communities[1]"), std::string::npos) << e;
  Config d = Ok("bgp:\n  large_communities: ['65000:1:3']\n");
  // The configs also differ in their apps, c having one and d none, yet the bgp key alone is
  // reported.
  EXPECT_EQ(ChangedSettings(c, d), (std::vector<std::string>{"bgp.large_communities"}));
}

TEST(Decode, RouteAttributesPerState) {
  // An app writes route beside vip_config, not inside it, yet it is stored in VipConfig.Route.
  // Decoding vip_config afterwards, as in the app web, must not reset what route has already
  // filled in.
  Config c =
      Ok("bgp:\n  route:\n    up: {med: 10, as_path_prepend: 2, communities: ['65000:7'],"
         " large_communities: ['65000:1:2'], local_pref: 50}\n    down: withdraw\n"
         "apps:\n  - name: web\n    route:\n      up: {local_pref: 200}\n      down: withdraw\n"
         "    vip_config: {bgp_communities: ['65000:1']}\n"
         "  - name: db\n");
  ASSERT_TRUE(c.Bgp.Route.Up);
  EXPECT_EQ(c.Bgp.Route.Up->Med, 10);
  EXPECT_EQ(c.Bgp.Route.Up->AsPathPrepend, 2);
  EXPECT_EQ(c.Bgp.Route.Up->LocalPref, 50);
  EXPECT_EQ(c.Bgp.Route.Up->Communities, (std::vector<std::string>{"65000:7"}));
  EXPECT_EQ(c.Bgp.Route.Up->LargeCommunities, (std::vector<std::string>{"65000:1:2"}));
  EXPECT_EQ(c.Bgp.Route.Down, DownAction::Withdraw);
  ASSERT_EQ(c.Apps.size(), 2u);
  // The app's route: kept whether it comes before or after vip_config.
  ASSERT_TRUE(c.Apps[0].VipConfig.Route.Up);
  EXPECT_EQ(c.Apps[0].VipConfig.Route.Up->LocalPref, 200);
  // The bgp level sets med to 10, but decoding doesn't copy that into the app's own route: its Med
  // stays unset.
  EXPECT_FALSE(c.Apps[0].VipConfig.Route.Up->Med);
  EXPECT_EQ(c.Apps[0].VipConfig.Route.Down, DownAction::Withdraw);
  EXPECT_EQ(c.Apps[0].VipConfig.BgpCommunities, (std::vector<std::string>{"65000:1"}));
  // Likewise, an app without a route keeps the default RouteConfig even though bgp.route is given.
  EXPECT_EQ(c.Apps[1].VipConfig.Route, RouteConfig{});

  struct Case {
    const char* yaml;
    // Part of the expected message. The numbers sit just outside their ranges: 4294967296 is one
    // above the largest med, and 33 is one above the largest as_path_prepend of 32.
    const char* refusal;
  } bad[] = {
      {"bgp:\n  route:\n    up: {med: -1}\n",
       "bgp.route.up.med: cannot decode value \"-1\" as integer: want 0-4294967295"},
      {"bgp:\n  route:\n    up: {med: 4294967296}\n", "want 0-4294967295"},
      {"bgp:\n  route:\n    up: {as_path_prepend: 33}\n",
       "bgp.route.up.as_path_prepend: cannot decode value \"33\" as integer: want 0-32"},
      {"bgp:\n  route:\n    down: keep\n",
       "bgp.route.down: cannot decode value \"keep\" as down action: want withdraw"},
      {"bgp:\n  route:\n    up: {large_communities: ['1:2']}\n",
       "bgp.route.up.large_communities[0]"},
      {"apps:\n  - name: web\n    route: {up: {med: x}}\n",
       "apps[0].route.up.med: cannot decode value \"x\" as integer"},
      {"bgp:\n  route:\n    degraded: {med: x}\n",
       "bgp.route.degraded.med: cannot decode value \"x\" as integer"},
      {"bgp:\n  route:\n    degraded: [1]\n", "bgp.route.degraded: cannot decode"},
      {"apps:\n  - name: web\n    route: {down: [1]}\n",
       "apps[0].route.down: cannot decode a sequence as down action: want withdraw or a record"},
      {"apps:\n  - name: web\n    route: {down: {as_path_prepend: 40}}\n",
       "apps[0].route.down.as_path_prepend: cannot decode value \"40\" as integer: want 0-32"},
      {"apps:\n  - name: web\n    degraded_monitors: exec:true\n", "apps[0].degraded_monitors"},
  };
  for (const auto& b : bad) {
    // Puts the YAML into the failure output of both the decode and the search, since the cases
    // share these lines.
    SCOPED_TRACE(b.yaml);
    auto e = Err(b.yaml);
    EXPECT_NE(e.find(b.refusal), std::string::npos) << e;
  }
  // The degraded state and a down route kept announced, as defaults and per app.
  Config states =
      Ok("bgp:\n  route:\n    degraded: {med: 100, large_communities: ['65000:1:2']}\n"
         "    down: {med: 1000, as_path_prepend: 3}\n"
         "apps:\n  - name: web\n    degraded_monitors: ['exec:test -e /ok']\n"
         "    route: {degraded: {as_path_prepend: 1}, down: withdraw}\n");
  ASSERT_TRUE(states.Bgp.Route.Degraded);
  EXPECT_EQ(states.Bgp.Route.Degraded->Med, 100);
  EXPECT_EQ(states.Bgp.Route.Degraded->LargeCommunities, (std::vector<std::string>{"65000:1:2"}));
  // The form of down picks the action: the word withdraw gives Withdraw, while a record gives
  // Announce and puts its attributes into DownAttrs.
  EXPECT_EQ(states.Bgp.Route.Down, DownAction::Announce);
  EXPECT_EQ(states.Bgp.Route.DownAttrs.Med, 1000);
  EXPECT_EQ(states.Bgp.Route.DownAttrs.AsPathPrepend, 3);
  ASSERT_EQ(states.Apps.size(), 1u);
  EXPECT_EQ(states.Apps[0].DegradedMonitors, (std::vector<std::string>{"exec:test -e /ok"}));
  ASSERT_TRUE(states.Apps[0].VipConfig.Route.Degraded);
  EXPECT_EQ(states.Apps[0].VipConfig.Route.Degraded->AsPathPrepend, 1);
  EXPECT_EQ(states.Apps[0].VipConfig.Route.Down, DownAction::Withdraw);

  Config d = c;
  // Up has to be copied along with the Config: if c and d shared it, this write would change both
  // and no difference would be found. The nested change is reported under its group, bgp.route,
  // not as bgp.route.up.med.
  d.Bgp.Route.Up->Med = 11;
  EXPECT_EQ(ChangedSettings(c, d), (std::vector<std::string>{"bgp.route"}));
}

// Keys match by exact case, so Name and Agent count as unknown and are skipped like extra and
// unknown, whatever they hold. The app still loads with an empty name, because decoding does not
// require one.
TEST(Decode, ExactKeysAndUnknownKeys) {
  Config c =
      Ok("apps:\n  - Name: a\n    vip: 10.0.0.1/32\n    extra: {deep: [1, 2]}\n"
         "unknown:\n  - whatever\nAgent:\n  listen_addr: x\n");
  ASSERT_EQ(c.Apps.size(), 1u);
  EXPECT_EQ(c.Apps[0].Name, "");
  EXPECT_EQ(c.Apps[0].Vip, "10.0.0.1/32");
  EXPECT_EQ(c.Agent.ListenAddr, "");
}

// A repeated scalar or list replaces the earlier one, so [a, b] followed by [c] leaves just c. A
// repeated record is decoded over the first.
TEST(Decode, DuplicateKeysLaterWins) {
  Config c =
      Ok("bgp:\n  local_as: 1\n  local_as: 2\n  communities: [a, b]\n  communities: [c]\n"
         "agent:\n  listen_addr: x\nagent:\n  monitor_interval: 5s\n");
  EXPECT_EQ(c.Bgp.LocalAS, 2);
  EXPECT_EQ(c.Bgp.Communities, std::vector<std::string>{"c"});
  // A record given twice keeps the keys of both.
  EXPECT_EQ(c.Agent.ListenAddr, "x");
  EXPECT_EQ(c.Agent.MonitorInterval, 5s);
  // Null zeroes the field, records included.
  Config n = Ok("bgp:\n  local_as: 1\n  local_as: ~\nagent:\n  listen_addr: x\nagent: ~\n");
  EXPECT_EQ(n.Bgp.LocalAS, 0);
  EXPECT_EQ(n.Agent.ListenAddr, "");
}

TEST(Decode, AnchorsAliasesAndMergeKeys) {
  // The keys defaults and extra mean nothing to the decoder and are skipped as settings, but the
  // anchors inside them can still be used below. An alias must follow its anchor, which is why bgp
  // with &o stands before agent.
  Config c =
      Ok("defaults: &d\n  monitors: [port:tcp:80]\n  nats: [tcp:80]\n"
         "extra: &e\n  nats: [udp:53]\n  vip: 10.9.9.9/32\n"
         "apps:\n"
         "  - <<: *d\n    name: a\n    vip: 10.0.0.1/32\n"
         "  - name: b\n    <<: [*e, *d]\n"
         "  - nats: [tcp:1]\n    <<: *d\n    name: c\n"
         "bgp:\n  communities: &c [x, y]\n"
         "  origin: &o egp\n"
         "agent:\n  listen_addr: *o\n");
  ASSERT_EQ(c.Apps.size(), 3u);
  EXPECT_EQ(c.Apps[0].Name, "a");
  EXPECT_EQ(c.Apps[0].Monitors, std::vector<std::string>{"port:tcp:80"});
  EXPECT_EQ(c.Apps[0].Nats, std::vector<std::string>{"tcp:80"});
  // Of a merged sequence the earlier mapping wins.
  EXPECT_EQ(c.Apps[1].Nats, std::vector<std::string>{"udp:53"});
  // Taken from *d although *e comes first, because *e has no monitors: the merge goes key by key,
  // not mapping by mapping.
  EXPECT_EQ(c.Apps[1].Monitors, std::vector<std::string>{"port:tcp:80"});
  EXPECT_EQ(c.Apps[1].Vip, "10.9.9.9/32");
  // The mapping's own keys win over merged ones wherever "<<" stands.
  EXPECT_EQ(c.Apps[2].Nats, std::vector<std::string>{"tcp:1"});
  EXPECT_EQ(c.Agent.ListenAddr, "egp");
  EXPECT_EQ(c.Bgp.Communities, (std::vector<std::string>{"x", "y"}));

  // A merge key takes mappings; an alias to a plain text is refused and reported under the path of
  // the "<<" key itself.
  EXPECT_NE(Err("x: &s text\nagent:\n  <<: *s\n").find("agent.<<"), std::string::npos);
  // A quoted "<<" is an ordinary key and is skipped.
  EXPECT_EQ(Ok("agent:\n  \"<<\": {listen_addr: x}\n").Agent.ListenAddr, "");
}

TEST(Decode, SelfReferenceEnds) {
  // The alias points at the mapping that is still being read, so following it blindly would
  // recurse without end.
  auto r = DecodeConfig("agent: &a\n  <<: *a\n  listen_addr: x\n");
  // Either refused or loaded; it must finish.
  if (r) {
    EXPECT_EQ(r->Agent.ListenAddr, "x");
  }
  // Here the list is its own sole item. Used for apps, that item is again a list where a record is
  // expected, so this form has to be refused as well as finish.
  auto loops = DecodeConfig("a: &a [*a]\napps: *a\n");
  EXPECT_FALSE(loops);
}

TEST(Decode, RefusalsListedTogetherWithLines) {
  std::string e =
      Err("agent:\n"
          "  monitor_interval: ten\n"
          "bgp:\n"
          "  local_as: \"65000\"\n"
          "  peer_as: 65000\n"
          "apps:\n"
          "  - name: a\n"
          "    monitors: one\n");
  // One bad value doesn't stop decoding: the three refusals come back together in the order of
  // their lines, and peer_as, which is valid, adds none. The exact comparison also fixes that no
  // newline follows the last entry.
  EXPECT_EQ(e,
            "unmarshal errors:\n"
            "  line 2: agent.monitor_interval: cannot decode value \"ten\" as duration: time: "
            "invalid duration \"ten\"\n"
            "  line 4: bgp.local_as: cannot decode quoted text \"65000\" as integer\n"
            "  line 8: apps[0].monitors: cannot decode value \"one\" as list of texts");
}

TEST(Decode, SyntaxErrorNamesTheLine) {
  // The key bad is indented by one space and fits neither level, and its list is left open. Such
  // an error starts with "line", without the "unmarshal errors:" heading, because no value could
  // be decoded yet.
  std::string e = Err("agent:\n  listen_addr: x\n bad: [\n");
  EXPECT_TRUE(e.starts_with("line ")) << e;
  // Only the first document counts, even when a later one is broken.
  EXPECT_EQ(Ok("agent: {listen_addr: x}\n---\nbroken: [\n").Agent.ListenAddr, "x");
}

// The switch takes plain YAML booleans, yes included. A quoted "true" is text and 1 is a number,
// and both are refused rather than converted.
TEST(Decode, RemoteExecSwitch) {
  EXPECT_TRUE(Ok("agent:\n  enable_remote_exec_monitors: true\n").Agent.EnableRemoteExecMonitors);
  EXPECT_TRUE(Ok("agent:\n  enable_remote_exec_monitors: yes\n").Agent.EnableRemoteExecMonitors);
  EXPECT_FALSE(Ok("agent:\n  enable_remote_exec_monitors: false\n").Agent.EnableRemoteExecMonitors);
  EXPECT_FALSE(Err("agent:\n  enable_remote_exec_monitors: \"true\"\n").empty());
  EXPECT_FALSE(Err("agent:\n  enable_remote_exec_monitors: 1\n").empty());
}

TEST(Decode, VipScopeAndAppLimit) {
  auto c =
      Ok("agent:\n  allowed_vips: [10.1.0.0/16, \"2001:db8:aa::5/48\"]\n"
         "  allow_short_vips: true\n  max_apps: 500\n");
  ASSERT_EQ(c.Agent.AllowedVips.size(), 2u);
  EXPECT_EQ(c.Agent.AllowedVips[0].String(), "10.1.0.0/16");
  // The address part is cut to the prefix length, so the ::5 lying beyond 48 bits is gone. A scope
  // may thus be written with a host address in it.
  EXPECT_EQ(c.Agent.AllowedVips[1].String(), "2001:db8:aa::/48");
  EXPECT_TRUE(c.Agent.AllowShortVips);
  EXPECT_EQ(c.Agent.MaxApps, 500);
  auto none = Ok("agent:\n  listen_addr: x\n");
  EXPECT_TRUE(none.Agent.AllowedVips.empty());
  EXPECT_FALSE(none.Agent.AllowShortVips);
  EXPECT_EQ(none.Agent.MaxApps, 0);
  EXPECT_EQ(Err("agent:\n  allowed_vips: [10.1.0.0/16, 10.2.0.0, {a: b}]\n  max_apps: -1\n"),
            "unmarshal errors:\n"
            "  line 2: agent.allowed_vips[1]: cannot decode value \"10.2.0.0\" as prefix\n"
            "  line 2: agent.allowed_vips[2]: cannot decode a mapping as prefix\n"
            "  line 3: agent.max_apps: cannot decode value \"-1\" as count: below zero");
  EXPECT_FALSE(Err("agent:\n  allowed_vips: 10.1.0.0/16\n").empty());
}

// A name starts with a letter or an underscore, in either case, and may hold digits after that.
// That rules out 1BAD; "A=B" and the empty text are refused too.
TEST(Decode, ExecEnvNames) {
  auto c = Ok("agent:\n  exec_env: [CONSUL_HTTP_TOKEN, _x1, Tz]\n");
  EXPECT_EQ(c.Agent.ExecEnv, (std::vector<std::string>{"CONSUL_HTTP_TOKEN", "_x1", "Tz"}));
  EXPECT_TRUE(Ok("agent:\n  listen_addr: x\n").Agent.ExecEnv.empty());
  EXPECT_EQ(
      Err("agent:\n  exec_env: [OK, 1BAD, \"A=B\", \"\", {a: b}]\n"),
      "unmarshal errors:\n"
      "  line 2: agent.exec_env[1]: cannot decode value \"1BAD\" as environment variable name\n"
      "  line 2: agent.exec_env[2]: cannot decode quoted text \"A=B\" as environment variable "
      "name\n"
      "  line 2: agent.exec_env[3]: cannot decode quoted text \"\" as environment variable name\n"
      "  line 2: agent.exec_env[4]: cannot decode a mapping as environment variable name");
  EXPECT_FALSE(Err("agent:\n  exec_env: PATH\n").empty());
}

TEST(Decode, ControlApiKeys) {
  auto a = Ok("agent:\n  api_token_file: /etc/vipagent/token\n  api_token_for_reads: true\n"
              "  api_group: vipagent\n  api_max_connections: 1000\n")
               .Agent;
  EXPECT_EQ(a.ApiTokenFile, "/etc/vipagent/token");
  EXPECT_TRUE(a.ApiTokenForReads);
  EXPECT_EQ(a.ApiGroup, "vipagent");
  EXPECT_EQ(a.ApiMaxConnections, 1000);
  // Absent and null both give 256. This differs from the other numbers tested here, where null
  // leaves 0, since 0 connections is not an accepted value.
  EXPECT_EQ(Ok("agent: {listen_addr: x}\n").Agent.ApiMaxConnections, 256);
  EXPECT_EQ(Ok("agent:\n  api_max_connections:\n").Agent.ApiMaxConnections, 256);
  EXPECT_EQ(Err("agent:\n  api_max_connections: 0\n"),
            "unmarshal errors:\n  line 2: agent.api_max_connections: cannot decode value \"0\" as "
            "positive integer");
  // Text that is no number fails one step earlier than 0 does, hence "integer" here and "positive
  // integer" above.
  EXPECT_EQ(Err("agent:\n  api_max_connections: many\n"),
            "unmarshal errors:\n  line 2: agent.api_max_connections: cannot decode value "
            "\"many\" as integer");
}

// Graceful restart, the BFD mode and the families, at bgp level for the single peer and per item.
TEST(Decode, GracefulRestartBfdModeAndFamilies) {
  Config one =
      Ok("bgp:\n  peer_ip: 192.0.2.1\n  graceful_restart: {enabled: true, restart_time: 2m}\n"
         "  bfd: {enabled: true, mode: multi}\n  families: [ipv6]\n");
  // There is no peers list, so the one peer is built from the bgp level, and settings written
  // there must arrive in it.
  auto single = EffectivePeers(one.Bgp);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_TRUE(single[0].Settings.GracefulRestart.Enabled);
  EXPECT_EQ(single[0].Settings.GracefulRestart.RestartTime, 120s);
  EXPECT_EQ(single[0].Settings.Bfd.Mode, "multi");
  EXPECT_EQ(single[0].Settings.Families, std::vector<std::string>{"ipv6"});

  Config two =
      Ok("bgp:\n  peer_as: 65000\n  peers:\n    - {peer_ip: 192.0.2.1, graceful_restart: {enabled: "
         "true}}\n"
         "    - {peer_ip: 2001:db8::1, families: [ipv4, ipv6]}\n");
  auto peers = EffectivePeers(two.Bgp);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_TRUE(peers[0].Settings.GracefulRestart.Enabled);
  EXPECT_EQ(peers[0].Settings.GracefulRestart.RestartTime, 60s);  // the default
  EXPECT_TRUE(peers[0].Settings.Families.empty());
  EXPECT_FALSE(peers[1].Settings.GracefulRestart.Enabled);
  EXPECT_EQ(peers[1].Settings.Families, (std::vector<std::string>{"ipv4", "ipv6"}));
  EXPECT_EQ(peers[1].Settings.Bfd.Mode, "");  // auto

  // Both values are wrong, one nested and one directly under bgp, and each is reported with its
  // own line and full path.
  std::string e = Err("bgp:\n  graceful_restart: {restart_time: soon}\n  families: 4\n");
  EXPECT_NE(e.find("line 2: bgp.graceful_restart.restart_time: cannot decode"), std::string::npos)
      << e;
  EXPECT_NE(e.find("line 3: bgp.families: cannot decode"), std::string::npos) << e;
}

// Several peers: a list whose items take the single peer's keys plus the per-peer settings;
// without it the top-level keys describe the one peer, settings included.
TEST(Decode, PeersAndPerPeerSettings) {
  Config one =
      Ok("bgp:\n  peer_ip: 192.0.2.1\n  peer_as: 65000\n  hold_time: 9s\n  accept_incoming: true\n"
         "  bfd: {enabled: true, min_tx: 100ms}\n");
  auto single = EffectivePeers(one.Bgp);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].PeerIP, "192.0.2.1");
  EXPECT_EQ(single[0].PeerAS, 65000);
  EXPECT_EQ(single[0].Settings.HoldTime, 9s);
  // Absent timers stay unset and are not filled with a default, unlike the missing BFD values
  // below.
  EXPECT_FALSE(single[0].Settings.ConnectRetry);
  EXPECT_TRUE(single[0].Settings.AcceptIncoming);
  EXPECT_TRUE(single[0].Settings.Bfd.Enabled);
  EXPECT_EQ(single[0].Settings.Bfd.MinTx, 100ms);
  EXPECT_EQ(single[0].Settings.Bfd.MinRx, 300ms);  // the default where the key is absent
  EXPECT_EQ(single[0].Settings.Bfd.Multiplier, 3);

  Config two =
      Ok("bgp:\n  local_as: 65001\n  peer_ip: 203.0.113.1\n  peers:\n"
         "    - {peer_ip: 192.0.2.1, peer_as: 65000, connect_retry: 5s}\n"
         "    - peer_ip: 2001:db8::1\n      peer_as: 65002\n      local_ip: 2001:db8::10\n"
         "      next_hop_ipv4: 192.0.2.10\n      max_prefixes: 10\n      hold_time: 0\n");
  auto peers = EffectivePeers(two.Bgp);
  ASSERT_EQ(peers.size(), 2u);  // the list wins over the top-level peer_ip
  EXPECT_EQ(peers[0].PeerIP, "192.0.2.1");
  EXPECT_EQ(peers[0].Settings.ConnectRetry, 5s);
  EXPECT_EQ(peers[1].LocalIP, "2001:db8::10");
  EXPECT_EQ(peers[1].Settings.NextHopIPv4, "192.0.2.10");
  EXPECT_EQ(peers[1].Settings.MaxPrefixes, 10);
  EXPECT_EQ(peers[1].Settings.HoldTime, 0s);  // given as 0: not the same as absent

  // An error in one item doesn't hide later ones: the second item has two, and idle_hold after the
  // list is still checked.
  std::string e =
      Err("bgp:\n  peers:\n    - peer_ip: 192.0.2.1\n    - hold_time: soon\n"
          "      bfd: 3\n  idle_hold: [1]\n");
  EXPECT_NE(e.find("line 4: bgp.peers[1].hold_time: cannot decode"), std::string::npos) << e;
  EXPECT_NE(e.find("line 5: bgp.peers[1].bfd: cannot decode value \"3\" as record"),
            std::string::npos)
      << e;
  EXPECT_NE(e.find("line 6: bgp.idle_hold: cannot decode a sequence as duration"),
            std::string::npos)
      << e;
  EXPECT_NE(Err("bgp:\n  peers: 7\n").find("as list of peers"), std::string::npos);
}

// A list item without peer_as once started a session that logged "invalid peer AS 0" every
// interval and never announced: it takes bgp.peer_as, and with neither the file is refused.
TEST(Decode, PeerAsOfListItems) {
  // Here bgp.peer_as stands after the list, so filling in the first item must not depend on the
  // order of the keys. The second item keeps its own 65002.
  auto c =
      Ok("bgp:\n  peers:\n    - peer_ip: 192.0.2.1\n    - {peer_ip: 192.0.2.2, peer_as: 65002}\n"
         "  peer_as: 65000\n");
  ASSERT_EQ(c.Bgp.Peers.size(), 2u);
  EXPECT_EQ(c.Bgp.Peers[0].PeerAS, 65000);
  EXPECT_EQ(c.Bgp.Peers[1].PeerAS, 65002);
  // The refusal carries no line, unlike those for bad values, as it is about a key that isn't
  // there.
  EXPECT_EQ(
      Err("bgp:\n  peers:\n    - peer_ip: 192.0.2.1\n    - {peer_ip: 192.0.2.2, peer_as: 1}\n"),
      "unmarshal errors:\n  bgp.peers[0]: peer_as missing");
  // An empty item still counts as a peer, so it is refused for the missing peer_as and not
  // dropped.
  EXPECT_EQ(Err("bgp:\n  peers:\n    -\n"), "unmarshal errors:\n  bgp.peers[0]: peer_as missing");
}

TEST(Decode, HysteresisAndDrainKeys) {
  auto c =
      Ok("agent:\n  rise: 3\n  fall: 2\n  drain_period: 30s\n  linger: 1m\n"
         "apps:\n  - name: web\n    rise: 5\n    fall: 4\n    drain_file: /run/web.drain\n");
  EXPECT_EQ(c.Agent.Rise, 3);
  // The agent's values and the app's are kept apart: decoding web with 5 and 4 leaves the agent's
  // 3 and 2 as they are.
  EXPECT_EQ(c.Agent.Fall, 2);
  EXPECT_EQ(c.Agent.DrainPeriod, std::chrono::seconds(30));
  EXPECT_EQ(c.Agent.Linger, std::chrono::minutes(1));
  ASSERT_EQ(c.Apps.size(), 1u);
  EXPECT_EQ(c.Apps[0].Rise, 5);
  EXPECT_EQ(c.Apps[0].Fall, 4);
  EXPECT_EQ(c.Apps[0].DrainFile, "/run/web.drain");
  auto absent = Ok("agent:\n  listen_addr: x\n");
  EXPECT_EQ(absent.Agent.OnChange, "");
  EXPECT_EQ(absent.Agent.Rise, 0);  // the defaults (1, 1, 0, 0) are filled in later
  EXPECT_EQ(absent.Agent.DrainPeriod, base::Duration::zero());
  EXPECT_FALSE(Err("agent:\n  rise: many\n").empty());
  EXPECT_FALSE(Err("agent:\n  drain_period: soon\n").empty());
}

TEST(Decode, ChangedSettingsNameTheirKeys) {
  const std::string base =
      "agent:\n  monitor_interval: 1s\nbgp:\n  local_as: 65001\n  peer_ip: 192.0.2.1\n";
  Config a = Ok(base + "apps:\n  - name: web\n");
  EXPECT_TRUE(ChangedSettings(a, Ok(base)).empty());  // the apps are not settings
  Config b =
      Ok("agent:\n  monitor_interval: 2s\n  drain_period: 5s\n  on_change: /x\nbgp:\n"
         "  local_as: 65001\n  peer_ip: 192.0.2.2\n  hold_time: 9s\n");
  // The keys come in a fixed order, and local_as, equal in both, is left out. A changed hold_time
  // appears under the shared name "bgp peer settings", while peer_ip has a name of its own.
  EXPECT_EQ(ChangedSettings(a, b),
            (std::vector<std::string>{"agent.monitor_interval", "agent.drain_period",
                                      "agent.on_change", "bgp.peer_ip", "bgp peer settings"}));
}

// Paths are cleaned as text, so the directories named need not exist. The parent of the root is
// the root, giving "/a" for "/../a", but a relative path keeps the ".." it can't resolve:
// "a/../../b" becomes "../b". A path that cancels out becomes ".".
TEST(Path, Clean) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "."},           {"/", "/"},
               {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
               {"/../a", "/a"},     {"a/../../b", "../b"},
               {"./a", "a"},        {"a/..", "."}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  EXPECT_EQ(AbsolutePath("/x/../etc//agent.yaml"), "/etc/agent.yaml");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Relative paths start from the working directory, and an empty one names that directory itself.
  // The expected values are computed at run time, so the test may run from anywhere.
  EXPECT_EQ(AbsolutePath(""), CleanPath(cwd));
  EXPECT_EQ(AbsolutePath("sub/./f.yaml"), CleanPath(std::string(cwd) + "/sub/f.yaml"));
}

// on_change: the agent's default and its limit; an app's own, absent or switched off ("").
TEST(Decode, OnChangeKeys) {
  auto c =
      Ok("agent:\n  on_change: /usr/local/bin/changed\n  on_change_timeout: 5s\n"
         "apps:\n  - name: a\n    on_change: /srv/a-changed\n  - name: b\n"
         "  - name: c\n    on_change: \"\"\n");
  EXPECT_EQ(c.Agent.OnChange, "/usr/local/bin/changed");
  EXPECT_EQ(c.Agent.OnChangeTimeout, std::chrono::seconds(5));
  ASSERT_EQ(c.Apps.size(), 3u);
  // Compared as optionals, because an app without the key (empty optional) must stay distinct from
  // one that gives an empty command.
  EXPECT_EQ(c.Apps[0].OnChange, std::optional<std::string>("/srv/a-changed"));
  EXPECT_EQ(c.Apps[1].OnChange, std::nullopt);
  EXPECT_EQ(c.Apps[2].OnChange, std::optional<std::string>(""));
  EXPECT_FALSE(Err("agent:\n  on_change: [a, b]\n").empty());
}

}  // namespace
}  // namespace config
