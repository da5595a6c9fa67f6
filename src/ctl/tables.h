#pragma once
// What vipagentctl prints for people at a terminal: aligned tables, like a router's
// "show protocols".
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace ctl {

// Columns padded to their widest cell, two spaces apart.
std::string Table(const std::vector<std::vector<std::string>>& rows);

// /peers: PEER, AS, STATE, UP SINCE, RECEIVED, SENT UPDATES; a peer the speaker does not know
// yet shows as "not configured".
base::Result<std::string> PeersTable(const nlohmann::json& peers);

// /status: the apps (APP, VIP, STATE, SINCE, REASON), then the peers.
base::Result<std::string> StatusTable(const nlohmann::json& status);

// "Established" for 6 and the other RFC 4271 state names; the number when unknown.
std::string SessionStateName(long state);

}  // namespace ctl
