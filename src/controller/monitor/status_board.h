#pragma once
// Where the run loops publish the status. A change replaces one app's record (or the peers)
// in O(log N); a reader gets an immutable snapshot, assembled once after each change and
// shared until the next, or one app's record by name without any snapshot. The board's lock
// is held only for these steps, never across a check or a speaker call, so readers never wait
// for either.
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "controller/monitor/status.h"

namespace controller {

class StatusBoard {
 public:
  void PutApp(std::shared_ptr<const AppStatus> app);
  void EraseApp(const std::string& name);
  void PutPeers(std::vector<PeerStatus> peers);
  StatusPtr Snapshot() const;
  // The app's record as the last change left it (what a snapshot taken now would hold), or
  // null: a lookup, so its cost does not grow with the apps changed since the last snapshot.
  std::shared_ptr<const AppStatus> App(std::string_view name) const;

 private:
  // One app's record, ordered by the app's name, which the record itself holds: the set's
  // node is the record's pointer alone (no copy of the name). A record replaces one of the
  // same name in place, so the order never changes under it.
  struct Slot {
    mutable std::shared_ptr<const AppStatus> rec;
  };
  struct ByName {
    using is_transparent = void;
    bool operator()(const Slot& a, const Slot& b) const { return a.rec->name() < b.rec->name(); }
    bool operator()(const Slot& a, std::string_view b) const { return a.rec->name() < b; }
    bool operator()(std::string_view a, const Slot& b) const { return a < b.rec->name(); }
  };

  mutable std::mutex mu_;
  std::set<Slot, ByName> apps_;
  std::vector<PeerStatus> peers_;
  std::optional<WallClock::time_point> peersRefreshed_;
  mutable StatusPtr cached_;  // null after a change
};

}  // namespace controller
