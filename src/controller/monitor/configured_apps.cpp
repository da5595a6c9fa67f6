#include "controller/monitor/monitor_mgr.h"
#include "logging/logging.h"

namespace controller {

void AddConfiguredApps(MonitorMgr& mgr, const config::Config& config) {
  for (const auto& a : config.Apps) {
    auto app = NewApp(a.Name, a.Vip, a.VipConfig, a.Monitors, a.Nats, "config");
    if (!app) {
      LOG_ERROR("Failed to add configured app {}: {}", a.Name, app.error());
      continue;
    }
    // An app the registry may not take (its VIP, say) is refused like one that cannot be built.
    if (auto added = mgr.Add(*app); added.outcome == AddOutcome::Invalid)
      LOG_ERROR("Failed to add configured app {}: {}", a.Name, added.message);
  }
}

}  // namespace controller
