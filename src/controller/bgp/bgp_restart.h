#pragma once
// What the BGP side of a restart in place carries from the old process to the new one, and
// the calls the agent makes around it.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "bfd/handover.h"
#include "bfd/service.h"
#include "speaker/speaker.h"

namespace controller {

// The new process's side: per peer whose session was closed for graceful restart, the
// families whose forwarding state (the VIPs on lo, their NAT rules) was kept.
struct BgpResume {
  std::map<base::IPAddr, std::vector<speaker::Family>> forwardingKept;
  // After a restart in place the first attempts skip the first-connect delay (the routers wait
  // for us); after an unclean stop they keep it, as an ordinary start does.
  bool connectAtOnce = true;
  // The BFD service that resumed the old process's sessions as the new process's first step
  // (before the configuration is read), so that the routers hear them again within their
  // detection time however long the start takes. NewController takes it over: the configured
  // peers claim their sessions and the others are removed.
  std::shared_ptr<bfd::Service> bfd;
};

// Filled by NewMonitor for the agent's restart: close the sessions (nothing withdrawn), undo
// that when the restart fails, and send the held End-of-RIB once the apps are confirmed.
struct BgpRestartHooks {
  std::function<base::Result<std::vector<speaker::RestartHandoff>>()> prepare;
  std::function<void()> cancel;
  // After prepare: BFD's sessions stop without a word and their sockets and state are handed
  // over (empty without BFD); cancel starts them again.
  std::function<bfd::Handover()> exportBfd;
  std::function<void()> releaseEndOfRib;
  // The shortest restart time of the peers with graceful restart on (0: none has it).
  std::chrono::seconds restartTime{0};
};

}  // namespace controller
