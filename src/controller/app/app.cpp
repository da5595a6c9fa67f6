#include "controller/app/app.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/split.h"
#include "controller/bgp/attributes.h"
#include "logging/logging.h"

namespace controller {
namespace {

// Splits at every ':' the way the text grammars do: "a::b" has three parts, "" has one.
std::vector<std::string_view> SplitColons(std::string_view s) {
  return base::SplitAll(s, ':');
}

base::Result<Monitor> ParseMonitor(std::string_view text) {
  auto parts = SplitColons(text);
  Monitor m;
  const auto& kinds = MonitorMap();
  auto it = kinds.find(parts[0]);
  m.Type = it == kinds.end() ? Monitor_UNKNOWN : it->second;
  switch (m.Type) {
    case Monitor_EXEC:
      if (parts.size() != 2) return base::Fail("Invalid exec monitor, must specify command");
      m.Cmd = std::string(parts[1]);
      break;
    case Monitor_PORT:
      if (parts.size() != 3) return base::Fail("Invalid port monitor, must specify proto:port");
      m.Protocol = std::string(parts[1]);
      m.Port = std::string(parts[2]);
      break;
    case Monitor_CONSUL:
      VLOG(2, "Will use consul healthcheck monitor");
      break;
    default:
      // Kept: a monitor of unknown kind fails every check, so the app is never announced.
      VLOG(2, "Invalid monitor specified");
      break;
  }
  return m;
}

}  // namespace

const std::map<std::string, MonitorType, std::less<>>& MonitorMap() {
  static const std::map<std::string, MonitorType, std::less<>> kMap = {
      {"port", Monitor_PORT}, {"exec", Monitor_EXEC}, {"consul", Monitor_CONSUL}};
  return kMap;
}

std::string String(MonitorType t) {
  for (const auto& [word, kind] : MonitorMap())
    if (kind == t) return word;
  return "unknown";
}

bool Monitor::Equal(const Monitor& o) const {
  return Type == o.Type && Port == o.Port && Protocol == o.Protocol && Cmd == o.Cmd;
}

// Written back in the monitor grammar; only the logs read it.
std::string Monitor::String() const {
  switch (Type) {
    case Monitor_PORT:
      return fmt::format("port:{}:{}", Protocol, Port);
    case Monitor_EXEC:
      return fmt::format("exec:{}", Cmd);
    default:
      return controller::String(Type);
  }
}

bool Monitors::Contains(const Monitor& m) const {
  for (const auto& p : *this)
    if (p && p->Equal(m)) return true;
  return false;
}

bool App::Equal(const App& other) const {
  if (Monitors.size() != other.Monitors.size()) return false;
  for (const auto& m : other.Monitors)
    if (!m || !Monitors.Contains(*m)) return false;
  return Name == other.Name && VipText() == other.VipText();
}

std::string App::String() const {
  std::vector<std::string> mons;
  mons.reserve(Monitors.size());
  for (const auto& m : Monitors) mons.push_back(m ? m->String() : "<nil>");
  return fmt::format("Name: {}, Vip: {}, VipConf: {{[{}]}}, Monitors: [{}], Nats: [{}], Source: {}",
                     Name, VipText(), fmt::join(VipConfig.BgpCommunities, " "),
                     fmt::join(mons, " "), fmt::join(Nats, " "), Source);
}

base::Result<AppPtr> NewApp(const std::string& appName, const std::string& vip,
                            const config::VipConfig& vipConfig,
                            const std::vector<std::string>& monitors,
                            const std::vector<std::string>& nats, const std::string& source) {
  if (appName.empty()) return base::Fail("Invalid app name");
  auto net = base::ParseCIDR(vip);
  if (!net) return base::Fail("Invalid VIP specified, need ip/mask");

  auto app = std::make_shared<App>();
  app->Name = appName;
  auto route = std::make_shared<VipRoute>();
  route->Net = *net;
  for (const auto& c : vipConfig.BgpCommunities) route->Communities.push_back(convertCommunity(c));
  app->Vip = std::move(route);
  app->VipConfig = vipConfig;
  app->Nats = nats;
  // Entries of another shape are skipped, as the rule commands always skipped them.
  for (const auto& text : nats)
    if (auto nat = ParseNat(text)) app->NatEntries.push_back(std::move(*nat));
  app->Source = source;
  for (const auto& text : monitors) {
    auto m = ParseMonitor(text);
    if (!m) return base::Fail(m.error());
    app->Monitors.push_back(std::make_shared<const Monitor>(std::move(*m)));
  }
  return AppPtr(std::move(app));
}

std::optional<NatEntry> ParseNat(std::string_view entry) {
  auto parts = SplitColons(entry);
  if (parts.size() == 2)
    return NatEntry{std::string(parts[0]), std::string(parts[1]), std::string(parts[1])};
  if (parts.size() == 3)
    return NatEntry{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
  return std::nullopt;
}

base::Result<void> CheckExecMonitorAllowed(const App& app, bool enableRemoteExecMonitors) {
  if (app.Source == "config" || enableRemoteExecMonitors) return base::Ok();
  for (const auto& m : app.Monitors)
    if (m && m->Type == Monitor_EXEC)
      return base::Fail(
          "exec monitors are refused for apps from source {}; set "
          "agent.enable_remote_exec_monitors to true to allow them",
          app.Source);
  return base::Ok();
}

}  // namespace controller
