#pragma once
// Where the run loops publish the status: every change replaces one app's record (or the
// peers) in a new snapshot, swapped in atomically, so readers take the current snapshot
// without a lock that any check or speaker call holds.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "controller/monitor/status.h"

namespace controller {

class StatusBoard {
 public:
  StatusBoard();
  void PutApp(std::shared_ptr<const AppStatus> app);
  void EraseApp(const std::string& name);
  void PutPeers(std::vector<PeerStatus> peers);
  StatusPtr Snapshot() const { return current_.load(); }

 private:
  // Writers copy the current snapshot (pointers to the unchanged apps), change it and swap.
  template <class Change>
  void update(Change change);

  std::mutex writeMu_;  // serialises writers only; never held across a check
  std::atomic<StatusPtr> current_;
};

}  // namespace controller
