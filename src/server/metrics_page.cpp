/*
 * Renders a status snapshot as metric text from one constant table, in which each row gives a
 * family's name, type, help, range and the function that writes its samples. MetricsPage::Next
 * walks the table and, for each family, the items that Items() counts, calling the row's function
 * once per item. Its place is kept in family_, item_ and headed_, so a page can be left after an
 * item and taken up again by the next call. MetricsText runs the same walk in one go.
 */
#include "server/metrics_page.h"

#include <array>
#include <limits>
#include <string_view>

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
using metrics::Writer;

// AppsInState counts by position in this list, so it has to name every AppState; an app in a state
// left out would be counted in no series.
constexpr std::array kStates = {AppState::Down,     AppState::Up,      AppState::Degraded,
                                AppState::Draining, AppState::Drained, AppState::CleanupPending,
                                AppState::Removed};

// The session states as the peer record numbers them (RFC 4271 order, 1 = Idle).
double SessionStateNumber(const std::string& s) {
  // The position gives the number: "opensent" is at index 3 and yields 4, so the order must not
  // change.
  static const std::array<const char*, 6> kNames = {"idle",     "connect",     "active",
                                                    "opensent", "openconfirm", "established"};
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (s == kNames[i]) return double(i + 1);
  // A name outside the table, in other letter case for instance, gives 0, which none of the six
  // states uses.
  return 0;
}

// What a family's samples range over: the agent (one call), every app, every peer.
enum class Over { Agent, Apps, Peers };

// Writes the samples of item i (the app or peer at that index) of the family `name`.
using SampleFn = void (*)(Writer&, std::string_view name, const StatusSnapshot&, std::size_t i);

struct Family {
  std::string_view name;
  Type type;
  std::string_view help;
  Over over;
  bool detail;  // only with agent.metrics_detail
  SampleFn sample;
};

// One sample per app: the value of `Value(app)`.
template <auto Value>
void AppValue(Writer& w, std::string_view name, const StatusSnapshot& s, std::size_t i) {
  const AppStatus& a = *s.apps[i];
  const std::array<Label, 1> l{{{"app", a.name()}}};
  // The cast lets one template serve flags and counts: true becomes 1, false becomes 0, and a
  // count above 2^53 may be rounded.
  w.Sample(name, l, double(Value(a)));
}

// The peer counterpart of AppValue. Value is a function or a captureless lambda fixed at compile
// time, so each use in the table becomes a separate function that fits SampleFn.
template <auto Value>
void PeerValue(Writer& w, std::string_view name, const StatusSnapshot& s, std::size_t i) {
  const PeerStatus& p = s.peers[i];
  const std::array<Label, 1> l{{{"peer", p.address}}};
  w.Sample(name, l, double(Value(p)));
}

// The facts are in the labels, and the constant 1 lets a query join them to other series by
// multiplying.
void BuildInfo(Writer& w, std::string_view name, const StatusSnapshot&, std::size_t) {
  const std::array<Label, 2> build{{{"version", base::kVersion}, {"build", base::kBuild}}};
  w.Sample(name, build, 1);
}

void AppCount(Writer& w, std::string_view name, const StatusSnapshot& s, std::size_t) {
  w.Sample(name, double(s.apps.size()));
}

void AppsInState(Writer& w, std::string_view name, const StatusSnapshot& s, std::size_t) {
  std::array<std::size_t, kStates.size()> n{};
  for (const auto& app : s.apps)
    for (std::size_t k = 0; k < kStates.size(); ++k)
      if (app->state == kStates[k]) ++n[k];
  // States without apps are written too, with 0, so a series does not vanish when its last app
  // leaves the state.
  for (std::size_t k = 0; k < kStates.size(); ++k) {
    const std::array<Label, 1> l{{{"state", controller::StateName(kStates[k])}}};
    w.Sample(name, l, double(n[k]));
  }
}

// The app's state as one series: its state label names the state, the value is 1.
void AppStateSample(Writer& w, std::string_view name, const StatusSnapshot& s, std::size_t i) {
  const AppStatus& a = *s.apps[i];
  const std::array<Label, 2> l{{{"app", a.name()}, {"state", controller::StateName(a.state)}}};
  w.Sample(name, l, 1);
}

// Sums the failures over the kinds: 2 under one kind and 3 under another give 5. An app with no
// entry in checksByKind gives 0.
std::uint64_t CheckFailures(const AppStatus& a) {
  std::uint64_t n = 0;
  for (const auto& [kind, c] : a.counters.checksByKind) n += c.fail;
  return n;
}

