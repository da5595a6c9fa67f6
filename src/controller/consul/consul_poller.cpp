#include "controller/consul/consul_poller.h"

#include <string>
#include <vector>

#include "logging/logging.h"

namespace controller {

void consulPass(ConsulMon& link, AppRegistry& registry, const base::StopSignal& stop) {
  auto apps = link.queryServices();
  if (!apps) {
    LOG_ERROR("Failed to query consul: {}", apps.error());
    return;
  }
  std::vector<std::string> listed;
  listed.reserve(apps->size());
  // Once shutdown has begun the registry refuses new apps anyway; stop asking it.
  for (const auto& app : *apps) {
    if (stop.Given()) return;
    auto added = registry.Add(app);
    // An app that may not enter (an exec monitor from tags, say) counts as not listed.
    if (added.outcome == AddOutcome::Invalid) {
      LOG_ERROR("Unable to add consul app: {}", added.message);
      continue;
    }
    listed.push_back(app->Name);
  }
  if (stop.Given()) return;

  // The registry walk holds the registry lock; Remove takes it again, so the removals run
  // after the walk has released it.
  auto gone = registry.ConsulAppsNotListed(listed);
  for (const auto& name : gone) VLOG(2, "Removing app: {} as it was not found in consul", name);
  for (const auto& name : gone) {
    if (stop.Given()) return;
    registry.Remove(name);
  }
}

void consulMon(ConsulMon& link, AppRegistry& registry, std::function<base::Duration()> interval,
               const base::StopSignal& stop) {
  while (!stop.Given()) {
    consulPass(link, registry, stop);
    base::Duration wait = interval ? interval() : base::Duration::zero();
    if (wait > base::Duration::zero()) {
      if (stop.WaitFor(wait)) return;
    }
  }
}

}  // namespace controller
