// /metrics from a status snapshot with an app in every state and two peers: the names and
// values, and the whole text checked by promtool.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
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

// Gives app0 to app5 one state each, in the order of the array, then adds the oddly named app and
// two peers. The index also feeds the counters, so app2 has 12 passes and 2 failures and no two of
// the six share their values.
controller::StatusSnapshot Sample() {
  controller::StatusSnapshot s;
  const AppState states[] = {AppState::Up,      AppState::Down,           AppState::Draining,
                             AppState::Drained, AppState::CleanupPending, AppState::Removed};
  int i = 0;
  for (AppState st : states) {
    auto a = std::make_shared<controller::AppStatus>();
    a->app = Definition("app" + std::to_string(i), "10.0.0." + std::to_string(i) + "/32");
    a->state = st;
    auto& port = a->counters.checksByKind["port"];
    port.pass = 10 + i;
    port.fail = i;
    // The two durations straddle a bucket bound: 300 microseconds falls within le="0.001" and 20
    // milliseconds does not, so that bucket reads 1 while +Inf and the count read 2.
    port.duration.Observe(std::chrono::microseconds(300));
    port.duration.Observe(std::chrono::milliseconds(20));
    a->counters.announcements = 2;
    a->counters.withdrawals = 1;
    s.apps.push_back(a);
    ++i;
  }
  // A name with the characters label values must escape.
  auto odd = std::make_shared<controller::AppStatus>(*s.apps[0]);
  // The copy keeps app0's state and counters. Only its own app pointer is replaced, so app0 keeps
  // its name.
  odd->app = Definition("we\"b\\x", "10.0.0.9/32");
  s.apps.push_back(odd);
  controller::PeerStatus up;
  up.address = "192.0.2.1";
  up.state = "established";
  up.updatesSent = 4;
  up.flaps = 1;
  up.attributeDiscards = 2;
  up.bfdState = "up";
  // bfdState stays unset here, which the test below needs to see that such a peer gets no BFD
  // series.
  controller::PeerStatus idle;
  idle.address = "2001:db8::1";
  idle.state = "active";
  s.peers = {up, idle};
  return s;
}

TEST(Metrics, NamesAndValues) {
  std::string text = MetricsText(Sample());
  // Each sample is looked for between two newlines, so a value of 1 cannot match the start of 12
  // and a name cannot match the tail of a longer one.
  for (const char* line : {
           "vipagent_apps 7",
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
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  // A peer without a BFD state must have no line at all; a 0 would read as a BFD session that is
  // down.
  EXPECT_EQ(text.find("vipagent_peer_bfd_up{peer=\"2001:db8::1\"}"), std::string::npos);
  // Only the start is compared, as the version changes from build to build.
  EXPECT_NE(text.find("vipagent_build_info{version=\""), std::string::npos);
}

// promtool, Prometheus' own checker, reads the whole text as a scrape would.
TEST(Metrics, PromtoolAcceptsTheText) {
  // The process id keeps test processes that run at the same time from sharing the file.
  const std::string path = "/tmp/vipagent-metrics-" + std::to_string(::getpid()) + ".txt";
  {
    // The inner scope closes the stream, so the text is complete on disk before promtool opens it.
    std::ofstream out(path);
    out << MetricsText(Sample());
  }
  // Standard error joins the pipe, so findings and shell errors such as a missing promtool end up
  // in the report.
  std::string cmd = "promtool check metrics < " + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string report;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) report += buf;
  // Called after the pipe is read to its end; it waits for the command and returns its exit
  // status.
  int status = ::pclose(p);
  std::remove(path.c_str());
  EXPECT_EQ(status, 0) << report;
  // Anything printed fails the test, even when the exit status is 0.
  EXPECT_EQ(report, "") << "promtool's lint findings";
}

}  // namespace
}  // namespace server
