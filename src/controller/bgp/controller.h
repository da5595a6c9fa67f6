#pragma once
// The BGP controller over the embedded speaker: start-up with discovery of a missing peer or
// local address, announce and withdraw VIP routes towards every configured peer, the peer
// records, shutdown. It hands the speaker values: the texts of the configuration are converted
// once, at start-up.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "bfd/service.h"
#include "config/config.h"
#include "controller/app/app.h"
#include "controller/bgp/bgp_restart.h"
#include "controller/bgp/discovery.h"
#include "speaker/speaker.h"

namespace controller {

// One configured router, with the addresses start-up settled on.
struct BgpPeer {
  std::string where;  // "bgp" or "bgp.peers[N]", for messages
  base::IPAddr peerIP;
  base::IPAddr localIP;
  speaker::NeighborConfig neighbor;
  config::PeerSettings settings;
  std::optional<bfd::SessionId> bfdSession;  // with settings.Bfd.Enabled
};

// Makes the speaker the controller owns, with the speaker-wide timing; the default makes the
// embedded speaker.
using SpeakerFactory =
    std::function<std::unique_ptr<speaker::BgpSpeaker>(const speaker::Timing& timing)>;

class Controller {
 public:
  Controller() = default;
  // The BFD service may be shared with whoever resumed it: its Down handler, which calls the
  // speaker, goes first.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The speaker's route of a VIP in a state of its app: our next hop, ORIGIN, the agent-wide
  // communities, the app's own, then the state's (bgp.route's, then the app's); the large
  // communities of all of them, sorted with duplicates dropped; the state's MED, AS path
  // prepends and LOCAL_PREF (the app's over bgp.route's).
  speaker::Route routeOf(const VipRoute& route, RouteState state = RouteState::Up) const;
  // The first announcement also configures the neighbours, in the same speaker operation.
  base::Result<void> Announce(const VipRoute& route, RouteState state = RouteState::Up);
  // The route with GRACEFUL_SHUTDOWN (65535:0, RFC 8326) added, and LOCAL_PREF 0 on iBGP.
  base::Result<void> AnnounceDraining(const VipRoute& route, RouteState state = RouteState::Up);
  // Whether a down app's route stays announced with the down attributes (bgp.route.down and
  // the app's route.down) instead of being withdrawn.
  bool AnnouncedWhenDown(const VipRoute& route) const;
  base::Result<void> Withdraw(const VipRoute& route);
  // `fn` runs on the speaker's loop whenever a session changes state (null removes it).
  void OnSessionChange(std::function<void()> fn) { s_->OnStateChange(std::move(fn)); }
  // Whether some peer's session carries the VIP's family; the refusal says why not.
  base::Result<void> CanCarry(const base::IPPrefix& vip) const;
  // The first peer's record; nullopt when the speaker does not know it.
  base::Result<std::optional<speaker::PeerRecord>> PeerInfo();
  // Every peer's record in configuration order, nullopt where the speaker does not know it.
  base::Result<std::vector<std::optional<speaker::PeerRecord>>> PeerInfos();
  base::Result<void> Shutdown();

  // A restart in place (bgp_restart.h).
  base::Result<std::vector<speaker::RestartHandoff>> PrepareRestart() {
    return s_->PrepareRestart();
  }
  // The sessions connect again, and BFD's exported sessions start afresh.
  void CancelRestart();
  bfd::Handover ExportBfd();
  void ReleaseEndOfRib() { s_->ReleaseEndOfRib(); }
  // The shortest restart time of the peers with graceful restart on (0: none).
  std::chrono::seconds RestartTime() const;

  // The first peer's addresses.
  const base::IPAddr& localIP() const { return peers_.front().localIP; }
  const base::IPAddr& peerIP() const { return peers_.front().peerIP; }
  const std::vector<BgpPeer>& peers() const { return peers_; }

 private:
  friend base::Result<std::unique_ptr<Controller>> NewController(const config::BgpConfig&,
                                                                 const Discovery&, speaker::Timing,
                                                                 SpeakerFactory, const BgpResume*);
  std::vector<BgpPeer> peers_;  // never empty
  std::vector<speaker::NeighborConfig> neighbors_;
  std::vector<std::uint32_t> communities_;
  std::vector<base::LargeCommunity> largeCommunities_;
  RoutePolicy routeDefaults_;  // bgp.route
  std::uint8_t origin_ = 0;
  std::unique_ptr<speaker::BgpSpeaker> s_;
  // Only when some peer has bfd.enabled (or one was resumed); declared after the speaker so
  // that it stops first, as its Down handler calls the speaker.
  std::shared_ptr<bfd::Service> bfd_;
  // Each BFD peer's session settings, and a lock for the peers' bfdSession ids, which change
  // only when a failed restart starts the exported sessions again.
  std::vector<std::pair<std::size_t, bfd::SessionParams>> bfdParams_;
  mutable std::mutex bfdIdsMu_;
  std::optional<bfd::SessionId> bfdSessionOf(const BgpPeer& p) const;

  // The record with the peer's BFD session added, when it has one.
  std::optional<speaker::PeerRecord> WithBfd(const BgpPeer& p,
                                             std::optional<speaker::PeerRecord> rec);
  // With `resumed`, the service that took over the old process's sessions goes on with them.
  base::Result<void> StartBfd(const Discovery& discovery, std::shared_ptr<bfd::Service> resumed);
};

// With `resume` (a restart in place): every neighbour is added at once (not with the first
// announcement), the first session of a peer named there carries R and its F bits, and the
// End-of-RIB markers wait for ReleaseEndOfRib.
base::Result<std::unique_ptr<Controller>> NewController(
    const config::BgpConfig& cfg, const Discovery& discovery = Discovery::Host(),
    speaker::Timing timing = {}, SpeakerFactory makeSpeaker = {},
    const BgpResume* resume = nullptr);

// The wire prefix of a VIP network. An IPv4-mapped network with a 16-byte mask counts its
// length in the IPv4 space.
std::optional<speaker::wire::Prefix> PrefixOf(const base::IPPrefix& net);

}  // namespace controller
