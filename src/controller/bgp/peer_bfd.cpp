/*
 * Carries data between the BFD service and the BGP side, in both directions. Settings go in
 * through BfdParams, which checks them and picks single-hop or multi-hop. A session's snapshot
 * comes back through BfdStatusOf as names and plain numbers for the peer record, and a Down event
 * comes back through the handler that CloseOnBfdDown builds, which may reset the neighbor. The
 * functions share no state; the handler holds only the speaker pointer.
 */
#include "controller/bgp/peer_bfd.h"

#include <chrono>

#include "base/quote.h"
#include "logging/logging.h"

namespace controller {

base::Result<bfd::SessionParams> BfdParams(const config::BfdConfig& cfg, const base::IPAddr& peer,
                                           const base::IPAddr& local, const Discovery& discovery,
                                           int multihopMinTtl) {
  // Checked before the cast to eight bits below, where 256 would turn into 0.
  if (cfg.Multiplier < 1 || cfg.Multiplier > 255)
    return base::Fail("multiplier {} is outside 1-255", cfg.Multiplier);
  bfd::SessionParams p;
  p.peer = peer;
  p.local = local;
  // A failed lookup counts as not connected, so auto then picks multi-hop.
  const bool connected = discovery.localAddress(peer).has_value();
  if (cfg.Mode.empty() || cfg.Mode == "auto") {
    p.multihop = !connected;
    p.followPeer = true;
  } else if (cfg.Mode == "single" || cfg.Mode == "multi") {
    // A mode named outright overrides the lookup: "multi" holds even for a directly connected
    // peer, and followPeer is not set here.
    p.multihop = cfg.Mode == "multi";
  } else {
    return base::Fail("mode {} is not auto, single or multi", base::GoQuote(cfg.Mode));
  }
  p.minTtl = multihopMinTtl;
  p.minTx = std::chrono::duration_cast<bfd::Micros>(cfg.MinTx);
  p.minRx = std::chrono::duration_cast<bfd::Micros>(cfg.MinRx);
  p.multiplier = static_cast<std::uint8_t>(cfg.Multiplier);
  return p;
}

speaker::BfdStatus BfdStatusOf(const bfd::SessionSnapshot& s) {
  const bfd::SessionView& v = s.view;
  speaker::BfdStatus b;
  b.state = bfd::StateName(v.state);
  // A Down session no longer hears the remote: its last word is history, unless that word was
  // AdminDown, which keeps the session Down while the remote still sends it.
  const bool heard = v.state != bfd::State::Down || v.remoteState == bfd::State::AdminDown;
  b.remoteState = heard ? bfd::StateName(v.remoteState) : "unknown";
  b.multihop = s.params.multihop;
  b.localDiscriminator = v.localDiscriminator;
  b.remoteDiscriminator = v.remoteDiscriminator;
  b.txIntervalUs = static_cast<std::uint64_t>(v.txInterval.count());
  b.rxIntervalUs = static_cast<std::uint64_t>(v.rxInterval.count());
  b.detectionTimeUs = static_cast<std::uint64_t>(v.detectionTime.count());
  b.diagnostic = bfd::DiagnosticName(v.lastDiagnostic);
  return b;
}

// The handler keeps the bare pointer, so the speaker must outlive it.
bfd::DownHandler CloseOnBfdDown(speaker::BgpSpeaker* s) {
  return [s](const bfd::DownEvent& e) {
    const base::IPAddr& peer = e.peer;  // the BGP peer's address
    if (!e.PathFailure()) {
      LOG_INFO("BFD session with {} was taken down by the peer ({}, {}); BGP stays up",
               peer.String(), e.adminDown ? "admin_down" : "down",
               bfd::DiagnosticName(e.remoteDiagnostic));
      return;
    }
    LOG_WARNING("BFD session with {} went down ({}); closing the BGP session", peer.String(),
                bfd::DiagnosticName(e.diagnostic));
    s->ResetNeighbor(peer, speaker::wire::CeaseSubcode::BfdDown);
  };
}

}  // namespace controller
