#pragma once
// What the HTTP control API and the Consul poller need of the monitor manager.
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "controller/app/app.h"
#include "controller/monitor/status.h"
#include "speaker/peer_record.h"

namespace controller {

enum class AddOutcome {
  Registered,     // a new entry and run loop
  AlreadyExists,  // an Equal app is registered; nothing changed
  VipClash,       // another app holds the VIP; nothing registered
  Refused,        // shutting down; nothing registered
  Invalid,        // the app may not enter (message says why); nothing registered
};

struct AddResult {
  AddOutcome outcome = AddOutcome::Registered;
  std::string message;  // the clash or refusal text, as logged
};

class AppRegistry {
 public:
  virtual ~AppRegistry() = default;
  virtual AddResult Add(AppPtr app) = 0;
  virtual void Remove(const std::string& appName) = 0;
  virtual base::Result<std::optional<speaker::PeerRecord>> GetInfo() = 0;
  // Every configured peer's record, in configuration order.
  virtual base::Result<std::vector<std::optional<speaker::PeerRecord>>> GetPeers() = 0;
  // Under the registry lock: the names of apps whose Source is "consul" and whose name is
  // not in `listed` (exact comparison).
  virtual std::vector<std::string> ConsulAppsNotListed(const std::vector<std::string>& listed) = 0;
  // The last published status (read-only endpoints); never waits for a check.
  virtual StatusPtr Status() const { return std::make_shared<const StatusSnapshot>(); }
  // One app's last published status, or null; never waits for a check.
  virtual std::shared_ptr<const AppStatus> AppStatusOf(std::string_view name) const {
    return Status()->App(name);
  }
  // Maintenance by name; false when no such app is registered.
  virtual bool Drain(const std::string&) { return false; }
  virtual bool Undrain(const std::string&) { return false; }
};

}  // namespace controller
