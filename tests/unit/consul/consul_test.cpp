// The Consul link against a fake Consul agent on 127.0.0.1: the URLs it sends, how it reads
// service tags and health answers, and how it fails.
#include "controller/consul/consul.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_consul.h"
#include "test_support.h"

namespace {

using controller::AppPtr;
using controller::ConsulMon;
using fakeconsul::Answer;
using fakeconsul::FakeConsul;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Used to set the fake's answer. It has no query part, although the catalog requests end in "?" or
// "?stale", so answers are stored by path alone.
const std::string kCatalog = "/v1/catalog/node/host1";

// Builds the link directly with the node name host1, bypassing NewConsulMon and its CONSUL_NODE
// variable. The canned data has to use the same name, as health entries of other nodes are
// ignored. Tests with slow answers pass their own time-out.
std::unique_ptr<ConsulMon> linkTo(const std::string& addr,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  return std::make_unique<ConsulMon>(addr, "host1", controller::NewHttpClient(timeout));
}

// Answers from memory and records the URLs asked for, where no server can listen.
class RecordingClient : public controller::Clienter {
 public:
  // The list of URLs is borrowed and not copied. The client itself is handed over to the link, so
  // the list must outlive that link.
  explicit RecordingClient(std::vector<std::string>* urls, std::string body)
      : urls_(urls), body_(std::move(body)) {}
  base::Result<controller::HttpResponse> Get(const std::string& url) override {
    urls_->push_back(url);
    // Every URL gets the same answer, so the URL chosen by the link is the one thing a test can
    // learn from this client.
    return controller::HttpResponse{200, body_};
  }

 private:
  std::vector<std::string>* urls_;
  std::string body_;
};

// Returns nullptr when no app has that name, which tests use to show that a service was turned
// down. The pointer stays owned by the list and must not be used after the list is gone.
const controller::App* findApp(const std::vector<AppPtr>& apps, const std::string& name) {
  for (const auto& a : apps)
    if (a->Name == name) return a.get();
  return nullptr;
}

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
  base::UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
  // The port stays 0 here, which makes bind pick a free one; getsockname then reads back which it
  // was. The socket is never put into listening state and is closed on return, so a connection to
  // that port is refused.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // An in and out argument: getsockname needs the size of the buffer on entry.
  socklen_t len = sizeof sa;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  // The port is stored in network byte order and has to be turned back before it goes into a URL.
  return ntohs(sa.sin_port);
}

TEST(NewConsulMon, NeedsTheNodeName) {
  {
    // A null value stands for an unset variable, the empty string in the next block for one that
    // is set but blank; both must be refused. The braces end one setting before the next begins.
    consultest::ScopedEnv env("CONSUL_NODE", nullptr);
    auto m = controller::NewConsulMon("http://127.0.0.1:8500/v1");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "CONSUL_NODE env variable not set");
  }
  {
    consultest::ScopedEnv env("CONSUL_NODE", "");
    EXPECT_FALSE(controller::NewConsulMon("http://127.0.0.1:8500/v1"));
  }
  consultest::ScopedEnv env("CONSUL_NODE", "host1");
  auto m = controller::NewConsulMon("http://127.0.0.1:8500/v1");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->addr(), "http://127.0.0.1:8500/v1");
  EXPECT_EQ((*m)->node(), "host1");
}

TEST(ConsulUrls, CatalogFollowsConsulStaleExactly) {
  FakeConsul fake;
  // One link serves the whole table, so the cases pass only if CONSUL_STALE is read again for each
  // request and not once when the link is made.
  auto link = linkTo(fake.addr());
  struct Case {
    const char* value;
    const char* target;
  } cases[] = {
      {nullptr, "/v1/catalog/node/host1?"}, {"true", "/v1/catalog/node/host1?stale"},
      {"TRUE", "/v1/catalog/node/host1?"},  {"1", "/v1/catalog/node/host1?"},
      {"", "/v1/catalog/node/host1?"},      {"true ", "/v1/catalog/node/host1?"},
  };
  for (const auto& c : cases) {
    consultest::ScopedEnv env("CONSUL_STALE", c.value);
    // Drops the targets of earlier cases, so that the comparison below sees exactly one request.
    fake.clearTargets();
    ASSERT_TRUE(link->queryServices());
    EXPECT_EQ(fake.targets(), std::vector<std::string>{c.target})
        << "CONSUL_STALE=" << (c.value ? c.value : "(unset)");
  }
}

