#pragma once
// The BGP controller over the embedded speaker: start-up with discovery of a missing peer or
// local address, announce and withdraw VIP routes, the peer record, shutdown. It hands the
// speaker values: the texts of the configuration are converted once, at start-up.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "bfd/service.h"
#include "config/config.h"
#include "controller/app/app.h"
#include "controller/bgp/discovery.h"
#include "speaker/speaker.h"

namespace controller {

class Controller {
 public:
  // The speaker's route of a VIP: our next hop, ORIGIN, the agent-wide communities then the
  // app's own.
  speaker::Route routeOf(const VipRoute& route) const;
  // The first announcement also configures the neighbour, in the same speaker operation.
  base::Result<void> Announce(const VipRoute& route);
  base::Result<void> Withdraw(const VipRoute& route);
  // No record (nullopt) when the speaker does not know the configured peer.
  base::Result<std::optional<speaker::PeerRecord>> PeerInfo();
  base::Result<void> Shutdown();

  const base::IPAddr& localIP() const { return localIP_; }
  const base::IPAddr& peerIP() const { return peerIP_; }
  const speaker::NeighborConfig& neighbor() const { return neighbor_; }

 private:
  friend base::Result<std::unique_ptr<Controller>> NewController(const config::BgpConfig&,
                                                                 const Discovery&, speaker::Timing);
  base::IPAddr localIP_;
  base::IPAddr peerIP_;
  speaker::NeighborConfig neighbor_;
  std::vector<std::uint32_t> communities_;
  std::uint8_t origin_ = 0;
  std::unique_ptr<speaker::Speaker> s_;
  // Only with bgp.bfd.enabled; declared after the speaker so that it stops first, as its Down
  // handler calls the speaker.
  std::unique_ptr<bfd::Service> bfd_;
  bfd::SessionId bfdSession_ = 0;
};

base::Result<std::unique_ptr<Controller>> NewController(
    const config::BgpConfig& cfg, const Discovery& discovery = Discovery::Host(),
    speaker::Timing timing = {});

// The wire prefix of a VIP network. An IPv4-mapped network with a 16-byte mask counts its
// length in the IPv4 space.
std::optional<speaker::wire::Prefix> PrefixOf(const base::IPPrefix& net);

}  // namespace controller
