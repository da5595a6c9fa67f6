#pragma once
// The configuration records loaded from the agent's YAML file.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/ip.h"

namespace config {

struct AgentConfig {
  std::string ListenAddr;
  base::Duration MonitorInterval{0};
  base::Duration CleanupTimer{0};
  std::string ConsulAddr;
  base::Duration ConsulQueryInterval{0};
  // Beyond the file's documented keys: exec monitors from the HTTP API or Consul run shell
  // commands as the agent's user, so they are refused unless this is true.
  bool EnableRemoteExecMonitors = false;
  // HTTP, HTTPS and DNS monitors may only check addresses of this host unless this is true.
  bool AllowRemoteCheckTargets = false;
  // Consecutive passes that announce a Down app, failures that withdraw an Up one (0: 1).
  std::int64_t Rise = 0;
  std::int64_t Fall = 0;
  // An Up app that goes away is first announced with GRACEFUL_SHUTDOWN for DrainPeriod, then
  // withdrawn; its loopback address and NAT rules stay for Linger after the withdrawal.
  base::Duration DrainPeriod{0};
  base::Duration Linger{0};
  // The whole shutdown (drain, withdrawal, BGP shutdown, linger, host state deleted) ends
  // within this; past it the agent exits with status 1 and keeps the journal for the next
  // start (0: 20s).
  base::Duration ShutdownTimeout = std::chrono::seconds(20);
  // The journal of the host state the agent added; empty keeps no journal.
  std::string StateDir = "/run/vipagent";
  // Exec monitors run as this user (and group) when set; empty keeps the agent's own.
  std::string ExecUser;
  std::string ExecGroup;
  // Names of the agent's environment variables an exec monitor run as ExecUser still gets
  // (it otherwise gets only PATH, LANG, HOME, USER and LOGNAME).
  std::vector<std::string> ExecEnv;
  // The command run on every state change of an app that names none of its own (on_change),
  // and its time limit (0: the monitor interval). Empty: none.
  std::string OnChange;
  base::Duration OnChangeTimeout{0};
  // VIP scope: when the list is set every VIP must lie inside one of its prefixes; IPv4 VIPs
  // shorter than /8 and IPv6 shorter than /16 only with allow_short_vips.
  std::vector<base::IPPrefix> AllowedVips;
  bool AllowShortVips = false;
  // Most apps the registry holds; 0 (absent) means defaultMaxApps.
  std::int64_t MaxApps = 0;
  // The control API: a file holding the bearer token its state-changing endpoints (and, with
  // api_token_for_reads, the read-only ones) ask for; the group of a Unix socket; the most
  // connections open at once.
  std::string ApiTokenFile;
  bool ApiTokenForReads = false;
  std::string ApiGroup;
  std::int64_t ApiMaxConnections = 256;
  // /metrics with every app's per-kind check counters and durations and its other counters;
  // off, each app has a few series only.
  bool MetricsDetail = false;
};

inline constexpr std::int64_t defaultMaxApps = 100'000;

// Bidirectional Forwarding Detection towards one peer.
struct BfdConfig {
  bool Enabled = false;
  base::Duration MinTx = std::chrono::milliseconds(300);
  base::Duration MinRx = std::chrono::milliseconds(300);
  std::int64_t Multiplier = 3;
  // "auto" (empty too): single-hop towards a peer on a connected network, else multi-hop,
  // answering a peer on the port its packets arrive at; "single" or "multi" fix the kind.
  std::string Mode;
  bool operator==(const BfdConfig&) const = default;
};

// Graceful Restart (RFC 4724) as a restarting speaker: the OPEN offers it with this restart
// time, and the routers keep our routes that long when the session ends without a Cease.
struct GracefulRestartConfig {
  bool Enabled = false;
  base::Duration RestartTime = std::chrono::seconds(60);
  bool operator==(const GracefulRestartConfig&) const = default;
};

// The settings of one BGP peer beyond its addresses. Absent timers keep the protocol's
// defaults; at the top of `bgp` these keys apply to the single peer of that form.
struct PeerSettings {
  std::optional<base::Duration> HoldTime;
  std::optional<base::Duration> FirstConnectDelay;
  std::optional<base::Duration> ConnectRetry;
  std::optional<base::Duration> IdleHold;
  bool AcceptIncoming = false;
  std::string NextHopIPv4;
  std::string NextHopIPv6;
  BfdConfig Bfd;
  std::string PasswordFile;
  bool TtlSecurity = false;
  std::optional<std::int64_t> MaxPrefixes;
  GracefulRestartConfig GracefulRestart;
  // "ipv4", "ipv6": the families the session may carry; empty: what the host can carry.
  std::vector<std::string> Families;
  bool operator==(const PeerSettings&) const = default;
};

struct PeerConfig {
  std::string PeerIP;
  std::int64_t PeerAS = 0;
  std::string LocalIP;
  PeerSettings Settings;
  bool operator==(const PeerConfig&) const = default;
};

// Attributes a VIP's route carries in one state of its app. An unset number takes the default
// (bgp.route), else the attribute is left out; lists add to the default's.
struct RouteAttrsConfig {
  std::optional<std::int64_t> Med = std::nullopt;
  std::optional<std::int64_t> AsPathPrepend = std::nullopt;
  std::optional<std::int64_t> LocalPref = std::nullopt;
  std::vector<std::string> Communities{};
  std::vector<std::string> LargeCommunities{};  // GA:LD1:LD2 texts
  bool operator==(const RouteAttrsConfig&) const = default;
};

// What a down app's route does: as the default says (an app's unset), withdrawn, or kept
// announced with the down attributes.
enum class DownAction { Unset, Withdraw, Announce };

// The route's attributes per state of its app: `route: {up, degraded, down}`.
struct RouteConfig {
  std::optional<RouteAttrsConfig> Up;
  std::optional<RouteAttrsConfig> Degraded;
  DownAction Down = DownAction::Unset;
  RouteAttrsConfig DownAttrs;  // with DownAction::Announce
  bool operator==(const RouteConfig&) const = default;
};

struct BgpConfig {
  std::int64_t LocalAS = 0;
  std::int64_t PeerAS = 0;
  std::string LocalIP;
  std::string PeerIP;
  std::vector<std::string> Communities;
  std::vector<std::string> LargeCommunities{};  // GA:LD1:LD2 texts, checked when read
  std::string Origin;
  RouteConfig Route;              // the defaults of every app's route attributes per state
  PeerSettings Settings;          // of the single peer described by the keys above
  std::vector<PeerConfig> Peers;  // `peers`: when given, these are the peers instead
};

// The peers the agent talks to, in configuration order: `peers` when it is given, else the
// one peer of peer_ip, peer_as, local_ip and the top-level settings.
std::vector<PeerConfig> EffectivePeers(const BgpConfig& bgp);

struct VipConfig {
  std::vector<std::string> BgpCommunities;
  std::vector<std::string> LargeCommunities{};  // GA:LD1:LD2 texts
  RouteConfig Route{};  // the app's `route:` (in the file, beside vip_config)
  bool operator==(const VipConfig&) const = default;
};

struct AppConfig {
  std::string Name;
  std::string Vip;
  config::VipConfig VipConfig;
  std::vector<std::string> Monitors;
  std::vector<std::string> Nats;
  std::int64_t Rise = 0;  // 0: the agent's
  std::int64_t Fall = 0;
  std::string DrainFile{};  // the app is drained while this file exists
  // Checked after every monitor passed: one failing makes the app degraded (still announced).
  std::vector<std::string> DegradedMonitors{};
  // The app's command on every state change; unset takes agent.on_change, "" runs none.
  std::optional<std::string> OnChange{};
};

struct Config {
  AgentConfig Agent;
  BgpConfig Bgp;
  std::vector<AppConfig> Apps;
};

// Decodes YAML text; the error lists every refusal with its line (or the syntax error).
base::Result<Config> DecodeConfig(const std::string& yamlText);

// Loads the file; on failure logs the FATAL line and ends the process with status 1.
Config GetConfig(const std::string& file);
// Loads the file again (SIGHUP); the error says why it cannot be used, nothing is logged.
base::Result<Config> LoadConfig(const std::string& file);

// The keys outside `apps` whose values differ ("agent.monitor_interval", "bgp.peer_ip", ...),
// in file order: a reload applies only the apps, so these wait for a restart.
std::vector<std::string> ChangedSettings(const Config& running, const Config& loaded);

}  // namespace config
