#pragma once
// A peer's timers from its settings: each configured value replaces the speaker's default,
// checked against what the protocol allows.
#include <optional>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "speaker/peer_record.h"
#include "speaker/speaker.h"

namespace controller {

// The timing of a peer whose settings are `s`, starting from `defaults`; nullopt when it sets
// no timer. Errors name the key under `where` ("bgp.peers[0].hold_time: ...").
base::Result<std::optional<speaker::Timing>> PeerTiming(const config::PeerSettings& s,
                                                        const speaker::Timing& defaults,
                                                        std::string_view where);

// The configured timers as the peer record shows them (the rest stays the speaker's).
void ShowConfiguredTimers(const config::PeerSettings& s, speaker::PeerRecord& rec);

}  // namespace controller
