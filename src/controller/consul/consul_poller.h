#pragma once
// The loop that keeps the apps discovered in Consul in line with what Consul lists for this
// node: every listed app is added, every Consul app no longer listed is removed.
#include <functional>

#include "base/duration.h"
#include "base/stop_signal.h"
#include "controller/consul/consul.h"
#include "controller/monitor/registry.h"

namespace controller {

// One pass: query, add each listed app in order, then remove the Consul apps not listed.
// A failed query is logged and changes nothing.
void consulPass(ConsulMon& link, AppRegistry& registry, const base::StopSignal& stop);

// Runs passes until `stop` is given. `interval` is read after every pass and counted from
// its end; zero or below starts the next pass at once.
void consulMon(ConsulMon& link, AppRegistry& registry, std::function<base::Duration()> interval,
               const base::StopSignal& stop);

}  // namespace controller
