#pragma once
// The status snapshot as the JSON document of /status.
#include <string>

#include "controller/monitor/status.h"

namespace controller {

// {"taken": ..., "apps": [...], "peers": [...], "peers_refreshed": ...}; times in RFC 3339 UTC.
std::string StatusJson(const StatusSnapshot& s);
// One app's object, as it stands in "apps".
std::string AppStatusJson(const AppStatus& a);

}  // namespace controller