void ChecksByKind(Writer& w, std::string_view name, const StatusSnapshot& s, std::size_t i) {
  const AppStatus& a = *s.apps[i];
  for (const auto& [kind, c] : a.counters.checksByKind) {
    const std::array<Label, 3> pass{{{"app", a.name()}, {"kind", kind}, {"result", "pass"}}};
    const std::array<Label, 3> fail{{{"app", a.name()}, {"kind", kind}, {"result", "fail"}}};
    w.Sample(name, pass, double(c.pass));
    w.Sample(name, fail, double(c.fail));
  }
}

void CheckDurations(Writer& w, std::string_view name, const StatusSnapshot& s, std::size_t i) {
  const AppStatus& a = *s.apps[i];
  for (const auto& [kind, c] : a.counters.checksByKind) {
    const std::array<Label, 2> l{{{"app", a.name()}, {"kind", kind}}};
    // Kept only with detail on; a record without (detail turned on by a restart only, so
    // none in practice) shows an empty histogram.
    static const controller::DurationHistogram kNone;
    const auto& d = c.duration ? *c.duration : kNone;
    w.Histogram(name, l, controller::kCheckDurationBuckets, d.buckets, d.sumSeconds);
  }
}

// The three counters are written on each call, zeros included, so one peer gives three samples
// told apart by the action label.
void Rfc7606Actions(Writer& w, std::string_view name, const StatusSnapshot& s, std::size_t i) {
  const PeerStatus& p = s.peers[i];
  const std::pair<const char*, std::uint64_t> actions[] = {
      {"attribute_discard", p.attributeDiscards},
      {"treat_as_withdraw", p.treatAsWithdraws},
      {"session_reset", p.sessionResets}};
  for (const auto& [action, n] : actions) {
    const std::array<Label, 2> l{{{"peer", p.address}, {"action", action}}};
    w.Sample(name, l, double(n));
  }
}

void PeerBfdUp(Writer& w, std::string_view name, const StatusSnapshot& s, std::size_t i) {
  const PeerStatus& p = s.peers[i];
  // An empty state means no BFD for this peer: no sample is written, so that 0 keeps the meaning
  // of a session that is not up.
  if (p.bfdState.empty()) return;
  const std::array<Label, 1> l{{{"peer", p.address}}};
  w.Sample(name, l, p.bfdState == "up" ? 1 : 0);
}

// Decides the value of vipagent_app_up. Draining is in but Drained is not, so the gauge falls to 0
// once a draining app is drained.
bool Announced(const AppStatus& a) {
  return a.state == AppState::Up || a.state == AppState::Degraded || a.state == AppState::Draining;
}

