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
#include "bfd/handover.h"
#include "bfd/params.h"
#include "bfd/session.h"
#include "bfd/transport.h"

namespace bfd {

struct SessionSnapshot {
  SessionId id = 0;
  SessionParams params;
  std::uint16_t sourcePort = 0;
  SessionView view;
  bool resumed = false;  // carried over from the previous process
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
  // Goes on with the sessions a previous Service exported (in this process or the one before
  // an exec): each one whose line parses and whose sockets check out keeps its discriminators
  // and state, sends at once and times out when it would have. Whatever is refused is logged
  // as a WARNING and left out (its descriptors closed), so that Add starts it afresh.
  Service(ServiceOptions options, Handover from);
  // Stops the loop without telling the remotes (they see the sessions time out).
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts a session; the first packet leaves at once. A resumed session that nobody has asked
  // for yet, of the same peer and kind, is the answer when its settings are the same (else it
  // is removed and the session starts afresh). Refuses an unset peer, a local address
  // of the other family, intervals outside 1 us .. 4294 s, a multiplier of 0, a second session
  // to the same peer and hop kind, and a socket that cannot be opened.
  base::Result<SessionId> Add(const SessionParams& params);
  // Sends one AdminDown packet (diagnostic 7), so the remote does not treat the end as a
  // failure, and forgets the session. No DownEvent of it follows the return.
  base::Result<void> Remove(SessionId id);
  // Removes (AdminDown) the resumed sessions that no Add asked for: the peers that are gone
  // from the configuration since the restart. Returns how many.
  std::size_t RemoveUnclaimed();
  // Replaces the options' Down handler (empty: none). A Down that came while there was none
  // (the latest of each session) goes to the new handler at once, on the BFD loop.
  void OnDown(DownHandler handler);
  // Stops every session and hands over their sockets and state; the service is empty
  // afterwards. Each session sends its next periodic packet at once, ahead of schedule, so the
  // remote's detection timer starts from it; then the remotes hear nothing until the next
  // Service resumes, which has to happen well within their detection time.
  Handover Export();
  std::vector<SessionSnapshot> Snapshots();
  std::optional<SessionSnapshot> Snapshot(SessionId id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bfd
