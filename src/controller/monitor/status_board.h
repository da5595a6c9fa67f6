#pragma once
// Where the run loops publish the status. A change replaces one app's record (or the peers)
// in O(log N); a reader gets an immutable snapshot, assembled once after each change and
// shared until the next, or one app's record by name without any snapshot. The board's lock
// is held only for these steps, never across a check or a speaker call, so readers never wait
// for either.
#include <map>
#include <memory>
#include <mutex>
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
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const AppStatus>, std::less<>> apps_;
  std::vector<PeerStatus> peers_;
  std::optional<WallClock::time_point> peersRefreshed_;
  mutable StatusPtr cached_;  // null after a change
};

}  // namespace controller
