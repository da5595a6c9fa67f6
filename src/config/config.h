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
  // Consecutive passes that announce a Down app, failures that withdraw an Up one (0: 1).
  std::int64_t Rise = 0;
  std::int64_t Fall = 0;
  // An Up app that goes away is first announced with GRACEFUL_SHUTDOWN for DrainPeriod, then
  // withdrawn; its loopback address and NAT rules stay for Linger after the withdrawal.
  base::Duration DrainPeriod{0};
  base::Duration Linger{0};
};

struct BgpConfig {
  std::int64_t LocalAS = 0;
  std::int64_t PeerAS = 0;
  std::string LocalIP;
  std::string PeerIP;
  std::vector<std::string> Communities;
  std::string Origin;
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
  std::int64_t Rise = 0;  // 0: the agent's
  std::int64_t Fall = 0;
  std::string DrainFile;  // the app is drained while this file exists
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
