#pragma once
// The BGP controller over the embedded speaker: start-up with discovery of a missing peer or
// local address, announce and withdraw VIP routes, the peer record, shutdown.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "config/config.h"
#include "controller/app/app.h"
#include "controller/bgp/discovery.h"
#include "speaker/speaker.h"

namespace controller {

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
                                                                 const Discovery&, speaker::Timing);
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

}  // namespace controller
