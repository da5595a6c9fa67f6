#include <tuple>

#include "controller/monitor/monitor_mgr.h"
#include "logging/logging.h"

namespace controller {

AppPtr WithPolicy(const AppPtr& app, const config::AppConfig& a) {
  if (a.Rise == 0 && a.Fall == 0 && a.DrainFile.empty()) return app;
  auto out = std::make_shared<App>(*app);
  // Out-of-range values fall back to the agent's (0), with a WARNING naming the key.
  for (auto [key, from, to] :
       {std::tuple{"rise", a.Rise, &out->Rise}, std::tuple{"fall", a.Fall, &out->Fall}}) {
    if (from < 0 || from > 100'000) {
      LOG_WARNING("apps {}: {} {} is out of range, using the agent's", a.Name, key, from);
      continue;
    }
    *to = int(from);
  }
  out->DrainFile = a.DrainFile;
  return out;
}

void AddConfiguredApps(MonitorMgr& mgr, const config::Config& config) {
  for (const auto& a : config.Apps) {
    auto app = NewApp(a.Name, a.Vip, a.VipConfig, a.Monitors, a.Nats, "config");
    if (!app) {
      LOG_ERROR("Failed to add configured app {}: {}", a.Name, app.error());
      continue;
    }
    // An app the registry may not take (its VIP, say) is refused like one that cannot be built.
    if (auto added = mgr.Add(WithPolicy(*app, a)); added.outcome == AddOutcome::Invalid)
      LOG_ERROR("Failed to add configured app {}: {}", a.Name, added.message);
  }
}

}  // namespace controller
