#pragma once
// The BFD service: every session of the agent on one event loop thread of its own, so that a
// slow health check or a burst of UPDATEs never delays a transmission. Calls are posted to
// that loop and wait for their result; the loop owns all protocol state and needs no locks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "bfd/session.h"
#include "bfd/transport.h"

namespace bfd {

using SessionId = std::uint32_t;  // the session's local discriminator

struct SessionParams {
  base::IPAddr peer;
  base::IPAddr local;     // unset: the kernel picks the source address
  bool multihop = false;  // the kind it starts with
  // Auto mode: packets of the peer that arrive on the other kind's port, while the session is
  // not Up, move the session to that kind (the router decides whether it is multi-hop).
  bool followPeer = false;
  // Multi-hop: the lowest TTL / hop limit accepted (the BGP session's GTSM minimum); 0: any.
  int minTtl = 0;
  Micros minTx{300'000};
  Micros minRx{300'000};
  std::uint8_t multiplier = 3;
};

struct SessionSnapshot {
  SessionId id = 0;
  SessionParams params;
  std::uint16_t sourcePort = 0;
  SessionView view;
};

// A session that had been Up went Down (RFC 5882). `adminDown` is true when the remote said
// AdminDown: that is a decision of its operator, not a failure of the path.
struct DownEvent {
  SessionId id = 0;
  base::IPAddr peer;
  Diagnostic diagnostic = Diagnostic::None;  // ours: 1 when our detection time expired
  bool adminDown = false;
  Diagnostic remoteDiagnostic = Diagnostic::None;  // what the remote's last packet gave

  // A failure of the forwarding path: our detection time expired, or the remote went Down
  // for a reason of the path (its detection time, echo, forwarding plane, path down). A
  // remote that resets its own session (FRR's bfdd does so when BGP re-registers it,
  // sending Down with diagnostic 3 while it still hears us) or goes AdminDown is no failure.
  bool PathFailure() const;
};
using DownHandler = std::function<void(const DownEvent&)>;

struct ServiceOptions {
  Ports listen;   // where the remotes send to
  Ports remote;   // where the remotes listen
  Random random;  // null: a seeded PRNG
  // Runs on the BFD loop: it must not block (post to the caller's own loop).
  DownHandler onDown;
};

class Service {
 public:
  explicit Service(ServiceOptions options = {});
  // Stops the loop without telling the remotes (they see the sessions time out).
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts a session; the first packet leaves at once. Refuses an unset peer, a local address
  // of the other family, intervals outside 1 us .. 4294 s, a multiplier of 0, a second session
  // to the same peer and hop kind, and a socket that cannot be opened.
  base::Result<SessionId> Add(const SessionParams& params);
  // Sends one AdminDown packet (diagnostic 7), so the remote does not treat the end as a
  // failure, and forgets the session. No DownEvent of it follows the return.
  base::Result<void> Remove(SessionId id);
  std::vector<SessionSnapshot> Snapshots();
  std::optional<SessionSnapshot> Snapshot(SessionId id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bfd
