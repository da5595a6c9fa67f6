#pragma once
// /metrics: the published status in the Prometheus text exposition format, every name
// prefixed vipagent_, labels only app and peer (and small fixed sets: monitor kind, result).
#include <string>

#include "controller/monitor/status.h"

namespace server {

std::string MetricsText(const controller::StatusSnapshot& status);

}  // namespace server
