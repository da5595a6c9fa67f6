/*
 * Turns the agent's JSON answers into plain text tables for a terminal. PeersTable and StatusTable
 * pick values out of the document with At, turn them into cells with Text, Seconds, Uptime and the
 * state helpers, gather the rows behind a heading row, and hand them to Table for alignment. A
 * missing member becomes a placeholder cell such as "-" or "0", while a document whose outer shape
 * is wrong gives an error. Nothing is carried over from one call to the next.
 */
#include "ctl/tables.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace ctl {
namespace {

using nlohmann::json;

// A member by path, or null; never throws on a missing or mistyped step.
const json& At(const json& j, std::initializer_list<const char*> path) {
  // Static because the function returns a reference to it. On success the result points into j
  // instead, so j must outlive it.
  static const json kNull;
  const json* cur = &j;
  for (const char* key : path) {
    if (!cur->is_object()) return kNull;
    auto it = cur->find(key);
    if (it == cur->end()) return kNull;
    cur = &*it;
  }
  return *cur;
}

// Strings lose their quotes, and null, which is also what At gives for a missing member, turns
// into a dash. Other values keep their JSON spelling, so the number 65001 prints as 65001.
std::string Text(const json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_null()) return "-";
  return j.dump();
}

// Takes Unix seconds and prints UTC, so 0 gives 1970-01-01 00:00:00Z. A value that is no integer,
// or one whose year gmtime_r cannot represent, gives a dash.
std::string Seconds(const json& j) {
  if (!j.is_number_integer()) return "-";
  std::time_t t = j.get<std::int64_t>();
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return "-";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

std::string SessionStateName(long state) {
  static const char* kNames[] = {"unknown",  "idle",        "connect",    "active",
                                 "opensent", "openconfirm", "established"};
  // The state number is the index, so the order of kNames matters; 7 or -1 falls through to its
  // digits.
  if (state >= 0 && state < 7) return kNames[state];
  return std::to_string(state);
}

std::string Uptime(std::int64_t s) {
  if (s < 0) return "-";
  // Each unit is what the larger ones leave over: 3605 gives h = 1, m = 60 % 60 = 0 and sec = 5,
  // printed as 1h00m05s.
  const std::int64_t d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60, sec = s % 60;
  if (d > 0) return fmt::format("{}d{:02}h{:02}m{:02}s", d, h, m, sec);
  if (h > 0) return fmt::format("{}h{:02}m{:02}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{:02}s", m, sec);
  return fmt::format("{}s", sec);
}

std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width;
  for (const auto& r : rows) {
    // Rows may differ in length, so the widths grow to the longest one.
    if (width.size() < r.size()) width.resize(r.size(), 0);
    for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      // The last cell gets no padding, which avoids trailing blanks. The subtraction cannot wrap,
      // since the first pass made width[i] at least this cell's size: "AS" in a column of width 5
      // gets 5 - 2 + 2 = 5 spaces.
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

base::Result<std::string> PeersTable(const json& peers, const json& status) {
  if (!peers.is_array()) return base::Fail("unexpected answer: not a list of peers");
  const json& configured = At(status, {"peers"});
  std::vector<std::vector<std::string>> rows = {
      {"PEER", "AS", "STATE", "UP SINCE", "RECEIVED", "SENT UPDATES"}};
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const json& p = peers[i];
    if (p.is_null()) {
      // A null entry carries no address, so its position is the one link to the configured peer.
      // With no entry at that position, the empty object makes both lookups below yield a dash.
      const json& c =
          configured.is_array() && i < configured.size() ? configured[i] : json::object();
      rows.push_back(
          {Text(At(c, {"address"})), Text(At(c, {"as"})), kPeerNotStarted, "-", "0", "0"});
      continue;
    }
    const json& state = At(p, {"state", "session_state"});
    const json& afis = At(p, {"afi_safis"});
    // Summed over the address families: two with 3 and 4 received give 7, and one without an
    // integer count adds nothing.
    std::int64_t received = 0;
    if (afis.is_array())
      for (const auto& a : afis) {
        const json& n = At(a, {"state", "received"});
        if (n.is_number_integer()) received += n.get<std::int64_t>();
      }
    const json& sent = At(p, {"state", "messages", "sent", "update"});
    rows.push_back({Text(At(p, {"conf", "neighbor_address"})), Text(At(p, {"conf", "peer_as"})),
                    state.is_number_integer() ? SessionStateName(state.get<long>()) : "-",
                    Seconds(At(p, {"timers", "state", "uptime", "seconds"})),
                    std::to_string(received), sent.is_number_integer() ? sent.dump() : "0"});
  }
  return Table(rows);
}

namespace {

std::vector<std::string> AppRow(const json& a) {
  return {Text(At(a, {"name"})), Text(At(a, {"vip"})), Text(At(a, {"state"})),
          Text(At(a, {"since"})), Text(At(a, {"reason"}))};
}

std::string PeerState(const json& state) {
  // The agent says "not configured" for a peer it has not handed to the speaker yet.
  if (state.is_string() && state.get<std::string>() == "not configured") return kPeerNotStarted;
  return Text(state);
}

// One app's object: its row, then one row per monitor.
std::string OneApp(const json& a) {
  std::string out = Table({{"APP", "VIP", "STATE", "SINCE", "REASON"}, AppRow(a)});
  std::vector<std::vector<std::string>> rows = {{"MONITOR", "RESULT", "LAST CHECK", "REASON"}};
  // The degraded monitors follow the monitors, marked as such.
  for (auto [key, mark] :
       {std::pair{"monitors", ""}, std::pair{"degraded_monitors", "degraded "}}) {
    const json& monitors = At(a, {key});
    if (!monitors.is_array()) continue;
    for (const auto& m : monitors) {
      // A missing or null verdict is kept apart from a failure.
      const json& pass = At(m, {"pass"});
      rows.push_back({mark + Text(At(m, {"monitor"})),
                      pass.is_boolean() ? (pass.get<bool>() ? "pass" : "fail") : "not checked yet",
                      Text(At(m, {"last_check"})), Text(At(m, {"reason"}))});
    }
  }
  // Just the heading row means there are no monitors, so the second table is left out.
  if (rows.size() == 1) return out;
  return out + "\n" + Table(rows);
}

}  // namespace

base::Result<std::string> StatusTable(const json& status) {
  const json& apps = At(status, {"apps"});
  if (!apps.is_array()) {
    // A single app's object has no apps list; its string name tells it from an unrelated answer.
    if (At(status, {"name"}).is_string()) return OneApp(status);
    return base::Fail("unexpected answer: no list of apps");
  }
  std::vector<std::vector<std::string>> rows = {{"APP", "VIP", "STATE", "SINCE", "REASON"}};
  for (const auto& a : apps) rows.push_back(AppRow(a));
  std::string out = Table(rows);
  const json& peers = At(status, {"peers"});
  if (peers.is_array()) {
    std::vector<std::vector<std::string>> prow = {
        {"PEER", "AS", "STATE", "UPTIME", "PREFIXES SENT"}};
    for (const auto& p : peers) {
      const json& up = At(p, {"uptime_seconds"});
      prow.push_back({Text(At(p, {"address"})), Text(At(p, {"as"})), PeerState(At(p, {"state"})),
                      up.is_number_integer() ? Uptime(up.get<std::int64_t>()) : "-",
                      Text(At(p, {"prefixes_sent"}))});
    }
    out += "\n" + Table(prow);
  }
  return out;
}

}  // namespace ctl
