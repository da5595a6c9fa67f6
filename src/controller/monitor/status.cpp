/*
 * Turns what the run loops report into status records and hands them to readers as shared,
 * immutable snapshots. Check results go into counters sorted by kind, and speaker records become
 * peer records. The board keeps the current records behind one mutex. A write that changes
 * something drops the cached snapshot, and the next Snapshot call rebuilds it.
 */
#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "controller/monitor/status.h"
#include "controller/monitor/status_board.h"

namespace controller {

std::string_view StateName(AppState s) {
  switch (s) {
    case AppState::Down:
      return "down";
    case AppState::Up:
      return "up";
    case AppState::Degraded:
      return "degraded";
    case AppState::Draining:
      return "draining";
    case AppState::Drained:
      return "drained";
    case AppState::CleanupPending:
      return "cleanup pending";
    case AppState::Removed:
      return "removed";
  }
  // Reached only by a value outside the enum. Without a default case, a compiler that checks enum
  // switches can flag a new state that has no name here.
  return "unknown";
}

void DurationHistogram::Observe(std::chrono::nanoseconds d) {
  double s = std::chrono::duration<double>(d).count();
  // The first bound not below the duration, so bounds are inclusive: 3 ms lands in index 2
  // (0.005), and 12 s passes every bound and lands in index 10, the +Inf bucket.
  auto at = std::lower_bound(kCheckDurationBuckets.begin(), kCheckDurationBuckets.end(), s);
  ++buckets[std::size_t(at - kCheckDurationBuckets.begin())];
  ++count;
  sumSeconds += s;
}

CheckCounters::CheckCounters(const CheckCounters& o)
    : pass(o.pass),
      fail(o.fail),
      duration(o.duration ? std::make_unique<DurationHistogram>(*o.duration) : nullptr) {}

CheckCounters& CheckCounters::operator=(const CheckCounters& o) {
  // The copy is built first and then moved in, so a failed allocation leaves the old counters
  // intact.
  if (this != &o) *this = CheckCounters(o);
  return *this;
}

DurationHistogram& CheckCounters::Durations() {
  if (!duration) duration = std::make_unique<DurationHistogram>();
  return *duration;
}

CheckCounters& ChecksByKind::operator[](std::string_view kind) {
  // The stored key is a view, so it must be the fixed name and not the caller's text, which may be
  // gone later.
  kind = KindName(kind);
  auto at = std::lower_bound(items_.begin(), items_.end(), kind,
                             [](const Item& i, std::string_view k) { return i.first < k; });
  // Inserting keeps the order that the search needs, but may move the items: a reference from an
  // earlier call must not be used after a new kind is added.
  if (at == items_.end() || at->first != kind) at = items_.insert(at, {kind, {}});
  return at->second;
}

const CheckCounters& ChecksByKind::at(std::string_view kind) const {
  for (const auto& [k, c] : items_)
    if (k == kind) return c;
  throw std::out_of_range(fmt::format("no checks of kind {}", kind));
}

namespace {
auto byName = [](const std::shared_ptr<const AppStatus>& a, std::string_view name) {
  return a->name() < name;
};
}  // namespace

std::shared_ptr<const AppStatus> StatusSnapshot::App(std::string_view name) const {
  // The binary search relies on the name order in which Snapshot fills the list.
  auto it = std::lower_bound(apps.begin(), apps.end(), name, byName);
  if (it == apps.end() || (*it)->name() != name) return nullptr;
  return *it;
}

PeerStatus PeerStatusOf(const speaker::PeerRecord& r) {
  PeerStatus p;
  p.address = r.neighborAddress;
  p.as = r.peerAs;
  switch (r.sessionState) {
    case speaker::SessionState::Idle:
      p.state = "idle";
      break;
    case speaker::SessionState::Connect:
      p.state = "connect";
      break;
    case speaker::SessionState::Active:
      p.state = "active";
      break;
    case speaker::SessionState::OpenSent:
      p.state = "opensent";
      break;
    case speaker::SessionState::OpenConfirm:
      p.state = "openconfirm";
      break;
    case speaker::SessionState::Established:
      p.state = "established";
      break;
    default:
      p.state = "unknown";
      break;
  }
  if (r.sessionState == speaker::SessionState::Established && r.uptime) {
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(WallClock::now().time_since_epoch());
    // The record's uptime is taken as a start time in epoch seconds: at 1000 a start of 940 gives
    // 60 s. A start ahead of the clock, say 1005, gives 0 and not a negative time.
    p.uptime = std::max(std::chrono::seconds(0), now - std::chrono::seconds(*r.uptime));
  }
  for (const auto& f : r.afiSafis) p.prefixesSent += f.advertised;
  p.updatesSent = r.sent.update;
  p.updatesReceived = r.received.update;
  p.notificationsSent = r.sent.notification;
  p.notificationsReceived = r.received.notification;
  p.flaps = r.flaps;
  p.attributeDiscards = r.received.attribute_discard;
  p.treatAsWithdraws = r.received.treat_as_withdraw;
  p.sessionResets = r.received.session_reset;
  if (r.bfd) p.bfdState = r.bfd->state;
  return p;
}

void StatusBoard::PutApp(std::shared_ptr<const AppStatus> app) {
  std::lock_guard lock(mu_);
  // The name is copied only for a new app, not on every publish.
  if (auto it = apps_.find(app->name()); it != apps_.end())
    it->second = std::move(app);
  else
    apps_.emplace(app->name(), std::move(app));
  // Snapshots already handed out stay valid, as their readers share ownership of them.
  cached_.reset();
}

void StatusBoard::EraseApp(const std::string& name) {
  std::lock_guard lock(mu_);
  // Erasing a name that is not there changes nothing, so the cached snapshot is kept.
  if (apps_.erase(name) > 0) cached_.reset();
}

void StatusBoard::PutPeers(std::vector<PeerStatus> peers) {
  std::lock_guard lock(mu_);
  peers_ = std::move(peers);
  peersRefreshed_ = WallClock::now();
  cached_.reset();
}

std::shared_ptr<const AppStatus> StatusBoard::App(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = apps_.find(name);
  return it == apps_.end() ? nullptr : it->second;
}

StatusPtr StatusBoard::Snapshot() const {
  std::lock_guard lock(mu_);
  if (!cached_) {
    // Built under the lock, so concurrent readers share one assembly. App records are shared by
    // pointer, while the peers are copied.
    auto s = std::make_shared<StatusSnapshot>();
    s->taken = WallClock::now();
    s->apps.reserve(apps_.size());
    for (const auto& [name, app] : apps_) s->apps.push_back(app);  // sorted by name
    s->peers = peers_;
    s->peersRefreshed = peersRefreshed_;
    cached_ = std::move(s);
  }
  return cached_;
}

}  // namespace controller