TEST(ConsulUrls, HealthRequests) {
  FakeConsul fake;
  // The answers are ignored, as just the URLs matter here. The local form asks for the checks of
  // all tagged services and doesn't name web; the remote form puts the service name into the path.
  auto link = linkTo(fake.addr());
  (void)link->healthCheckLocal("web");
  (void)link->healthCheckRemote("web");
  (void)link->healthCheckRemote("a/b?c d");
  (void)link->healthCheckRemote("x:y@z+$&=;,%");
  // A slash, question mark, space, semicolon, comma or percent sign in a name is escaped, so it
  // can't end the path segment or start a query. The signs : @ + $ & = go through as they are.
  EXPECT_EQ(fake.targets(), (std::vector<std::string>{
                                "/v1/agent/checks?filter=enable_beacon+in+ServiceTags",
                                "/v1/health/checks/web",
                                "/v1/health/checks/a%2Fb%3Fc%20d",
                                "/v1/health/checks/x:y@z+$&=%3B%2C%25",
                            }));
}

TEST(ConsulUrls, NameWithSlashReachesItsOwnService) {
  FakeConsul fake;
  fake.set("/v1/health/checks/a%2Fb%3Fc%20d",
           {200, fakeconsul::healthChecksJson({{"host1", "a/b?c d", "passing"}})});
  // A decoy: if the name were cut at its slash, the request would find the service a, whose
  // critical answer makes the check below fail.
  fake.set("/v1/health/checks/a",
           {200, fakeconsul::healthChecksJson({{"host1", "a", "critical"}})});
  auto link = linkTo(fake.addr());
  auto r = link->healthCheckRemote("a/b?c d");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
}

