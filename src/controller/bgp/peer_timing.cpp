/*
 * Lays a peer's configured timers over a copy of the defaults and shows two of them in the peer
 * record. One setting may change several speaker fields, so that values depending on each other
 * move together. PeerTiming returns at the first value out of range, and its partly filled copy is
 * dropped.
 */
#include "controller/bgp/peer_timing.h"

#include <chrono>

namespace controller {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

milliseconds Ms(base::Duration d) {
  return std::chrono::duration_cast<milliseconds>(d);
}

// Fractions are cut off, not rounded: 3.9s gives 3.
std::uint32_t WholeSeconds(base::Duration d) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<seconds>(d).count());
}

}  // namespace

base::Result<std::optional<speaker::Timing>> PeerTiming(const config::PeerSettings& s,
                                                        const speaker::Timing& defaults,
                                                        std::string_view where) {
  if (!s.HoldTime && !s.FirstConnectDelay && !s.ConnectRetry && !s.IdleHold)
    return std::optional<speaker::Timing>{};
  speaker::Timing t = defaults;
  if (s.HoldTime) {
    const base::Duration h = *s.HoldTime;
    // The range is checked before the cast to 16 bits, which 65535 just fits.
    if (h != base::Duration::zero() && (h < seconds(3) || h > seconds(65535)))
      return base::Fail("{}.hold_time: must be 0 or between 3s and 65535s", where);
    t.holdTime = static_cast<std::uint16_t>(WholeSeconds(h));
    // A third of the hold time: 90s gives 30s, and a hold time of 0 turns keepalives off as well.
    t.keepalive = static_cast<std::uint16_t>(t.holdTime / 3);
  }
  if (s.FirstConnectDelay) {
    if (*s.FirstConnectDelay < base::Duration::zero())
      return base::Fail("{}.first_connect_delay: must not be negative", where);
    t.firstConnectMin = Ms(*s.FirstConnectDelay);
    // With no jitter the first attempt waits just the configured delay.
    t.firstConnectJitter = milliseconds(0);
  }
  if (s.ConnectRetry) {
    if (*s.ConnectRetry < seconds(1))
      return base::Fail("{}.connect_retry: must be at least 1s", where);
    // The interval less up to a quarter of it [RFC 4271 10]; an attempt may take as long.
    const milliseconds retry = Ms(*s.ConnectRetry);
    // For 120s the jitter is 30s and the minimum 90s, so the wait stays between 90s and 120s.
    t.retryJitter = retry / 4;
    t.retryMin = retry - t.retryJitter;
    t.retryConnectTimeout = t.retryMin;
  }
  if (s.IdleHold) {
    if (*s.IdleHold < base::Duration::zero())
      return base::Fail("{}.idle_hold: must not be negative", where);
    t.idleAfterSession = Ms(*s.IdleHold);
    // A configured idle wait also paces the attempts a restarting router refuses.
    t.quickRetryAfterLoss = true;
  }
  return std::optional<speaker::Timing>{t};
}

// Unset timers leave the record's own values in place.
void ShowConfiguredTimers(const config::PeerSettings& s, speaker::PeerRecord& rec) {
  if (s.ConnectRetry) rec.connectRetry = WholeSeconds(*s.ConnectRetry);
  if (s.IdleHold) rec.idleHoldTimeAfterReset = WholeSeconds(*s.IdleHold);
}

}  // namespace controller
