/*
 * Fills the Graceful Restart and family fields of a neighbor's config from the peer's settings.
 * ApplyPeerOptions does the restart step first, then builds the family list in the order of the
 * names, and stops at the first error. The family check reads the address and next hops already in
 * the config, so the caller must set those beforehand. After an error the config may be partly
 * changed.
 */
#include "controller/bgp/peer_options.h"

#include <algorithm>
#include <chrono>

#include "base/quote.h"

namespace controller {
namespace {

base::Result<void> ApplyGracefulRestart(const config::GracefulRestartConfig& g,
                                        std::string_view where, speaker::NeighborConfig& n) {
  if (!g.Enabled) return base::Ok();
  // The cast drops fractions before the check: 1.9s counts as 1s, and 0.9s as 0, which is refused.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(g.RestartTime);
  // The OPEN message carries the restart time in 12 bits, hence 4095.
  if (secs < std::chrono::seconds(1) || secs > std::chrono::seconds(4095))
    return base::Fail("{}.graceful_restart.restart_time: must be between 1s and 4095s", where);
  n.gracefulRestart = speaker::GracefulRestartSettings{static_cast<std::uint16_t>(secs.count())};
  return base::Ok();
}

}  // namespace

base::Result<void> ApplyPeerOptions(const config::PeerSettings& s, std::string_view where,
                                    speaker::NeighborConfig& n) {
  if (auto r = ApplyGracefulRestart(s.GracefulRestart, where, n); !r) return r;
  n.families.clear();
  for (const std::string& name : s.Families) {
    speaker::Family f;
    if (name == "ipv4") {
      f = speaker::kIPv4Unicast;
    } else if (name == "ipv6") {
      f = speaker::kIPv6Unicast;
    } else {
      return base::Fail("{}.families: {} is not ipv4 or ipv6", where, base::GoQuote(name));
    }
    if (std::find(n.families.begin(), n.families.end(), f) != n.families.end())
      return base::Fail("{}.families: {} is listed twice", where, name);
    // IPv4 routes take an IPv4 next hop, or the IPv6 one over an IPv6 session [RFC 8950].
    const bool v4 = f == speaker::kIPv4Unicast;
    const bool hop = v4 ? n.nextHopIPv4.IsSet() || (n.address.Is6() && n.nextHopIPv6.IsSet())
                        : n.nextHopIPv6.IsSet();
    if (!hop)
      return base::Fail("{}.families: {} needs an {} next hop (next_hop_{} or a local_ip of it)",
                        where, name, v4 ? "IPv4" : "IPv6", name);
    n.families.push_back(f);
  }
  return base::Ok();
}

}  // namespace controller
