/*
 * Renders a status snapshot as compact JSON. StatusJson writes the outer document by hand and
 * joins the text of each app, which AppStatusJson takes from the cache in the record; AppObject
 * runs when that cache is empty. Peers are rendered anew on each call. Missing optional values
 * become null, so their keys stay present.
 */
#include "controller/monitor/status_json.h"

#include <fmt/chrono.h>

#include <nlohmann/json.hpp>

namespace controller {
namespace {

using json = nlohmann::ordered_json;

std::string TimeText(WallClock::time_point t) {
  // Limits the fraction that %S prints to three digits, as in 05.123Z.
  auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(t);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", ms);
}

json OptionalTime(const std::optional<WallClock::time_point>& t) {
  return t ? json(TimeText(*t)) : json(nullptr);
}

json AppObject(const AppStatus& a) {
  // Starts as an explicit array, so an app without monitors gives [] rather than null; checks
  // below starts as an object for the same reason.
  json monitors = json::array();
  for (std::size_t i = 0; i < a.monitors.size(); ++i) {
    const MonitorStatus& m = a.monitors[i];
    // Results and definitions are paired by position, so a record must not hold more results than
    // its app has monitors.
    const Monitor& def = *a.app->Monitors[i];
    json o = {{"kind", String(def.Type)}, {"monitor", def.String()}, {"checked", m.checked}};
    // Before the first run the result fields hold just their defaults, so they are left out rather
    // than shown as a failure at the epoch.
    if (m.checked) {
      o["pass"] = m.pass;
      o["reason"] = m.reason;
      o["last_check"] = TimeText(m.lastCheck);
      o["duration_ms"] = std::chrono::duration<double, std::milli>(m.lastDuration).count();
    }
    monitors.push_back(std::move(o));
  }
  json checks = json::object();
  for (const auto& [kind, c] : a.counters.checksByKind)
    checks[kind] = {{"pass", c.pass}, {"fail", c.fail}};
  return {
      {"name", a.name()},
      {"vip", a.vip()},
      {"source", a.source()},
      {"state", std::string(StateName(a.state))},
      {"since", TimeText(a.since)},
      {"reason", a.reason},
      {"rise", a.rise},
      {"fall", a.fall},
      {"consecutive_passes", a.consecutivePasses},
      {"consecutive_failures", a.consecutiveFailures},
      {"last_check", OptionalTime(a.lastCheck)},
      {"monitors", std::move(monitors)},
      {"announced_to", a.announcedTo},
      {"graceful_shutdown", a.gracefulShutdown},
      {"loopback", a.loopbackHeld ? json(a.vip()) : json(nullptr)},
      {"nat_rules", a.natRules},
      {"drain",
       {{"requested", a.drainRequested},
        {"file", a.app->DrainFile},
        {"file_present", a.drainFilePresent}}},
      {"counters",
       {{"checks", std::move(checks)},
        {"announcements", a.counters.announcements},
        {"withdrawals", a.counters.withdrawals},
        {"host_command_failures", a.counters.hostCommandFailures}}},
  };
}

}  // namespace

// Names and reasons come from outside (the API, Consul, commands): invalid UTF-8 is replaced,
// never a reason to fail the document.
std::string Dump(const json& j) {
  // The -1 puts everything on one line without padding, and false leaves non-ASCII characters
  // unescaped.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string AppStatusJson(const AppStatus& a) {
  // Rendered once per published record: a busy /status costs concatenation, not rendering.
  return *a.json.Get([&] { return Dump(AppObject(a)); });
}

std::string StatusJson(const StatusSnapshot& s) {
  json peers = json::array();
  for (const auto& p : s.peers) {
    peers.push_back({
        {"address", p.address},
        {"as", p.as},
        {"state", p.state},
        {"uptime_seconds", p.uptime ? json(p.uptime->count()) : json(nullptr)},
        {"last_error", p.lastError},
        {"prefixes_sent", p.prefixesSent},
        {"updates_sent", p.updatesSent},
        {"updates_received", p.updatesReceived},
        {"notifications_sent", p.notificationsSent},
        {"notifications_received", p.notificationsReceived},
        {"flaps", p.flaps},
        {"bfd", p.bfdState.empty() ? json(nullptr) : json(p.bfdState)},
    });
  }
  // Concatenating lets the cached app texts go in as they are; building one json value would mean
  // parsing or rendering them again. Dump also quotes the time string.
  std::string out = "{\"taken\":" + Dump(TimeText(s.taken)) + ",\"apps\":[";
  for (std::size_t i = 0; i < s.apps.size(); ++i) {
    // The comma goes before each app but the first, so no apps give [] and two give [a,b].
    if (i) out += ',';
    out += AppStatusJson(*s.apps[i]);
  }
  out += "],\"peers\":" + Dump(peers) +
         ",\"peers_refreshed\":" + Dump(OptionalTime(s.peersRefreshed)) + "}";
  return out;
}

}  // namespace controller