TEST(ConsulHealth, FormFollowsTheAddress) {
  struct Case {
    std::string addr;
    std::string url;
  } cases[] = {
      {"http://127.0.0.1:8500/v1",
       "http://127.0.0.1:8500/v1/agent/checks?filter=enable_beacon+in+ServiceTags"},
      {"http://localhost:8500/v1",
       "http://localhost:8500/v1/agent/checks?filter=enable_beacon+in+ServiceTags"},
      {"https://consul.localhost.example/v1",
       "https://consul.localhost.example/v1/agent/checks?filter=enable_beacon+in+ServiceTags"},
      {"http://[::1]:8500/v1", "http://[::1]:8500/v1/health/checks/web"},
      {"http://10.0.0.2:8500/v1", "http://10.0.0.2:8500/v1/health/checks/web"},
      {"http://127.0.0.2:8500/v1", "http://127.0.0.2:8500/v1/health/checks/web"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> urls;
    // The body "null" is valid JSON without any checks; the result is dropped, and the URL has
    // been recorded by then.
    ConsulMon link(c.addr, "host1", std::make_unique<RecordingClient>(&urls, "null"));
    (void)link.healthCheck("web");
    EXPECT_EQ(urls, std::vector<std::string>{c.url}) << c.addr;
  }
}

// One catalog holding every case; each service is looked up by its name.
TEST(ConsulTags, Table) {
  using fakeconsul::Service;
  std::vector<Service> services = {
      {"full-1",
       "full",
       {"enable_beacon", "beacon_vip=10.1.1.1/24", "beacon_monitor=port:tcp:80",
        "beacon_monitor=consul", "beacon_nat=tcp:80:8080", "beacon_nat=udp:53",
        "beacon_vip_communities=65000:1,65000:2"}},
      {"bare", "bare", {"beacon_vip=10.9.0.0/16", "enable_beacon"}},
      {"off", "off", {"beacon_vip=10.2.0.0/16"}},
      {"eqtrue", "eqtrue", {"enable_beacon=true", "beacon_vip=10.2.0.0/16"}},
      {"cased", "cased", {"Enable_Beacon", "beacon_vip=10.2.0.0/16"}},
      {"novip", "novip", {"enable_beacon", "beacon_monitor=consul"}},
      {"emptyvip", "emptyvip", {"enable_beacon", "beacon_vip=10.3.0.0/16", "beacon_vip="}},
      {"later", "later", {"enable_beacon", "beacon_vip=10.3.0.0/16", "beacon_vip=10.4.0.0/16"}},
      {"twoeq",
       "twoeq",
       {"enable_beacon", "beacon_vip=10.5.0.0/16", "beacon_monitor=exec:check --level=2",
        "beacon_vip=10.6.0.0/16=x"}},
      {"comms",
       "comms",
       {"enable_beacon", "beacon_vip_communities=1:1,1:2", "beacon_vip=10.7.0.0/16",
        "beacon_vip_communities=2:2"}},
      {"keys",
       "keys",
       {"enable_beacon", "beacon_vip=10.8.0.0/16", "BEACON_MONITOR=port:tcp:1",
        "beacon_vip =10.9.9.0/24", "beacon_nats=tcp:1", "other=1"}},
      {"badvip", "badvip", {"enable_beacon", "beacon_vip=not-a-prefix"}},
      {"v6", "v6", {"enable_beacon", "beacon_vip=2001:db8::1/64"}},
      {"large",
       "large",
       {"enable_beacon", "beacon_vip=10.10.0.0/16", "beacon_vip_large_communities=1:1:1",
        "beacon_vip_large_communities=65000:1:2,4200000000:0:7"}},
      {"badlarge",
       "badlarge",
       {"enable_beacon", "beacon_vip=10.11.0.0/16", "beacon_vip_large_communities=65000:1"}},
      {"route",
       "route",
       {"enable_beacon", "beacon_vip=10.12.0.0/16", "beacon_med=50", "beacon_down=withdraw"}},
      {"badroute",
       "badroute",
       {"enable_beacon", "beacon_vip=10.13.0.0/16", "beacon_as_path_prepend=99"}},
      {"graded",
       "graded",
       {"enable_beacon", "beacon_vip=10.14.0.0/16", "beacon_monitor=port:tcp:80",
        "beacon_degraded_monitor=port:tcp:81", "beacon_degraded_med=100",
        "beacon_degraded_large_communities=65000:1:2", "beacon_down_as_path_prepend=4"}},
      {"badgraded",
       "badgraded",
       {"enable_beacon", "beacon_vip=10.15.0.0/16", "beacon_degraded_monitor=port:tcp"}},
      {"hook", "hook", {"enable_beacon", "beacon_vip=10.16.0.0/16", "beacon_on_change=/bin/true"}},
  };
  FakeConsul fake;
  fake.set(kCatalog, {200, fakeconsul::catalogJson("host1", services)});
  auto link = linkTo(fake.addr());
  // Has to exist before the query, since the messages for refused services are counted at the end.
  consultest::LogCapture logs;
  auto apps = link->queryServices();
  ASSERT_TRUE(apps) << apps.error().message();

  struct Want {
    std::string name;
    std::string vip;  // empty: no app
    std::vector<std::string> monitors;
    std::vector<std::string> nats;
    std::vector<std::string> communities;
    std::vector<std::string> large = {};
  } wants[] = {
      {"full",
       "10.1.1.0/24",
       {"port:tcp:80", "consul"},
       {"tcp:80:8080", "udp:53"},
       {"65000:1", "65000:2"}},
      {"bare", "10.9.0.0/16", {}, {}, {}},
      {"off", "", {}, {}, {}},
      {"eqtrue", "", {}, {}, {}},
      {"cased", "", {}, {}, {}},
      {"novip", "", {}, {}, {}},
      {"emptyvip", "", {}, {}, {}},
      {"later", "10.4.0.0/16", {}, {}, {}},
      {"twoeq", "10.5.0.0/16", {}, {}, {}},
      {"comms", "10.7.0.0/16", {}, {}, {"2:2"}},
      {"keys", "10.8.0.0/16", {}, {}, {}},
      {"badvip", "", {}, {}, {}},
      {"v6", "2001:db8::/64", {}, {}, {}},
      {"large", "10.10.0.0/16", {}, {}, {}, {"65000:1:2", "4200000000:0:7"}},
      {"badlarge", "", {}, {}, {}},
      {"route", "10.12.0.0/16", {}, {}, {}},
      {"badroute", "", {}, {}, {}},
      {"graded", "10.14.0.0/16", {"port:tcp:80"}, {}, {}},
      {"badgraded", "", {}, {}, {}},
      {"hook", "", {}, {}, {}},
  };
  // Counts the services that should give an app, ten of the twenty. Comparing it with the size of
  // the result later shows that no further apps came out beyond those looked up by name.
  std::size_t expected = 0;
  for (const auto& w : wants) {
    const controller::App* app = findApp(*apps, w.name);
    if (w.vip.empty()) {
      EXPECT_EQ(app, nullptr) << w.name;
      continue;
    }
    ++expected;
    ASSERT_NE(app, nullptr) << w.name;
    EXPECT_EQ(app->VipText(), w.vip) << w.name;
    EXPECT_EQ(app->Source, "consul");
    std::vector<std::string> mons;
    // Monitors are objects, so they are compared by the text they print, in the order of their
    // tags.
    for (const auto& m : app->Monitors) mons.push_back(m->String());
    EXPECT_EQ(mons, w.monitors) << w.name;
    EXPECT_EQ(app->Nats, w.nats) << w.name;
    EXPECT_EQ(app->VipConfig->BgpCommunities, w.communities) << w.name;
    EXPECT_EQ(app->VipConfig->LargeCommunities, w.large) << w.name;
    // The texts are kept in VipConfig, and their parsed form in Vip has to hold just as many
    // entries.
    EXPECT_EQ(app->Vip->LargeCommunities.size(), w.large.size()) << w.name;
  }
  EXPECT_EQ(apps->size(), expected);
  const controller::App* routed = findApp(*apps, "route");
  ASSERT_NE(routed, nullptr);
  // A plain beacon_med applies to the up state; no tag names that state.
  ASSERT_TRUE(routed->Vip->Policy->Up);
  EXPECT_EQ(routed->Vip->Policy->Up->Med, 50u);
  EXPECT_EQ(routed->Vip->Policy->Down, config::DownAction::Withdraw);
  const controller::App* graded = findApp(*apps, "graded");
  ASSERT_NE(graded, nullptr);
  ASSERT_EQ(graded->DegradedMonitors.size(), 1u);
  EXPECT_EQ(graded->DegradedMonitors[0]->String(), "port:tcp:81");
  ASSERT_TRUE(graded->Vip->Policy->Degraded);
  EXPECT_EQ(graded->Vip->Policy->Degraded->Med, 100u);
  EXPECT_EQ(graded->Vip->Policy->Degraded->LargeCommunities,
            (std::vector<base::LargeCommunity>{{65000, 1, 2}}));
  // A tag for a down attribute is enough to keep the route announced while down, as no
  // beacon_down=withdraw is given.
  EXPECT_EQ(graded->Vip->Policy->Down, config::DownAction::Announce);
  EXPECT_EQ(graded->Vip->Policy->DownAttrs.AsPathPrepend, 4);

  EXPECT_EQ(logs.count("No vip Tag found in matched service :novip"), 1);
  EXPECT_EQ(logs.count("No vip Tag found in matched service :emptyvip"), 1);
  // This text is the start of both messages above, so a count of 2 shows that no third service was
  // reported as lacking a VIP.
  EXPECT_EQ(logs.count("No vip Tag found in matched service :"), 2);
  // The five are badvip, badlarge, badroute, badgraded and hook. Each is dropped by itself, and
  // the good services of the same catalog still load.
  EXPECT_EQ(logs.count("Unable to add consul app: "), 5);
  EXPECT_EQ(logs.count("Unable to add consul app: degraded monitor: Invalid port monitor, must "
                       "specify proto:port"),
            1);
  EXPECT_EQ(logs.count("Unable to add consul app: on_change is accepted only in the "
                       "configuration file"),
            1);
  EXPECT_EQ(logs.count("Unable to add consul app: as_path_prepend must be a whole number from 0 "
                       "to 32"),
            1);
  EXPECT_EQ(logs.count("Unable to add consul app: invalid large community \"65000:1\""), 1);
  EXPECT_FALSE(logs.contains(":off")) << "a service without the enabling tag is not logged";
}

// The verdict depends on the body and not on the status: a 500 with JSON passes, and a 200 with an
// empty body fails. Reading stops after the first JSON value, so trailing bytes do no harm. A
// single wrongly typed name or tag makes the whole catalog an error.
TEST(ConsulCatalog, Bodies) {
  struct Case {
    std::string name;
    Answer answer;
    bool ok;
  } cases[] = {
      {"null", {200, "null"}, true},
      {"empty object", {200, "{}"}, true},
      {"no services", {200, R"({"Node":{"Node":"host1"}})"}, true},
      {"null services", {200, R"({"Services":null})"}, true},
      {"error status, JSON body", {500, R"({"Services":{}})"}, true},
      {"trailing bytes after the value", {200, "{} trailing"}, true},
      {"plain text error", {500, "rpc error: No cluster leader"}, false},
      {"empty body", {200, ""}, false},
      {"array", {200, "[]"}, false},
      {"number", {200, "42"}, false},
      {"services array", {200, R"({"Services":[]})"}, false},
      {"tags not a list",
       {200, R"({"Services":{"a":{"Service":"a","Tags":"enable_beacon"}}})"},
       false},
      {"tag not text", {200, R"({"Services":{"a":{"Service":"a","Tags":[1]}}})"}, false},
      {"name not text", {200, R"({"Services":{"a":{"Service":7,"Tags":[]}}})"}, false},
      {"truncated", {200, R"({"Services":{"a":{"Service":"a","Tags":["enab)"}, false},
  };
  FakeConsul fake;
  auto link = linkTo(fake.addr());
  for (const auto& c : cases) {
    fake.set(kCatalog, c.answer);
    auto apps = link->queryServices();
    EXPECT_EQ(apps.has_value(), c.ok) << c.name;
    if (apps) {
      // None of the accepted bodies holds a service, so success has to mean an empty list.
      EXPECT_TRUE(apps->empty()) << c.name;
    } else {
      EXPECT_THAT(apps.error().message(), StartsWith("Unable to decode consul data: ")) << c.name;
    }
  }
}

TEST(ConsulCatalog, TransportErrorsComeBackUnchanged) {
  consultest::LogCapture logs;
  // The link is a temporary that is gone after this statement; the result holds its own error text
  // and can still be read below.
  auto refused = linkTo(fmt::format("http://127.0.0.1:{}/v1", closedPort()))->queryServices();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), Not(HasSubstr("Unable to decode")));
  EXPECT_THAT(refused.error().message(), HasSubstr("/v1/catalog/node/host1?"));
  auto noScheme = linkTo("127.0.0.1:1/v1")->queryServices();
  ASSERT_FALSE(noScheme);
  EXPECT_THAT(noScheme.error().message(), HasSubstr("unsupported protocol scheme"));
  // A failed health request, in contrast, writes a log line of its own, as
  // TransportFailureIsLoggedAndReturned checks.
  EXPECT_EQ(logs.text(), "") << "a failed catalog request logs nothing itself";
}

