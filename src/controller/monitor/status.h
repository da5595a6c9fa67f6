#pragma once
// What the agent holds, as the run loops last published it: every app with its state, its
// monitors' last results and its counters, and every BGP peer. Read-only endpoints (/status,
// /metrics) answer from a StatusSnapshot without waiting for a check or the speaker.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/shared_text.h"
#include "controller/app/app.h"
#include "speaker/peer_record.h"

namespace controller {

// The states an operator sees.
enum class AppState {
  Down,            // not announced; the initial state
  Up,              // announced
  Degraded,        // announced with the degraded attributes: a degraded monitor fails
  Draining,        // announced with GRACEFUL_SHUTDOWN, withdrawn when the drain period ends
  Drained,         // withdrawn for maintenance; host state and monitors kept
  CleanupPending,  // withdrawn after failing checks; removed when the cleanup timer runs out
  Removed,         // leaving the registry (host state kept for the linger period)
};

// "down", "up", "degraded", "draining", "drained", "cleanup pending", "removed".
std::string_view StateName(AppState s);

using WallClock = std::chrono::system_clock;

// The last check of one monitor of an app (what the monitor is: the app's definition).
struct MonitorStatus {
  bool checked = false;  // false until the monitor has run once
  bool pass = false;
  base::SharedText reason;  // interned: equal texts of all records share one block
  WallClock::time_point lastCheck;
  std::chrono::nanoseconds lastDuration{0};
};

// Upper bounds of the check-duration histogram's buckets, in seconds; one more bucket, +Inf,
// follows the last.
inline constexpr std::array<double, 10> kCheckDurationBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025,
                                                                 0.1,   0.5,    1,     5,    10};

struct DurationHistogram {
  std::array<std::uint64_t, kCheckDurationBuckets.size() + 1> buckets{};  // not cumulative
  std::uint64_t count = 0;
  double sumSeconds = 0;
  void Observe(std::chrono::nanoseconds d);
};

// Checks of one monitor kind.
struct CheckCounters {
  std::uint64_t pass = 0;
  std::uint64_t fail = 0;
  // Only /metrics with agent.metrics_detail shows durations, so only then are they kept:
  // null otherwise (most of an app's counters' bytes). A copy holds a copy.
  std::unique_ptr<DurationHistogram> duration;
  // The histogram, added empty when there is none yet.
  DurationHistogram& Durations();

  CheckCounters() = default;
  CheckCounters(const CheckCounters& o);
  CheckCounters& operator=(const CheckCounters& o);
  CheckCounters(CheckCounters&&) noexcept = default;
  CheckCounters& operator=(CheckCounters&&) noexcept = default;
};

// The check counters of each monitor kind an app has, in the order of the kinds: one or two
// kinds, so a vector (one allocation in all) instead of a map (one node each). The kind is a
// view of the kind's fixed name (KindName), never a copy.
class ChecksByKind {
 public:
  using Item = std::pair<std::string_view, CheckCounters>;
  // The kind's counters, zero ones added when the kind has none yet. A text that is no kind's
  // name counts as "unknown".
  CheckCounters& operator[](std::string_view kind);
  // The kind's counters; std::out_of_range when it has none.
  const CheckCounters& at(std::string_view kind) const;
  std::vector<Item>::const_iterator begin() const { return items_.begin(); }
  std::vector<Item>::const_iterator end() const { return items_.end(); }

 private:
  std::vector<Item> items_;
};

// Counters since the app entered the registry.
struct AppCounters {
  ChecksByKind checksByKind;  // "port", "exec", ...
  std::uint64_t announcements = 0;
  std::uint64_t withdrawals = 0;
  std::uint64_t hostCommandFailures = 0;  // loopback and NAT commands that failed
};

struct AppStatus {
  // The app's definition, shared with the registry rather than copied into every record:
  // its name, VIP, source, drain file and monitors.
  AppPtr app;
  const std::string& name() const { return app->Name; }
  std::string vip() const { return app->VipText(); }         // canonical: 10.1.1.0/24
  const std::string& source() const { return app->Source; }  // "config", "http", "consul"
  // monitors[i] is the last check of app->Monitors[i].
  std::vector<MonitorStatus> monitors;
  std::vector<MonitorStatus> degradedMonitors;  // [i] is the last check of app->DegradedMonitors[i]
  WallClock::time_point since;                  // of the state
  base::SharedText reason;  // of the last state change; interned like the monitors' reasons
  int rise = 1;
  int fall = 1;
  int consecutivePasses = 0;
  int consecutiveFailures = 0;
  // The state and the flags share one word (the record has no padding between its fields).
  AppState state = AppState::Down;
  bool gracefulShutdown = false;  // announced with 65535:0
  bool loopbackHeld = false;      // the VIP is on lo
  bool drainRequested = false;    // /drain
  bool drainFilePresent = false;  // the app's drain_file exists
  std::optional<WallClock::time_point> lastCheck;
  std::vector<std::string> announcedTo;  // peer addresses that carry the route
  std::vector<std::string> natRules;     // "tcp 80 -> 192.0.2.10:8080" while held
  AppCounters counters;
};

struct PeerStatus {
  std::string address;
  std::uint32_t as = 0;
  std::string state;  // "idle", "connect", "active", "opensent", "openconfirm", "established"
  std::optional<std::chrono::seconds> uptime;  // while established
  std::string lastError;                       // the peer record's error, if any
  std::uint64_t prefixesSent = 0;
  std::uint64_t updatesSent = 0;
  std::uint64_t updatesReceived = 0;
  std::uint64_t notificationsSent = 0;
  std::uint64_t notificationsReceived = 0;
  std::uint64_t flaps = 0;  // times the session left Established
  // RFC 7606 actions taken on received UPDATEs.
  std::uint64_t attributeDiscards = 0;
  std::uint64_t treatAsWithdraws = 0;
  std::uint64_t sessionResets = 0;
  std::string bfdState;  // "up", "down", ...; empty without BFD
};

struct StatusSnapshot {
  WallClock::time_point taken;  // when it was assembled, after the last change
  std::vector<std::shared_ptr<const AppStatus>> apps;  // sorted by name
  std::vector<PeerStatus> peers;
  std::optional<WallClock::time_point> peersRefreshed;  // nothing before the first refresh

  // The app of that name, or null.
  std::shared_ptr<const AppStatus> App(std::string_view name) const;
};

using StatusPtr = std::shared_ptr<const StatusSnapshot>;

// The peer's status from the speaker's record.
PeerStatus PeerStatusOf(const speaker::PeerRecord& r);

}  // namespace controller
