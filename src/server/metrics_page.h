#pragma once
// /metrics: the published status in the Prometheus text exposition format, every name
// prefixed vipagent_, labels only app and peer (and small fixed sets: state, monitor kind,
// result). Per app, by default, the few series an operator graphs and alerts on (up, state,
// route changes, failed checks); the per-kind check counters and durations and the other
// per-app counters only with detail (agent.metrics_detail).
#include <cstddef>
#include <string>

#include "controller/monitor/status.h"

namespace server {

// The page over one snapshot, written piece by piece so that a page of many apps never sits
// whole in memory.
class MetricsPage {
 public:
  MetricsPage(controller::StatusPtr status, bool detail);
  // Appends the next lines to `out`, about `bytes` of them (whole lines, so a little more)
  // unless the page ends first; false once the page is complete.
  bool Next(std::string& out, std::size_t bytes);

 private:
  controller::StatusPtr status_;
  bool detail_;
  std::size_t family_ = 0;  // in the table of families
  std::size_t item_ = 0;    // the next app or peer of the family
  bool headed_ = false;     // the family's HELP and TYPE lines are written
};

// The whole page at once.
std::string MetricsText(const controller::StatusSnapshot& status, bool detail = false);

}  // namespace server