TEST(ConsulCatalog, SlowAnswerHitsTheTimeOut) {
  FakeConsul fake;
  // The answer is held back for 20 s against a time-out of 300 ms. The limit of 10 s below lies
  // between the two, which leaves room for a slow machine but not for waiting until the answer
  // arrives.
  fake.set(kCatalog, {200, "null", std::chrono::seconds(20)});
  auto link = linkTo(fake.addr(), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto apps = link->queryServices();
  ASSERT_FALSE(apps);
  EXPECT_THAT(apps.error().message(), HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

struct HealthCase {
  std::string name;
  std::string body;
  // Looked at only when no error is expected.
  bool passing;
  std::string error;  // substring of the expected error; empty: no error
  std::string log;    // substring of an expected log line; empty: none checked
};

// Runs the cases through one link, replacing the fake's answer before each. An ASSERT in here ends
// this function, so the remaining cases of the table are skipped after such a failure.
void runHealthCases(bool local, const std::vector<HealthCase>& cases) {
  FakeConsul fake;
  auto link = linkTo(fake.addr());
  std::string path = local ? "/v1/agent/checks" : "/v1/health/checks/web";
  for (const auto& c : cases) {
    fake.set(path, {200, c.body});
    // Made anew for each case, so a line logged by an earlier case can't satisfy a later one.
    consultest::LogCapture logs;
    auto r = local ? link->healthCheckLocal("web") : link->healthCheckRemote("web");
    // A check that is not passing is still a successful call, with pass set to false. An error is
    // returned when the answer can't be read or holds no check for the service or node.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->pass, c.passing) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.name;
    }
    if (!c.log.empty()) {
      EXPECT_THAT(logs.text(), HasSubstr(c.log)) << c.name;
    }
  }
}

TEST(ConsulHealth, LocalForm) {
  using fakeconsul::agentChecksJson;
  // Expected when no check belongs to the service. Names are compared with their case, so "Web"
  // doesn't count as web.
  const std::string none =
      "No local healthcheck info found for service web on node host1 in consul";
  // The local answer is an object with one member per check, and every check of the service must
  // pass. A missing or non-text status counts as not passing and is no error, while members of the
  // wrong shape are passed over.
  runHealthCases(
      true,
      {
          {"passing", agentChecksJson({{"host1", "web", "passing"}}), true, "", ""},
          {"critical", agentChecksJson({{"host1", "web", "critical"}}), false, "",
           "Consul local healthcheck returned critical status"},
          {"warning", agentChecksJson({{"host1", "web", "warning"}}), false, "",
           "Consul local healthcheck returned warning status"},
          {"other services only",
           agentChecksJson({{"host1", "api", "passing"}, {"host1", "Web", "passing"}}), false, none,
           ""},
          {"all checks pass",
           agentChecksJson({{"host1", "web", "passing", "a"},
                            {"host1", "web", "passing", "b"},
                            {"host1", "api", "critical", "c"}}),
           true, "", ""},
          // The failing check decides whichever way the members are ordered.
          {"failing check first",
           agentChecksJson({{"host1", "web", "critical", "a"}, {"host1", "web", "passing", "b"}}),
           false, "", "returned critical status"},
          {"failing check last",
           agentChecksJson({{"host1", "web", "passing", "a"}, {"host1", "web", "critical", "b"}}),
           false, "", "returned critical status"},
          {"empty object", "{}", false, none, ""},
          {"null", "null", false, none, ""},
          {"status missing", R"({"c":{"ServiceName":"web"}})", false, "", ""},
          {"status not text", R"({"c":{"ServiceName":"web","Status":1}})", false, "", ""},
          {"odd members skipped",
           R"({"a":1,"b":{"ServiceName":5},"c":{"ServiceName":"web","Status":"passing"}})", true,
           "", ""},
          {"array", "[]", false, "want an object", ""},
          {"garbage", "<html>", false, "parse", ""},
      });
}

// The reason names the check that decided, or counts the checks that all pass.
TEST(ConsulHealth, ReasonsNameTheDecidingCheck) {
  using fakeconsul::agentChecksJson;
  using fakeconsul::healthChecksJson;
  // Both forms build the reason in the same way: a failing check is given with its status,
  // otherwise the passing ones are counted, with "check" for one and "checks" for two.
  FakeConsul fake;
  auto link = linkTo(fake.addr());
  struct Case {
    bool local;
    std::string body, reason;
  } cases[] = {
      {true,
       agentChecksJson(
           {{"host1", "web", "passing", "a"}, {"host1", "web", "critical", "web-http"}}),
       "Consul: check web-http is critical"},
      {true, agentChecksJson({{"host1", "web", "passing", "a"}, {"host1", "web", "passing", "b"}}),
       "Consul: 2 checks of web passing"},
      {false, healthChecksJson({{"host1", "web", "warning"}}), "is warning"},
      {false, healthChecksJson({{"host1", "web", "passing"}}), "Consul: 1 check of web passing"},
  };
  for (const auto& c : cases) {
    // The local path is set without the filter that the link adds to its request.
    fake.set(c.local ? "/v1/agent/checks" : "/v1/health/checks/web", {200, c.body});
    auto r = c.local ? link->healthCheckLocal("web") : link->healthCheckRemote("web");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(r->reason, HasSubstr(c.reason));
  }
}

TEST(ConsulHealth, RemoteForm) {
  using fakeconsul::healthChecksJson;
  // Unlike the local message, this one names the node but not the service.
  const std::string none = "No healthcheck info found for node host1 in consul";
  // The remote answer is an array covering every node that runs the service, and the entries of
  // host1 alone decide: a critical check on host2 changes nothing. The node name is compared with
  // its case, so HOST1 is a different node.
  runHealthCases(false,
                 {
                     {"passing", healthChecksJson({{"host1", "web", "passing"}}), true, "", ""},
                     {"critical", healthChecksJson({{"host1", "web", "critical"}}), false, "",
                      "Consul healthcheck returned critical status"},
                     {"other node only",
                      healthChecksJson({{"host2", "web", "passing"}, {"HOST1", "web", "passing"}}),
                      false, none, ""},
                     {"other node failing",
                      healthChecksJson({{"host2", "web", "critical"}, {"host1", "web", "passing"}}),
                      true, "", ""},
                     {"second entry of this node fails",
                      healthChecksJson({{"host1", "web", "passing"}, {"host1", "web", "critical"}}),
                      false, "", "returned critical status"},
                     {"empty array", "[]", false, none, ""},
                     {"null", "null", false, none, ""},
                     {"odd entries skipped",
                      R"([1,"x",{"Node":null},{"Node":"host1","Status":"passing"}])", true, "", ""},
                     {"status missing", R"([{"Node":"host1"}])", false, "", ""},
                     {"object", "{}", false, "want an array", ""},
                     {"empty body", "", false, "parse", ""},
                 });
}

// Shutdown aborts a request in progress long before its time-out, and every later one fails
// without a request.
TEST(ConsulHealth, CancelAbortsTheRequestInProgress) {
  FakeConsul fake;
  fake.set("/v1/health/checks/web", {200, "[]", std::chrono::seconds(20)});
  // The time-out of 15 s and the answer after 20 s both lie beyond the 10 s limit checked below,
  // so a faster return can come only from the cancellation.
  auto link = linkTo(fake.addr(), std::chrono::seconds(15));
  auto start = std::chrono::steady_clock::now();
  // The request blocks the calling thread, so cancel has to come from another one.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the request is under way
    link->cancel();
  });
  auto r = link->healthCheckRemote("web");
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT: a failing ASSERT leaves the function, and destroying a thread
  // that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("cancelled"));
  EXPECT_LT(took, std::chrono::seconds(10));  // not the 15 s time-out nor the 20 s answer
  // Taken after the cancelled request, which may have reached the fake, so the comparison at the
  // end covers the second call alone.
  auto targets = fake.targets().size();
  auto again = link->healthCheckRemote("web");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr("cancelled"));
  EXPECT_EQ(fake.targets().size(), targets);  // no request was made
}

