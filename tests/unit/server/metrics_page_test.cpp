// /metrics from a status snapshot with an app in every state and two peers: the names and
// values, lean and detailed, the page written piece by piece, and the whole text checked by
// promtool.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "server/metrics_page.h"

namespace server {
namespace {

using controller::AppState;

// An app record as the registry holds it, by hand: the escaping case needs a name that
// registration would refuse.
controller::AppPtr Definition(std::string name, const std::string& vip) {
  // Built by hand rather than through registration, and only the name and the VIP are filled in.
  auto app = std::make_shared<controller::App>();
  app->Name = std::move(name);
  // The parsed prefix is dereferenced unchecked, so vip must be a valid CIDR string; the braces
  // after it leave the rest of the route empty.
  app->Vip =
      std::make_shared<controller::VipRoute>(controller::VipRoute{*base::ParseCIDR(vip), {}});
  return app;
}

controller::StatusSnapshot Sample() {
  controller::StatusSnapshot s;
  const AppState states[] = {AppState::Up,      AppState::Down,           AppState::Draining,
                             AppState::Drained, AppState::CleanupPending, AppState::Removed,
                             AppState::Degraded};
  int i = 0;
  for (AppState st : states) {
    auto a = std::make_shared<controller::AppStatus>();
    a->app = Definition("app" + std::to_string(i), "10.0.0." + std::to_string(i) + "/32");
    a->state = st;
    auto& port = a->counters.checksByKind["port"];
    port.pass = 10 + i;
    port.fail = i;
    port.Durations().Observe(std::chrono::microseconds(300));
    port.Durations().Observe(std::chrono::milliseconds(20));
    a->counters.announcements = 2;
    a->counters.withdrawals = 1;
    s.apps.push_back(a);
    ++i;
  }
  // A name with the characters label values must escape.
  auto odd = std::make_shared<controller::AppStatus>(*s.apps[0]);
  odd->app = Definition("we\"b\\x", "10.0.0.9/32");
  s.apps.push_back(odd);
  controller::PeerStatus up;
  up.address = "192.0.2.1";
  up.state = "established";
  up.updatesSent = 4;
  up.flaps = 1;
  up.attributeDiscards = 2;
  up.bfdState = "up";
  controller::PeerStatus idle;
  idle.address = "2001:db8::1";
  idle.state = "active";
  s.peers = {up, idle};
  return s;
}

bool HasLine(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

// Every app has these, detailed or not.
const char* const kLeanLines[] = {
    "vipagent_apps 8",
    "vipagent_apps_in_state{state=\"degraded\"} 1",
    "vipagent_app_up{app=\"app6\"} 1",  // degraded: announced
    "vipagent_app_state{app=\"app6\",state=\"degraded\"} 1",
    "vipagent_apps_in_state{state=\"up\"} 2",
    "vipagent_apps_in_state{state=\"cleanup pending\"} 1",
    "vipagent_apps_in_state{state=\"removed\"} 1",
    "vipagent_app_up{app=\"app0\"} 1",
    "vipagent_app_up{app=\"app1\"} 0",
    "vipagent_app_up{app=\"app2\"} 1",  // draining: still announced
    "vipagent_app_state{app=\"app2\",state=\"draining\"} 1",
    "vipagent_app_state{app=\"app4\",state=\"cleanup pending\"} 1",
    "vipagent_app_transitions_total{app=\"app3\"} 3",
    "vipagent_app_check_failures_total{app=\"app5\"} 5",
    "vipagent_app_up{app=\"we\\\"b\\\\x\"} 1",
    "vipagent_peer_session_state{peer=\"192.0.2.1\"} 6",
    "vipagent_peer_up{peer=\"192.0.2.1\"} 1",
    "vipagent_bgp_rfc7606_actions_total{peer=\"192.0.2.1\",action=\"attribute_discard\"} 2",
};

// The families that are opt-in, each with one line of the sample.
const char* const kDetailLines[] = {
    "vipagent_app_drained{app=\"app3\"} 1",
    "vipagent_app_consecutive_failures{app=\"app0\"} 0",
    "vipagent_checks_total{app=\"app2\",kind=\"port\",result=\"pass\"} 12",
    "vipagent_check_duration_seconds_count{app=\"app0\",kind=\"port\"} 2",
    "vipagent_announcements_total{app=\"app0\"} 2",
    "vipagent_withdrawals_total{app=\"app0\"} 1",
    "vipagent_host_command_failures_total{app=\"app0\"} 0",
};

TEST(Metrics, LeanByDefault) {
  std::string text = MetricsText(Sample());
  for (const char* line : kLeanLines) EXPECT_TRUE(HasLine(text, line)) << line;
  for (const char* line : kDetailLines) {
    std::string family(line, std::string_view(line).find('{'));
    EXPECT_EQ(text.find(family), std::string::npos) << family;
  }
  // One line per app and family: state, up, transitions, failed checks.
  std::size_t perApp = 0;
  for (std::size_t at = 0; (at = text.find("{app=\"app3\"", at)) != std::string::npos; ++at)
    ++perApp;
  EXPECT_EQ(perApp, 4u) << text;
}

TEST(Metrics, NamesAndValues) {
  std::string text = MetricsText(Sample(), true);
  for (const char* line : kLeanLines) EXPECT_TRUE(HasLine(text, line)) << line;
  for (const char* line : kDetailLines) EXPECT_TRUE(HasLine(text, line)) << line;
  for (const char* line : {
           "vipagent_apps 8",
           "vipagent_apps_in_state{state=\"degraded\"} 1",
           "vipagent_app_up{app=\"app6\"} 1",  // degraded: announced
           "vipagent_app_state{app=\"app6\",state=\"degraded\"} 1",
           "vipagent_app_up{app=\"app0\"} 1",
           "vipagent_app_up{app=\"app1\"} 0",
           "vipagent_app_up{app=\"app2\"} 1",  // draining: still announced
           "vipagent_app_drained{app=\"app3\"} 1",
           "vipagent_app_drained{app=\"app4\"} 0",
           "vipagent_checks_total{app=\"app2\",kind=\"port\",result=\"pass\"} 12",
           "vipagent_checks_total{app=\"app2\",kind=\"port\",result=\"fail\"} 2",
           "vipagent_check_duration_seconds_bucket{app=\"app0\",kind=\"port\",le=\"0.001\"} 1",
           "vipagent_check_duration_seconds_bucket{app=\"app0\",kind=\"port\",le=\"+Inf\"} 2",
           "vipagent_check_duration_seconds_count{app=\"app0\",kind=\"port\"} 2",
           "vipagent_announcements_total{app=\"app0\"} 2",
           "vipagent_app_up{app=\"we\\\"b\\\\x\"} 1",
           "vipagent_peer_session_state{peer=\"192.0.2.1\"} 6",
           "vipagent_peer_session_state{peer=\"2001:db8::1\"} 3",
           "vipagent_peer_up{peer=\"192.0.2.1\"} 1",
           "vipagent_peer_flaps_total{peer=\"192.0.2.1\"} 1",
           "vipagent_bgp_updates_sent_total{peer=\"192.0.2.1\"} 4",
           "vipagent_bgp_rfc7606_actions_total{peer=\"192.0.2.1\",action=\"attribute_discard\"} 2",
           "vipagent_peer_bfd_up{peer=\"192.0.2.1\"} 1",
       })
    EXPECT_TRUE(HasLine(text, line)) << line;
  EXPECT_EQ(text.find("vipagent_peer_bfd_up{peer=\"2001:db8::1\"}"), std::string::npos);
  EXPECT_NE(text.find("vipagent_build_info{version=\""), std::string::npos);
}

// Written in pieces of a few hundred bytes the page is the same text, and no piece is empty
// or far beyond its size (whole lines only).
TEST(Metrics, PiecesMakeTheWholePage) {
  auto snapshot = std::make_shared<const controller::StatusSnapshot>(Sample());
  for (bool detail : {false, true}) {
    MetricsPage page(snapshot, detail);
    std::string joined;
    int pieces = 0;
    for (bool more = true; more && pieces < 10'000; ++pieces) {
      std::string piece;
      more = page.Next(piece, 300);
      EXPECT_LT(piece.size(), 300u + 4096u);
      if (more) {
        EXPECT_GE(piece.size(), 300u);
      }
      joined += piece;
    }
    EXPECT_GT(pieces, 3);
    EXPECT_EQ(joined, MetricsText(*snapshot, detail));
  }
}

// promtool, Prometheus' own checker, reads the whole text as a scrape would.
class MetricsPromtool : public ::testing::TestWithParam<bool> {};

TEST_P(MetricsPromtool, AcceptsTheText) {
  const std::string path = "/tmp/vipagent-metrics-" + std::to_string(::getpid()) + ".txt";
  {
    std::ofstream out(path);
    out << MetricsText(Sample(), GetParam());
  }
  std::string cmd = "promtool check metrics < " + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string report;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) report += buf;
  int status = ::pclose(p);
  std::remove(path.c_str());
  EXPECT_EQ(status, 0) << report;
  EXPECT_EQ(report, "") << "promtool's lint findings";
}

INSTANTIATE_TEST_SUITE_P(LeanAndDetailed, MetricsPromtool, ::testing::Bool());

}  // namespace
}  // namespace server
