/*
 * Renders one status snapshot as the text of a metrics page. MetricsText walks the snapshot once
 * per metric family, because the format wants the samples of a family together under its heading,
 * and gathers everything in a single local Writer whose text it returns. PerApp and PerPeer cover
 * the families with one number per app or peer; those with further labels are written out as
 * loops. The snapshot is only read, so the page shows one consistent moment.
 */
#include "server/metrics_page.h"

#include <array>
#include <vector>

#include "base/build_info.h"
#include "metrics/exposition.h"

namespace server {
namespace {

using controller::AppState;
using controller::AppStatus;
using controller::PeerStatus;
using controller::StatusSnapshot;
using metrics::Label;
using metrics::Type;

// The session states as the peer record numbers them (RFC 4271 order, 1 = Idle).
double SessionStateNumber(const std::string& s) {
  // The order is the encoding: index 0 gives 1 for "idle" and index 5 gives 6 for "established".
  // Moving a name changes the exported numbers and breaks the legend in the help text of
  // vipagent_peer_session_state.
  static const std::array<const char*, 6> kNames = {"idle",     "connect",     "active",
                                                    "opensent", "openconfirm", "established"};
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (s == kNames[i]) return double(i + 1);
  // A state text outside the table becomes 0, a value no listed state has.
  return 0;
}

// One family with one sample per app.
template <class Value>
void PerApp(metrics::Writer& w, const StatusSnapshot& s, std::string_view name, Type type,
            std::string_view help, Value value) {
  // The family is declared before the loop, so it is declared even when the snapshot has no apps.
  w.Family(name, type, help);
  for (const auto& app : s.apps) {
    const std::array<Label, 1> l{{{"app", app->name()}}};
    w.Sample(name, l, double(value(*app)));
  }
}

// The counterpart of PerApp for peers. The value callback may return a bool or any number, since
// the result is converted to double: true is exported as 1 and false as 0.
template <class Value>
void PerPeer(metrics::Writer& w, const StatusSnapshot& s, std::string_view name, Type type,
             std::string_view help, Value value) {
  w.Family(name, type, help);
  for (const auto& p : s.peers) {
    const std::array<Label, 1> l{{{"peer", p.address}}};
    w.Sample(name, l, double(value(p)));
  }
}

}  // namespace

std::string MetricsText(const StatusSnapshot& s) {
  metrics::Writer w;
  // The sample's value carries nothing; the information is in the labels, which can be joined to
  // other series in a query.
  w.Family("vipagent_build_info", Type::Gauge, "The agent's version and build; always 1.");
  const std::array<Label, 2> build{{{"version", base::kVersion}, {"build", base::kBuild}}};
  w.Sample("vipagent_build_info", build, 1);

  w.Family("vipagent_apps", Type::Gauge, "Apps in the registry.");
  w.Sample("vipagent_apps", double(s.apps.size()));

  PerApp(w, s, "vipagent_app_up", Type::Gauge,
         "1 while the app's VIP is announced (up or draining), else 0.", [](const AppStatus& a) {
           // A draining app counts here and in vipagent_app_drained as well, because its VIP is
           // still announced. The two gauges are therefore not opposites: Up gives 1 and 0,
           // Draining 1 and 1, Drained 0 and 1.
           return a.state == AppState::Up || a.state == AppState::Draining;
         });
  PerApp(w, s, "vipagent_app_drained", Type::Gauge,
         "1 while the app is drained for maintenance or draining, else 0.", [](const AppStatus& a) {
           return a.state == AppState::Drained || a.state == AppState::Draining;
         });
  PerApp(w, s, "vipagent_app_consecutive_failures", Type::Gauge,
         "Failed checks in a row of the app.",
         [](const AppStatus& a) { return a.consecutiveFailures; });

  w.Family("vipagent_checks_total", Type::Counter,
           "Checks of the app's monitors by kind and result.");
  // An app contributes one pair of samples for each monitor kind in its counters; with no kinds
  // there it has no series in this family.
  for (const auto& app : s.apps)
    for (const auto& [kind, c] : app->counters.checksByKind) {
      const std::array<Label, 3> pass{{{"app", app->name()}, {"kind", kind}, {"result", "pass"}}};
      const std::array<Label, 3> fail{{{"app", app->name()}, {"kind", kind}, {"result", "fail"}}};
      // Both results are written even at zero, so a failure ratio can be computed before the first
      // failure.
      w.Sample("vipagent_checks_total", pass, double(c.pass));
      w.Sample("vipagent_checks_total", fail, double(c.fail));
    }

  w.Family("vipagent_check_duration_seconds", Type::Histogram,
           "How long the app's monitors took, by kind.");
  for (const auto& app : s.apps)
    for (const auto& [kind, c] : app->counters.checksByKind) {
      const std::array<Label, 2> l{{{"app", app->name()}, {"kind", kind}}};
      // The bucket bounds come from the controller's own constant, the counts and the sum from the
      // app's counters. Bounds and counts must keep the same order and layout, or durations would
      // show under the wrong limits.
      w.Histogram("vipagent_check_duration_seconds", l, controller::kCheckDurationBuckets,
                  c.duration.buckets, c.duration.sumSeconds);
    }

  PerApp(w, s, "vipagent_announcements_total", Type::Counter, "Announcements of the app's VIP.",
         [](const AppStatus& a) { return a.counters.announcements; });
  PerApp(w, s, "vipagent_withdrawals_total", Type::Counter, "Withdrawals of the app's VIP.",
         [](const AppStatus& a) { return a.counters.withdrawals; });
  PerApp(w, s, "vipagent_host_command_failures_total", Type::Counter,
         "Loopback and NAT commands for the app that failed.",
         [](const AppStatus& a) { return a.counters.hostCommandFailures; });

  PerPeer(w, s, "vipagent_peer_session_state", Type::Gauge,
          "BGP session state: 1 idle, 2 connect, 3 active, 4 opensent, 5 openconfirm, "
          "6 established.",
          [](const PeerStatus& p) { return SessionStateNumber(p.state); });
  PerPeer(w, s, "vipagent_peer_up", Type::Gauge, "1 while the BGP session is established.",
          [](const PeerStatus& p) { return p.state == "established"; });
  PerPeer(w, s, "vipagent_peer_flaps_total", Type::Counter,
          "Times the BGP session left Established.", [](const PeerStatus& p) { return p.flaps; });
  PerPeer(w, s, "vipagent_peer_prefixes_sent", Type::Gauge, "Prefixes announced to the peer.",
          [](const PeerStatus& p) { return p.prefixesSent; });
  PerPeer(w, s, "vipagent_bgp_updates_sent_total", Type::Counter, "UPDATEs sent to the peer.",
          [](const PeerStatus& p) { return p.updatesSent; });
  PerPeer(w, s, "vipagent_bgp_updates_received_total", Type::Counter,
          "UPDATEs received from the peer.", [](const PeerStatus& p) { return p.updatesReceived; });
  PerPeer(w, s, "vipagent_bgp_notifications_sent_total", Type::Counter,
          "NOTIFICATIONs sent to the peer.",
          [](const PeerStatus& p) { return p.notificationsSent; });
  PerPeer(w, s, "vipagent_bgp_notifications_received_total", Type::Counter,
          "NOTIFICATIONs received from the peer.",
          [](const PeerStatus& p) { return p.notificationsReceived; });
  w.Family("vipagent_bgp_rfc7606_actions_total", Type::Counter,
           "RFC 7606 actions taken on UPDATEs received from the peer.");
  for (const auto& p : s.peers) {
    // Each peer gives three samples that differ only in the action label, so a sum over that label
    // is the peer's total. The names are label values that queries match on, so renaming one
    // starts a new series.
    const std::pair<const char*, std::uint64_t> actions[] = {
        {"attribute_discard", p.attributeDiscards},
        {"treat_as_withdraw", p.treatAsWithdraws},
        {"session_reset", p.sessionResets}};
    for (const auto& [action, n] : actions) {
      const std::array<Label, 2> l{{{"peer", p.address}, {"action", action}}};
      w.Sample("vipagent_bgp_rfc7606_actions_total", l, double(n));
    }
  }
  w.Family("vipagent_peer_bfd_up", Type::Gauge,
           "1 while the peer's BFD session is up, 0 otherwise; absent without BFD.");
  for (const auto& p : s.peers) {
    // Skipping the peer keeps "no BFD" apart from "BFD down": an empty state gives no sample, "up"
    // gives 1 and any other text 0.
    if (p.bfdState.empty()) continue;
    const std::array<Label, 1> l{{{"peer", p.address}}};
    w.Sample("vipagent_peer_bfd_up", l, p.bfdState == "up" ? 1 : 0);
  }
  return w.text();
}

}  // namespace server
