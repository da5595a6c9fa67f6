#pragma once
// The configuration records loaded from the agent's YAML file.
#include <cstdint>
#include <string>
#include <vector>

#include "base/duration.h"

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
};

// BFD towards one BGP peer (`bfd: {enabled, min_tx, min_rx, multiplier}`).
struct BfdConfig {
  bool Enabled = false;
  base::Duration MinTx = std::chrono::milliseconds(300);
  base::Duration MinRx = std::chrono::milliseconds(300);
  std::int64_t Multiplier = 3;
};

struct BgpConfig {
  std::int64_t LocalAS = 0;
  std::int64_t PeerAS = 0;
  std::string LocalIP;
  std::string PeerIP;
  std::vector<std::string> Communities;
  std::string Origin;
  BfdConfig Bfd;  // a per-peer record: it applies to the single peer
};

struct VipConfig {
  std::vector<std::string> BgpCommunities;
  bool operator==(const VipConfig&) const = default;
};

struct AppConfig {
  std::string Name;
  std::string Vip;
  config::VipConfig VipConfig;
  std::vector<std::string> Monitors;
  std::vector<std::string> Nats;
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

}  // namespace config
