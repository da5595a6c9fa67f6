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
    // A refusal at the registry's door (an unsafe VIP, say) is logged as a bad file entry is.
    if (auto added = mgr.Add(*app); added.outcome == AddOutcome::Invalid)
      LOG_ERROR("Failed to add configured app {}: {}", a.Name, added.message);
  }
}

}  // namespace controller
