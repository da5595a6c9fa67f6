#pragma once
// What vipagentctl prints for people at a terminal: aligned tables, like a router's
// "show protocols".
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace ctl {

// Columns padded to their widest cell, two spaces apart.
std::string Table(const std::vector<std::vector<std::string>>& rows);

// The state shown for a configured peer the speaker does not know yet: the speaker is given its
// neighbours with the first announcement, and opens no session before it.
inline constexpr const char* kPeerNotStarted = "not started (no route announced yet)";

// /peers: PEER, AS, STATE, UP SINCE, RECEIVED, SENT UPDATES. A peer the speaker does not know
// yet is named from `status` (the /status document), whose peers come in the same order.
base::Result<std::string> PeersTable(const nlohmann::json& peers, const nlohmann::json& status);

// /status: the apps (APP, VIP, STATE, SINCE, REASON), then the peers (PEER, AS, STATE,
// UPTIME, PREFIXES SENT). /status?name=NAME, one app's object: its row, then its monitors.
base::Result<std::string> StatusTable(const nlohmann::json& status);

// The session state in the words /status uses: "established" for 6, "idle" for 1 and the other
// RFC 4271 state names in lower case; the number when unknown.
std::string SessionStateName(long state);

// Seconds as days, hours, minutes and seconds: 93784 -> "1d02h03m04s", 65 -> "1m05s".
std::string Uptime(std::int64_t seconds);

}  // namespace ctl
