#pragma once
// The app and monitor records, the grammars of their texts and the constructor every source
// of apps calls.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/community.h"
#include "base/error.h"
#include "base/ip.h"
#include "config/config.h"
#include "controller/app/check_url.h"
#include "controller/app/route_policy.h"

namespace controller {

enum MonitorType : int {
  Monitor_UNKNOWN = 0,
  Monitor_PORT = 1,
  Monitor_EXEC = 2,
  Monitor_CONSUL = 3,
  Monitor_HTTP = 4,  // http:// and https:// URLs
  Monitor_DNS = 5,   // dns:// URLs
};

// Kind word to kind; exactly the words before the first ":", matched case-sensitively ("port",
// "exec", "consul"); URL monitors are known by their scheme.
const std::map<std::string, MonitorType, std::less<>>& MonitorMap();
// "port", "exec", "consul", "http", "dns", or "unknown".
std::string String(MonitorType t);
// The same as a view of a fixed text, which lives as long as the process.
std::string_view KindName(MonitorType t);
// The fixed text of the kind `kind` names; "unknown" for a text that names none.
std::string_view KindName(std::string_view kind);

struct Monitor {
  MonitorType Type = Monitor_UNKNOWN;
  std::string Port;
  std::string Protocol;
  std::string Cmd;
  // URL monitors: the text as given, and the check it describes, parsed once.
  std::string Url;
  std::shared_ptr<const HttpCheck> Http;
  std::shared_ptr<const DnsCheck> Dns;
  bool Equal(const Monitor& o) const;
  std::string String() const;
};

using MonitorPtr = std::shared_ptr<const Monitor>;

struct Monitors : std::vector<MonitorPtr> {
  bool Contains(const Monitor& m) const;
};

// The empty policy every app without route attributes of its own shares (most apps: the
// record is some 240 bytes).
const std::shared_ptr<const RoutePolicy>& EmptyRoutePolicy();

// The route of a VIP: its network and the app's own communities as wire values, converted
// once where the app enters.
struct VipRoute {
  base::IPPrefix Net;  // normalised: host bits cleared
  std::vector<std::uint32_t> Communities;
  std::vector<base::LargeCommunity> LargeCommunities{};  // as given, in order
  // The app's attributes per state, over the agent's defaults; never null.
  std::shared_ptr<const RoutePolicy> Policy = EmptyRoutePolicy();
};

// One NAT entry split for the rule command: protocol, lport, dport.
struct NatEntry {
  std::string Protocol;
  std::string LPort;
  std::string DPort;
  bool operator==(const NatEntry&) const = default;
};

// Limits where an app enters: a name is a log and label text, and every monitor and NAT entry
// costs work on every check.
inline constexpr std::size_t kMaxAppNameBytes = 64;
inline constexpr std::size_t kMaxMonitorsPerApp = 64;
inline constexpr std::size_t kMaxNatEntriesPerApp = 64;

// The empty vip_config every app without communities or route attributes shares (most apps:
// the record is some 360 bytes, and it is only read to write the app back as text).
const std::shared_ptr<const config::VipConfig>& EmptyVipConfig();

struct App {
  std::string Name;
  std::shared_ptr<const VipRoute> Vip;
  // The texts as given; never null (EmptyVipConfig when there are none).
  std::shared_ptr<const config::VipConfig> VipConfig = EmptyVipConfig();
  controller::Monitors Monitors;
  // Checked only when every monitor passed, in order to the first failure: one failing makes
  // the app degraded, announced with the degraded attributes.
  controller::Monitors DegradedMonitors;
  std::vector<std::string> Nats;     // as given, for the text form
  std::vector<NatEntry> NatEntries;  // the entries of Nats that parse, in order
  std::string Source;
  // Hysteresis and maintenance, beyond the text grammars: 0 takes the agent's rise/fall.
  int Rise = 0;
  int Fall = 0;
  std::string DrainFile;  // drained while this file exists
  // Run on every state change (configuration file only); unset: agent.on_change; "": none.
  std::optional<std::string> OnChange;

  // One-sided, as the registry needs it: same monitor count, every monitor of `other` found
  // in this app's list (the degraded monitors likewise), same name, same canonical VIP text; and,
  // because a re-registration that differs in them must change the host or the announcement, the
  // same NAT entries and the same communities and large communities, in order. The source is not
  // compared.
  bool Equal(const App& other) const;
  // "Name: %s, Vip: %s, VipConf: %v, Monitors: %v, Nats: %v, Source: %s"; VipConf is
  // {[communities]}, or {[communities] large:[large communities]} when it has large ones;
  // ", DegradedMonitors: %v" follows Monitors when there are any.
  std::string String() const;
  // The canonical VIP text, e.g. 10.1.1.0/24.
  std::string VipText() const { return Vip->Net.String(); }
};

using AppPtr = std::shared_ptr<const App>;

base::Result<AppPtr> NewApp(const std::string& appName, const std::string& vip,
                            const config::VipConfig& vipConfig,
                            const std::vector<std::string>& monitors,
                            const std::vector<std::string>& nats, const std::string& source);

// Monitors parsed once: the apps built through one table share the monitor of each text (a
// file of many apps repeats them), one record for all instead of one each.
class MonitorTable {
 public:
  base::Result<MonitorPtr> Parse(const std::string& text);

 private:
  std::unordered_map<std::string, MonitorPtr> known_;
};

// NewApp with its monitors taken from `table`.
base::Result<AppPtr> NewApp(const std::string& appName, const std::string& vip,
                            const config::VipConfig& vipConfig,
                            const std::vector<std::string>& monitors,
                            const std::vector<std::string>& nats, const std::string& source,
                            MonitorTable& table);

// The app with these degraded monitors (same grammar and limit as the monitors); the app
// itself when there are none.
base::Result<AppPtr> WithDegradedMonitors(const AppPtr& app, const std::vector<std::string>& texts);

// Every monitor of the app: its monitors, then its degraded monitors.
std::vector<const Monitor*> AllMonitors(const App& app);

// "proto:port" or "proto:lport:dport"; any other part count gives nothing (skipped silently).
// The ports are not judged here (CheckNatPorts does).
std::optional<NatEntry> ParseNat(std::string_view entry);

// A port as NAT rules and port monitors take it: 1-65535 in decimal without leading zeros
// (iptables would read a leading 0 as octal).
bool IsDecimalPort(std::string_view text);

// Exec monitors run shell commands as the agent's user. Apps from a source other than
// "config" may carry one only when the operator enabled it; the error names the setting.
base::Result<void> CheckExecMonitorAllowed(const App& app, bool enableRemoteExecMonitors);

// URL monitors send requests from the agent's host: from any source their target must be an
// address of this host (loopback, the app's VIP, an address `isLocal` knows) unless the
// operator allows remote targets; the error names the setting.
base::Result<void> CheckMonitorTargetsAllowed(
    const App& app, bool allowRemoteTargets,
    const std::function<bool(const base::IPAddr&)>& isLocal);

}  // namespace controller
