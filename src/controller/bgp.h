#pragma once
// The agent's only contact with its embedded BGP speaker: start-up with discovery of a
// missing peer or local address, announce and withdraw VIP routes, the peer record, shutdown.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "config/config.h"
#include "controller/app.h"
#include "speaker/speaker.h"

namespace controller {

// Host lookups NewController needs; tests replace them.
struct Discovery {
  std::function<base::Result<base::IPAddr>()> gateway;
  std::function<base::Result<base::IPAddr>(const base::IPAddr&)> via;
  std::function<base::Result<base::IPAddr>(const base::IPAddr&)> localAddress;
  static Discovery Host();  // the real ones of system.h
};

class Controller {
 public:
  base::Result<void> AddPeer(const std::string& peer);
  speaker::Path getApiPath(const Route& route) const;
  base::Result<void> Announce(const Route& route);
  base::Result<void> Withdraw(const Route& route);
  // No record (nullopt) when the speaker does not know the configured peer.
  base::Result<std::optional<speaker::PeerRecord>> PeerInfo();
  base::Result<void> Shutdown();

  const base::IPAddr& localIP() const { return localIP_; }
  const base::IPAddr& peerIP() const { return peerIP_; }

 private:
  friend base::Result<std::unique_ptr<Controller>> NewController(const config::BgpConfig&,
                                                                 const Discovery&,
                                                                 speaker::Timing);
  std::int64_t peerAS_ = 0;
  base::IPAddr localIP_;
  base::IPAddr peerIP_;
  std::vector<std::string> communities_;
  std::uint32_t origin_ = 0;
  bool multiHop_ = false;
  std::uint32_t localAS_ = 0;
  std::unique_ptr<speaker::Speaker> s_;
};

base::Result<std::unique_ptr<Controller>> NewController(
    const config::BgpConfig& cfg, const Discovery& discovery = Discovery::Host(),
    speaker::Timing timing = {});

// "high:low" in 32-bit arithmetic; unparsable parts count as 0, numbers cap at 2^32-1.
std::uint32_t convertCommunity(std::string_view comm);
// "igp" 0, "egp" 1, "unknown" 2, anything else 0.
std::uint32_t originCode(std::string_view origin);

// The peer information document (compact JSON, no trailing newline) of a record.
std::string PeerDocument(const speaker::PeerRecord& rec);

}  // namespace controller