// The page's families in the order they are written.
const Family kFamilies[] = {
    {"vipagent_build_info", Type::Gauge, "The agent's version and build; always 1.", Over::Agent,
     false, BuildInfo},
    {"vipagent_apps", Type::Gauge, "Apps in the registry.", Over::Agent, false, AppCount},
    {"vipagent_apps_in_state", Type::Gauge, "Apps in the registry by state.", Over::Agent, false,
     AppsInState},
    {"vipagent_app_up", Type::Gauge,
     "1 while the app is up, degraded or draining, else 0 (also for a down app whose route.down "
     "keeps its VIP announced).",
     Over::Apps, false, AppValue<Announced>},
    {"vipagent_app_state", Type::Gauge,
     "The app's state, named by the state label; the value is always 1.", Over::Apps, false,
     AppStateSample},
    {"vipagent_app_drained", Type::Gauge,
     "1 while the app is drained for maintenance or draining, else 0.", Over::Apps, true,
     AppValue<[](const AppStatus& a) {
       return a.state == AppState::Drained || a.state == AppState::Draining;
     }>},
    {"vipagent_app_consecutive_failures", Type::Gauge, "Failed checks in a row of the app.",
     Over::Apps, true, AppValue<[](const AppStatus& a) { return a.consecutiveFailures; }>},
    {"vipagent_app_transitions_total", Type::Counter,
     "Route changes of the app: announcements and withdrawals of its VIP.", Over::Apps, false,
     AppValue<[](const AppStatus& a) {
       return a.counters.announcements + a.counters.withdrawals;
     }>},
    {"vipagent_app_check_failures_total", Type::Counter,
     "Failed checks of the app's monitors, every kind.", Over::Apps, false,
     AppValue<CheckFailures>},
    {"vipagent_checks_total", Type::Counter, "Checks of the app's monitors by kind and result.",
     Over::Apps, true, ChecksByKind},
    {"vipagent_check_duration_seconds", Type::Histogram,
     "How long the app's monitors took, by kind.", Over::Apps, true, CheckDurations},
    {"vipagent_announcements_total", Type::Counter, "Announcements of the app's VIP.", Over::Apps,
     true, AppValue<[](const AppStatus& a) { return a.counters.announcements; }>},
    {"vipagent_withdrawals_total", Type::Counter, "Withdrawals of the app's VIP.", Over::Apps, true,
     AppValue<[](const AppStatus& a) { return a.counters.withdrawals; }>},
    {"vipagent_host_command_failures_total", Type::Counter,
     "Loopback and NAT commands for the app that failed.", Over::Apps, true,
     AppValue<[](const AppStatus& a) { return a.counters.hostCommandFailures; }>},
    {"vipagent_peer_session_state", Type::Gauge,
     "BGP session state: 1 idle, 2 connect, 3 active, 4 opensent, 5 openconfirm, "
     "6 established.",
     Over::Peers, false,
     PeerValue<[](const PeerStatus& p) { return SessionStateNumber(p.state); }>},
    {"vipagent_peer_up", Type::Gauge, "1 while the BGP session is established.", Over::Peers, false,
     PeerValue<[](const PeerStatus& p) { return p.state == "established"; }>},
    {"vipagent_peer_flaps_total", Type::Counter, "Times the BGP session left Established.",
     Over::Peers, false, PeerValue<[](const PeerStatus& p) { return p.flaps; }>},
    {"vipagent_peer_prefixes_sent", Type::Gauge, "Prefixes announced to the peer.", Over::Peers,
     false, PeerValue<[](const PeerStatus& p) { return p.prefixesSent; }>},
    {"vipagent_bgp_updates_sent_total", Type::Counter, "UPDATEs sent to the peer.", Over::Peers,
     false, PeerValue<[](const PeerStatus& p) { return p.updatesSent; }>},
    {"vipagent_bgp_updates_received_total", Type::Counter, "UPDATEs received from the peer.",
     Over::Peers, false, PeerValue<[](const PeerStatus& p) { return p.updatesReceived; }>},
    {"vipagent_bgp_notifications_sent_total", Type::Counter, "NOTIFICATIONs sent to the peer.",
     Over::Peers, false, PeerValue<[](const PeerStatus& p) { return p.notificationsSent; }>},
    {"vipagent_bgp_notifications_received_total", Type::Counter,
     "NOTIFICATIONs received from the peer.", Over::Peers, false,
     PeerValue<[](const PeerStatus& p) { return p.notificationsReceived; }>},
    {"vipagent_bgp_rfc7606_actions_total", Type::Counter,
     "RFC 7606 actions taken on UPDATEs received from the peer.", Over::Peers, false,
     Rfc7606Actions},
    {"vipagent_peer_bfd_up", Type::Gauge,
     "1 while the peer's BFD session is up, 0 otherwise; absent without BFD.", Over::Peers, false,
     PeerBfdUp},
};

// Tells Next how many times to call a family's function. Over::Agent gives 1, so an agent-wide
// family goes through the same loop as the others.
std::size_t Items(Over over, const StatusSnapshot& s) {
  switch (over) {
    case Over::Agent:
      return 1;
    case Over::Apps:
      return s.apps.size();
    case Over::Peers:
      return s.peers.size();
  }
  return 0;
}

}  // namespace

// Holding one StatusPtr for the whole page ties all its pieces to the same snapshot, so item_
// still means the same app or peer at the next call.
MetricsPage::MetricsPage(controller::StatusPtr status, bool detail)
    : status_(std::move(status)), detail_(detail) {}

// Resumes where the last call stopped. The size is checked only after a sample call, so each call
// that returns true has moved on by at least one item, even with `bytes` at 0. When the very last
// item meets the limit, true is returned, and the next call adds nothing and returns false.
bool MetricsPage::Next(std::string& out, std::size_t bytes) {
  Writer w(out);
  // Measured from here, since `out` may already hold the caller's text.
  const std::size_t start = out.size();
  // The step runs on `continue` as well, so item_ and headed_ are reset for each family; a return
  // skips it and leaves the place as it is.
  for (; family_ < std::size(kFamilies); ++family_, item_ = 0, headed_ = false) {
    const Family& f = kFamilies[family_];
    if (f.detail && !detail_) continue;
    // Written once even if the family spans several calls, and also for a family with no items,
    // such as the peer families without peers.
    if (!headed_) {
      w.Family(f.name, f.type, f.help);
      headed_ = true;
    }
    const std::size_t n = Items(f.over, *status_);
    while (item_ < n) {
      // item_ moves on before the size check, so the next call does not write this item again.
      f.sample(w, f.name, *status_, item_++);
      if (out.size() - start >= bytes) return true;
    }
  }
  return false;
}

std::string MetricsText(const StatusSnapshot& s, bool detail) {
  std::string out;
  // The snapshot outlives the page: an owner-less pointer to it.
  MetricsPage page(controller::StatusPtr(controller::StatusPtr(), &s), detail);
  // The text cannot reach this limit, so the first call writes everything and returns false, and
  // the body has nothing to do.
  while (page.Next(out, std::numeric_limits<std::size_t>::max())) {
  }
  return out;
}

}  // namespace server
