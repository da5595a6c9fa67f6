#pragma once
// The speaker's record of one neighbour: configuration, live state, timers, transport and
// per-family route counts. Built in one step on the serve loop, so it is a consistent
// snapshot; it is a plain value that then belongs to the caller.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "speaker/wire/capability.h"
#include "speaker/wire/family.h"

namespace speaker {

enum class SessionState : int {
  Unknown = 0,
  Idle = 1,
  Connect = 2,
  Active = 3,
  OpenSent = 4,
  OpenConfirm = 5,
  Established = 6,
};

// Per-type message counters (counted since the neighbour was created).
struct MessageCounters {
  std::uint64_t notification = 0;
  std::uint64_t update = 0;
  std::uint64_t open = 0;
  std::uint64_t keepalive = 0;
  std::uint64_t refresh = 0;
  // Received UPDATEs whose announcements were not taken: treated as withdraw or a reset.
  std::uint64_t discarded = 0;
  std::uint64_t total = 0;
  std::uint64_t withdraw_update = 0;  // received only
  std::uint64_t withdraw_prefix = 0;  // received only
  // RFC 7606 actions on received UPDATEs (received only). A treat-as-withdraw supersedes the
  // attribute discards of its UPDATE, which are not counted.
  std::uint64_t attribute_discard = 0;  // attributes dropped from UPDATEs otherwise used
  std::uint64_t treat_as_withdraw = 0;  // UPDATEs whose announcements became withdrawals
  std::uint64_t session_reset = 0;      // UPDATEs that ended the session with a NOTIFICATION
};

struct AfiSafiState {
  Family family;
  bool enabled = false;
  std::uint64_t received = 0;
  std::uint64_t accepted = 0;
  std::uint64_t advertised = 0;
};

// The neighbour's BFD session as the BGP controller reports it (texts for display).
struct BfdStatus {
  std::string state;        // "admin_down", "down", "init", "up"
  std::string remoteState;  // the state the remote last sent
  bool multihop = false;
  std::uint32_t localDiscriminator = 0;
  std::uint32_t remoteDiscriminator = 0;
  std::uint64_t txIntervalUs = 0;     // negotiated transmit interval
  std::uint64_t rxIntervalUs = 0;     // negotiated receive interval
  std::uint64_t detectionTimeUs = 0;  // 0 until the first packet
  std::string diagnostic;             // reason of the last change to Down, "none" before
};

// Graceful Restart of a neighbour that offers it: ours, and the peer's from its last OPEN.
struct GracefulRestartStatus {
  std::uint32_t restartTime = 0;  // what our OPEN offers
  bool peerOffered = false;       // the peer's last OPEN carried capability 64
  std::uint32_t peerRestartTime = 0;
  bool peerRestarting = false;         // its R bit
  bool peerNotification = false;       // its N bit
  bool restarting = false;             // our OPEN carries R: the first session after a restart
  std::vector<Family> forwardingKept;  // the families our OPEN sets F for
};

struct PeerRecord {
  // conf
  std::uint32_t localAs = 0;
  std::string neighborAddress;  // as configured (text form)
  std::uint32_t peerAs = 0;
  bool external = false;  // peer_type 1 when the AS numbers differ
  // ebgp_multihop
  bool multihopEnabled = false;
  std::uint32_t multihopTtl = 0;
  // ttl_security (GTSM): the peer may be this many hops away at most; 0 when off
  std::uint8_t ttlSecurityHops = 0;
  // state
  MessageCounters received;
  MessageCounters sent;
  SessionState sessionState = SessionState::Idle;
  int adminState = 0;                                // 0 up, 1 down, 2 prefix limit
  std::optional<std::vector<Capability>> remoteCap;  // absent until an OPEN was received
  std::vector<Capability> localCap;                  // in the order offered
  std::string routerId;  // the peer's identifier; empty unless Established
  // timers.config (seconds)
  std::uint32_t connectRetry = 120;
  std::uint32_t holdTime = 90;
  std::uint32_t keepaliveInterval = 30;
  std::uint32_t idleHoldTimeAfterReset = 30;
  // timers.state
  std::uint32_t keepaliveInUse = 0;      // 0 until known
  std::uint32_t negotiatedHoldTime = 0;  // 0 until known
  std::optional<std::int64_t> uptime;    // seconds since the epoch of the last Established
  std::int64_t downtime = 0;  // creation, renewed at every change to a non-Established state
  // transport
  std::string localAddress;  // the TCP local address while Established, else 0.0.0.0 or ::
  // afi_safis: one per configured family
  std::vector<AfiSafiState> afiSafis;
  // Only when BFD runs for this neighbour; the document then gains a "bfd" object.
  std::optional<BfdStatus> bfd;
  // Times the session left Established (metrics only; not in the document).
  std::uint64_t flaps = 0;
  // Only when this neighbour offers Graceful Restart.
  std::optional<GracefulRestartStatus> gracefulRestart;
};

}  // namespace speaker
