#pragma once
// The embedded BGP-4 speaker. One connect-only speaker with its own serve loop thread: every
// operation is posted there and the caller waits for its result, so protocol state needs no
// locks. Paths live in one global table of every family; each neighbour's session carries
// only the family of its address.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "speaker/peer_record.h"

namespace speaker {

struct Path {
  Family family;       // AFI 1 or 2, SAFI 1
  std::string prefix;  // network address text
  int prefixLen = 0;
  std::uint32_t origin = 0;  // 0 IGP, 1 EGP, 2 INCOMPLETE
  std::string nextHop;       // address text
  // Empty means no COMMUNITIES attribute at all (a zero-length one is malformed).
  std::vector<std::uint32_t> communities;
};

struct NeighborConfig {
  std::string address;  // neighbour address text
  std::uint32_t peerAs = 0;
  bool ebgpMultihop = false;  // external multi-hop with multihopTtl
  std::uint8_t multihopTtl = 0;
  std::uint16_t remotePort = 179;  // tests point this at a scripted peer
};

struct StartConfig {
  std::uint32_t as = 0;
  std::string routerId;  // address text; IPv6 gets a 32-bit identifier derived from it
  int listenPort = -1;   // -1: no listening socket (the only supported value)
};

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
};

class Speaker {
 public:
  // create + serve loop: starts the serve-loop thread. `random` returns a whole number in
  // [0, n); null means a seeded PRNG.
  explicit Speaker(Timing timing = {}, std::function<std::uint32_t(std::uint32_t)> random = {});
  ~Speaker();
  Speaker(const Speaker&) = delete;
  Speaker& operator=(const Speaker&) = delete;

  // "invalid router-id format: %s" when routerId is not an address text.
  base::Result<void> Start(const StartConfig& cfg);
  // Calls `fn` once per neighbour with a snapshot of its record, on the caller's thread.
  base::Result<void> ListNeighbors(const std::function<void(const PeerRecord&)>& fn);
  // "can't overwrite the existing peer: %s", "bgp server hasn't started yet", or a refusal
  // of an unusable address.
  base::Result<void> AddNeighbor(const NeighborConfig& n);
  base::Result<void> AddPath(const Path& p);
  base::Result<void> DeletePath(const Path& p);
  // NOTIFICATION Cease/Administrative Shutdown; "neighbor that has %v doesn't exist".
  base::Result<void> ShutdownNeighbor(const std::string& address);
  // Removes every neighbour (Cease/Peer De-configured), closes sessions, ends the loop.
  base::Result<void> Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace speaker
