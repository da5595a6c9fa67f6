#pragma once
// The embedded BGP-4 speaker, with its own serve loop thread: every
// operation is one post there, and the caller waits for its result, so protocol state needs
// no locks. Routes are values (route.h) and live in one global table of every family; each
// neighbour's session carries the family of its address, and the other one when it has a
// next hop of each. A session connects to its peer, and takes the peer's connections too
// when the neighbour accepts them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "speaker/peer_record.h"
#include "speaker/route.h"
#include "speaker/wire/iana.h"

namespace speaker {

// Timing knobs; the defaults are the protocol behaviour, tests shrink them.
struct Timing {
  std::chrono::milliseconds firstConnectMin{5000};
  std::chrono::milliseconds firstConnectJitter{5000};  // random whole seconds below this
  std::chrono::milliseconds firstConnectTimeout{4000};
  std::chrono::milliseconds retryMin{120000};
  std::chrono::milliseconds retryJitter{120000};
  std::chrono::milliseconds retryConnectTimeout{119000};
  std::chrono::milliseconds idleAfterSession{5000};
  std::chrono::milliseconds openWait{240000};
  std::uint16_t holdTime = 90;
  std::uint16_t keepalive = 30;
  // The unit of the random jitter ("whole seconds"); tests shrink it with the waits.
  std::chrono::milliseconds jitterUnit{1000};
  // After a lost session, a refused attempt (a router restarting: its host answers, its BGP
  // does not listen yet) is tried again after the idle wait, doubling up to the retry interval,
  // instead of the connect retry schedule. Off by default.
  bool quickRetryAfterLoss = false;
};

// Graceful Restart [RFC 4724] as the restarting speaker: the routers keep our routes for
// restartTime seconds (at most 4095) after the session ends without a NOTIFICATION.
struct GracefulRestartSettings {
  std::uint16_t restartTime = 60;
  bool operator==(const GracefulRestartSettings&) const = default;
};

// The session that follows a restart of this agent: with `connectAtOnce` the first attempt goes
// out at once, without the first-connect delay; with graceful restart on, its OPEN carries R,
// and F for each family whose forwarding state (the VIPs on lo, their NAT rules) was kept
// [RFC 4724 4.1].
struct RestartedSession {
  std::vector<Family> forwardingKept;
  bool connectAtOnce = true;
  bool operator==(const RestartedSession&) const = default;
};

struct NeighborConfig {
  base::IPAddr address{};
  std::uint32_t peerAs = 0;
  bool ebgpMultihop = false;  // external multi-hop with multihopTtl
  std::uint8_t multihopTtl = 0;
  std::uint16_t remotePort = 179;  // tests point this at a scripted peer
  // This session's own next hop for routes of each family; unset: the route's next hop.
  base::IPAddr nextHopIPv4{};
  base::IPAddr nextHopIPv6{};
  // TCP-MD5 key (RFC 2385); empty: none. Never logged and never in the peer record.
  std::string md5Key;
  // GTSM (RFC 5082): 0 off; else the links to the peer (1: directly connected). We send 255
  // and accept only segments that arrive with at least 256 - hops.
  std::uint8_t ttlSecurityHops = 0;
  // Routes held from the peer beyond which the session ends with Cease 6/1 (RFC 4486).
  std::uint32_t maxPrefixes = 100000;
  // This neighbour's timers; unset: the speaker's.
  std::optional<Timing> timing;
  // Also take the connections the peer opens, on listenAddress (unset: every address) and
  // listenPort; one listener serves every neighbour that names the same address and port.
  bool acceptIncoming = false;
  base::IPAddr listenAddress{};
  std::uint16_t listenPort = 179;
  // Offered in our OPEN when set.
  std::optional<GracefulRestartSettings> gracefulRestart;
  // Set on a neighbour of the process that follows a restart in place.
  std::optional<RestartedSession> restarted;
  // The families the session offers; empty: its address's, and the other one when it has a
  // next hop of each. Listed ones need a next hop of their own family, or extended next hop.
  std::vector<Family> families;
};

// The families a neighbour's session offers, its address's first.
inline std::vector<Family> OfferedFamilies(const NeighborConfig& n) {
  const bool v4 = n.address.Is4();
  const Family own = v4 ? kIPv4Unicast : kIPv6Unicast;
  const Family other = v4 ? kIPv6Unicast : kIPv4Unicast;
  auto listed = [&](Family f) {
    return std::find(n.families.begin(), n.families.end(), f) != n.families.end();
  };
  if (!n.families.empty()) {
    std::vector<Family> out;
    for (Family f : {own, other})
      if (listed(f)) out.push_back(f);
    return out;
  }
  std::vector<Family> out{own};
  if (n.nextHopIPv4.IsSet() && n.nextHopIPv6.IsSet()) out.push_back(other);
  return out;
}

struct StartConfig {
  std::uint32_t as = 0;
  base::IPAddr routerId;  // IPv6 gets a 32-bit identifier derived from it
  int listenPort = -1;    // -1: no listening socket (the only supported value)
  // After a restart: End-of-RIB waits for ReleaseEndOfRib, so that the routers drop the stale
  // routes only once the restarted agent has announced what its checks confirm.
  bool holdEndOfRib = false;
};

// A session closed for a restart without a NOTIFICATION, which the peer took part in graceful
// restart for: it keeps our routes of `families` as stale until the next session's End-of-RIB.
struct RestartHandoff {
  base::IPAddr address;
  std::vector<Family> families;
};

// The operations of a BGP speaker as the controller uses them. Speaker below is the embedded
// one; the controller owns whichever it is given, so tests can put a recording one there.
class BgpSpeaker {
 public:
  virtual ~BgpSpeaker() = default;

