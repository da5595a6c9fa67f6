#include <malloc.h>

#include <set>
#include <tuple>

#include "controller/monitor/monitor_mgr.h"
#include "logging/logging.h"

namespace controller {

AppPtr WithPolicy(const AppPtr& app, const config::AppConfig& a) {
  if (a.Rise == 0 && a.Fall == 0 && a.DrainFile.empty() && !a.OnChange) return app;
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
  out->OnChange = a.OnChange;
  return out;
}

namespace {

// The app of a file entry; null (and the ERROR logged) when it cannot be built.
AppPtr BuildConfigured(const config::AppConfig& a, MonitorTable& monitors) {
  auto app = NewApp(a.Name, a.Vip, a.VipConfig, a.Monitors, a.Nats, "config", monitors);
  if (app) app = WithDegradedMonitors(*app, a.DegradedMonitors);
  if (!app) {
    LOG_ERROR("Failed to add configured app {}: {}", a.Name, app.error());
    return nullptr;
  }
  return WithPolicy(*app, a);
}

void AddBuilt(MonitorMgr& mgr, const std::vector<AppPtr>& apps) {
  auto added = mgr.AddAll(apps);
  // An app the registry may not take (its VIP, say) is refused like one that cannot be built.
  for (std::size_t i = 0; i < apps.size(); ++i)
    if (added[i].outcome == AddOutcome::Invalid)
      LOG_ERROR("Failed to add configured app {}: {}", apps[i]->Name, added[i].message);
}

}  // namespace

void AddConfiguredApps(MonitorMgr& mgr, const config::Config& config) {
  std::vector<AppPtr> apps;
  apps.reserve(config.Apps.size());
  MonitorTable monitors;
  for (const auto& a : config.Apps)
    if (auto app = BuildConfigured(a, monitors)) apps.push_back(std::move(app));
  AddBuilt(mgr, apps);
}

void AddConfiguredApps(MonitorMgr& mgr, std::vector<config::AppConfig>&& file) {
  std::vector<AppPtr> apps;
  apps.reserve(file.size());
  {
    MonitorTable monitors;
    for (const auto& a : file)
      if (auto app = BuildConfigured(a, monitors)) apps.push_back(std::move(app));
  }
  std::vector<config::AppConfig>().swap(file);
  AddBuilt(mgr, apps);
  // The file's decode and the apps' construction peak far above what stays (kilobytes an app,
  // freed by now): the free pages go back, or they would stay resident for good.
  ::malloc_trim(0);
}

base::Result<void> MonitorMgr::ReloadConfiguredApps(const std::vector<config::AppConfig>& apps) {
  // Every app through the rules a start applies (VIP rules, exec gate, NAT family), the
  // host's networks from their snapshot; one refusal and nothing changes, each refusal an ERROR.
  LocalIPs locals(deps_);
  std::vector<AppPtr> next;
  std::string refused;
  for (const auto& a : apps) {
    auto app = NewApp(a.Name, a.Vip, a.VipConfig, a.Monitors, a.Nats, "config");
    if (app) app = WithDegradedMonitors(*app, a.DegradedMonitors);
    if (app) {
      app = WithPolicy(*app, a);
      if (auto allowed = mayEnter(**app, &locals); !allowed) app = base::Fail(allowed.error());
    }
    if (!app) {
      LOG_ERROR("Reload: app {} refused: {}", a.Name, app.error());
      refused += fmt::format("\n  app {}: {}", a.Name, app.error());
      continue;
    }
    next.push_back(*app);
  }
  if (!refused.empty()) return base::Fail("refused apps:{}", refused);

  std::set<std::string, std::less<>> names;
  for (const auto& app : next) names.insert(app->Name);
  // What the registry holds now, read on the loop; the changes follow as calls of their own.
  enum class Now { Absent, OtherSource, Unchanged, Changed };
  std::vector<std::string> gone;
  auto now = onLoop([&] {
    for (const auto& am : monitors_)
      if (am->app->Source == "config" && !names.contains(am->app->Name))
        gone.push_back(am->app->Name);
    std::vector<std::pair<Now, std::string>> out;
    for (const auto& app : next) {
      auto it = monitors_.find(app->Name);
      if (it == monitors_.end()) {
        out.emplace_back(Now::Absent, "");
        continue;
      }
      const App& cur = *(*it)->app;
      if (cur.Source != "config") {
        out.emplace_back(Now::OtherSource, cur.Source);
        continue;
      }
      // Stricter than Equal: a reload applies new communities and NAT entries too.
      const bool same = cur.Equal(*app) && app->Equal(cur) && SamePolicy(cur, *app) &&
                        *cur.VipConfig == *app->VipConfig && cur.Nats == app->Nats;
      out.emplace_back(same ? Now::Unchanged : Now::Changed, "");
    }
    return out;
  });
  for (const auto& name : gone) removeAndWait(name, "removed from the configuration file");

  int added = 0, replaced = 0, unchanged = 0;
  for (std::size_t i = 0; i < next.size(); ++i) {
    const auto& app = next[i];
    const auto& [state, source] = now[i];
    if (state == Now::OtherSource) {
      LOG_WARNING("Reload: app {} from {} keeps its definition; the file's is not applied",
                  app->Name, source);
      continue;
    }
    if (state == Now::Unchanged) {
      ++unchanged;
      continue;
    }
    const bool existed = state == Now::Changed;
    // Add keeps an Equal entry; the new definition must replace it.
    if (existed) removeAndWait(app->Name, "replaced by the configuration file's new definition");
    auto r = Add(app);
    if (r.outcome == AddOutcome::Registered) ++(existed ? replaced : added);
  }
  LOG_INFO("Reloaded the configured apps: {} added, {} removed, {} replaced, {} unchanged", added,
           gone.size(), replaced, unchanged);
  return base::Ok();
}

}  // namespace controller