TEST(ConsulHealth, TransportFailureIsLoggedAndReturned) {
  auto addr = fmt::format("http://127.0.0.1:{}/v1", closedPort());
  consultest::LogCapture logs;
  auto r = linkTo(addr)->healthCheck("web");
  ASSERT_FALSE(r);
  EXPECT_THAT(
      logs.text(),
      HasSubstr(fmt::format(
          "Error getting {}/agent/checks?filter=enable_beacon+in+ServiceTags with ", addr)));

  FakeConsul fake;
  fake.set("/v1/health/checks/web", {200, "[]", std::chrono::seconds(20)});
  // Calls the remote form directly, since the form chosen from the fake's loopback address would
  // be the local one. The same log capture goes on collecting, so both failures end up in it.
  auto slow = linkTo(fake.addr(), std::chrono::milliseconds(300))->healthCheckRemote("web");
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().message(), HasSubstr("timed out"));
  EXPECT_THAT(logs.text(), HasSubstr("Error getting " + fake.addr() + "/health/checks/web with "));
}

// The run loops and the poller share one link with no lock.
TEST(ConsulHealth, ConcurrentCallers) {
  FakeConsul fake;
  // The delay of 20 ms keeps requests open long enough to overlap. The answer is set before the
  // threads start and not changed while they run.
  fake.set("/v1/health/checks/web",
           {200, fakeconsul::healthChecksJson({{"host1", "web", "passing"}}),
            std::chrono::milliseconds(20)});
  auto link = linkTo(fake.addr());
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 4; ++j) {
        auto r = link->healthCheckRemote("web");
        // Counts a call only if it returned a result and that result is passing, so a failed
        // request and a wrong verdict both lower the total.
        if (r && *r) ++passed;
      }
    });
  // The threads use the link and the counter by reference, so they must be finished before the
  // total is read and those locals go away.
  for (auto& t : threads) t.join();
  // Eight threads with four calls each make 32, so a single lost or mixed-up answer shows.
  EXPECT_EQ(passed.load(), 32);
}

}  // namespace