  // "invalid router-id format: %s" when routerId is unset.
  virtual base::Result<void> Start(const StartConfig& cfg) = 0;
  // A snapshot of every neighbour's record, in address order; none once stopped.
  virtual base::Result<std::vector<PeerRecord>> Neighbors() = 0;
  // The record of one neighbour; nullopt when it is not configured (or the speaker stopped).
  virtual base::Result<std::optional<PeerRecord>> Neighbor(const base::IPAddr& address) = 0;
  // "can't overwrite the existing peer: %s", "bgp server hasn't started yet", or a refusal
  // of an unusable address.
  virtual base::Result<void> AddNeighbor(const NeighborConfig& n) = 0;
  // Adds the neighbours of `ensure` that are not configured yet, in order, then puts the
  // route into the table and announces it: one operation on the serve loop. A refused
  // neighbour stops it before the route is added.
  virtual base::Result<void> AddPath(const Route& r,
                                     std::span<const NeighborConfig> ensure = {}) = 0;
  // Withdraws the route of the prefix; a prefix not in the table is no error.
  virtual base::Result<void> DeletePath(const wire::Prefix& p) = 0;
  // NOTIFICATION Cease/Administrative Shutdown; "neighbor that has %v doesn't exist".
  virtual base::Result<void> ShutdownNeighbor(const base::IPAddr& address) = 0;
  // Closes the neighbour's open session at once with NOTIFICATION Cease/`subcode`; the usual
  // reconnect cycle follows. Returns without waiting, so that another event loop (BFD's) can
  // call it without stalling; an unknown neighbour or a stopped speaker make it a no-op.
  virtual void ResetNeighbor(const base::IPAddr& address, wire::CeaseSubcode subcode) = 0;
  // `fn` runs on the serve loop after any session changes state (published views of the
  // records refresh on it); it must not block. Set before the first neighbour is added.
  virtual void OnStateChange(std::function<void()> fn) = 0;
  // Removes every neighbour (Cease/Peer De-configured), closes sessions, ends the loop.
  virtual base::Result<void> Stop() = 0;

  // A restart in place. Closes every session for good: one whose peer takes part in graceful
  // restart without a NOTIFICATION [RFC 4724 4; RFC 8538 3], so that the peer keeps our routes
  // as stale (those come back as handoffs); any other with Cease/Administrative Reset, its
  // routes leaving until the next session. Nothing is withdrawn.
  virtual base::Result<std::vector<RestartHandoff>> PrepareRestart() {
    return std::vector<RestartHandoff>{};
  }
  // The restart did not happen: the sessions closed by PrepareRestart connect again.
  virtual void CancelRestart() {}
  // Sends the End-of-RIB markers held since Start (holdEndOfRib) on every session, and from
  // now on as each session comes up.
  virtual void ReleaseEndOfRib() {}
};

class Speaker final : public BgpSpeaker {
 public:
  // create + serve loop: starts the serve-loop thread. `random` returns a whole number in
  // [0, n); null means a seeded PRNG.
  explicit Speaker(Timing timing = {}, std::function<std::uint32_t(std::uint32_t)> random = {});
  ~Speaker() override;
  Speaker(const Speaker&) = delete;
  Speaker& operator=(const Speaker&) = delete;

  base::Result<void> Start(const StartConfig& cfg) override;
  base::Result<std::vector<PeerRecord>> Neighbors() override;
  base::Result<std::optional<PeerRecord>> Neighbor(const base::IPAddr& address) override;
  base::Result<void> AddNeighbor(const NeighborConfig& n) override;
  base::Result<void> AddPath(const Route& r, std::span<const NeighborConfig> ensure = {}) override;
  base::Result<void> DeletePath(const wire::Prefix& p) override;
  base::Result<void> ShutdownNeighbor(const base::IPAddr& address) override;
  void ResetNeighbor(const base::IPAddr& address, wire::CeaseSubcode subcode) override;
  void OnStateChange(std::function<void()> fn) override;
  base::Result<void> Stop() override;
  base::Result<std::vector<RestartHandoff>> PrepareRestart() override;
  void CancelRestart() override;
  void ReleaseEndOfRib() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace speaker
