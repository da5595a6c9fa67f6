/*
 * Turns the configuration's app entries into registry entries, once at start and again on each
 * reload. Both paths build an app with NewApp, overlay its policy through WithPolicy and tag it
 * with the source "config", which is how a reload tells its own apps from others. Start skips a
 * bad entry and goes on; a reload builds the whole list before it touches the registry.
 */
#include <set>
#include <tuple>

#include "controller/monitor/monitor_mgr.h"
#include "logging/logging.h"

namespace controller {

AppPtr WithPolicy(const AppPtr& app, const config::AppConfig& a) {
  // Without a policy of its own the app is shared as it is; otherwise a copy is changed, so other
  // holders of the pointer see no difference.
  if (a.Rise == 0 && a.Fall == 0 && a.DrainFile.empty()) return app;
  auto out = std::make_shared<App>(*app);
  // Out-of-range values fall back to the agent's (0), with a WARNING naming the key.
  for (auto [key, from, to] :
       {std::tuple{"rise", a.Rise, &out->Rise}, std::tuple{"fall", a.Fall, &out->Fall}}) {
    // Checked before the narrowing to int: rise 3 with fall -1 sets Rise to 3 and leaves the
    // copy's Fall untouched.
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
  std::vector<AppPtr> apps;
  apps.reserve(config.Apps.size());
  for (const auto& a : config.Apps) {
    auto app = NewApp(a.Name, a.Vip, a.VipConfig, a.Monitors, a.Nats, "config");
    if (!app) {
      LOG_ERROR("Failed to add configured app {}: {}", a.Name, app.error());
      continue;
    }
    apps.push_back(WithPolicy(*app, a));
  }
  // Results match apps by index, not config.Apps: if the second of three entries fails to build,
  // added[1] belongs to the third.
  auto added = mgr.AddAll(apps);
  // An app the registry may not take (its VIP, say) is refused like one that cannot be built.
  for (std::size_t i = 0; i < apps.size(); ++i)
    if (added[i].outcome == AddOutcome::Invalid)
      LOG_ERROR("Failed to add configured app {}: {}", apps[i]->Name, added[i].message);
}

base::Result<void> MonitorMgr::ReloadConfiguredApps(const std::vector<config::AppConfig>& apps) {
  std::vector<AppPtr> next;
  std::string refused;
  for (const auto& a : apps) {
    auto app = NewApp(a.Name, a.Vip, a.VipConfig, a.Monitors, a.Nats, "config");
    if (app && deps_.admit) {
      if (auto admitted = deps_.admit(**app); !admitted) app = base::Fail(admitted.error());
    }
    if (!app) {
      refused += fmt::format("\n  app {}: {}", a.Name, app.error());
      continue;
    }
    next.push_back(WithPolicy(*app, a));
  }
  if (!refused.empty()) return base::Fail("refused apps:{}", refused);

  std::set<std::string, std::less<>> names;
  for (const auto& app : next) names.insert(app->Name);
  std::vector<std::string> gone;
  {
    // Names are only collected here, because removeApp takes monMu_ itself and erases from the map
    // being walked.
    std::lock_guard lock(monMu_);
    for (const auto& [name, am] : monitors_)
      if (am->app->Source == "config" && !names.contains(name)) gone.push_back(name);
  }
  for (const auto& name : gone) removeApp(name, "removed from the configuration file");

  int added = 0, replaced = 0, unchanged = 0;
  for (const auto& app : next) {
    bool existed = false;
    {
      std::lock_guard lock(monMu_);
      if (auto it = monitors_.find(app->Name); it != monitors_.end()) {
        const App& now = *it->second->app;
        if (now.Source != "config") {
          LOG_WARNING("Reload: app {} from {} keeps its definition; the file's is not applied",
                      app->Name, now.Source);
          continue;
        }
        // Stricter than Equal: a reload applies new communities and NAT entries too.
        if (now.Equal(*app) && app->Equal(now) && SamePolicy(now, *app) &&
            now.VipConfig == app->VipConfig && now.Nats == app->Nats) {
          ++unchanged;
          continue;
        }
        existed = true;
      }
    }
    if (existed) {
      // Add keeps an Equal entry; the new definition must replace it.
      removeApp(app->Name, "replaced by the configuration file's new definition");
    }
    // If the replaced entry is still draining with the same VIP, Add takes it over and cancels its
    // pending withdrawal.
    auto r = Add(app);
    // Any other outcome leaves the app out of all the totals.
    if (r.outcome == AddOutcome::Registered) ++(existed ? replaced : added);
  }
  LOG_INFO("Reloaded the configured apps: {} added, {} removed, {} replaced, {} unchanged", added,
           gone.size(), replaced, unchanged);
  return base::Ok();
}

}  // namespace controller
