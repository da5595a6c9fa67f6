/*
 * Builds the capability list for our OPEN and turns a peer's list into one PeerCapabilities
 * record. Both directions work on a code plus value bytes; the length octet around each value
 * belongs to the OPEN codec. A wrong length in some capabilities ends interpretation with an OPEN
 * error, while a malformed graceful restart or host name is dropped and the rest still counts.
 * OurCapabilities leaves graceful restart out, so a caller that offers it adds the result of
 * GracefulRestartCapability itself.
 */
#include "speaker/wire/capability.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/bytes.h"
#include "speaker/wire/iana.h"

namespace speaker::wire {

using base::ByteReader;
using base::ByteWriter;

namespace {

// The code and length appear only in the evidence text; the NOTIFICATION carries no data.
DecodeError BadCapability(std::uint8_t code, std::size_t len) {
  return {MakeNotification(ErrorCode::OpenMessage, OpenSubcode::Unspecific),
          fmt::format("capability {} with length {}", code, len)};
}

}  // namespace

bool PeerCapabilities::HasFamily(Family f) const {
  return std::find(multiprotocol.begin(), multiprotocol.end(), f) != multiprotocol.end();
}

bool PeerCapabilities::Carries(Family f) const {
  // An empty list differs from a list that lacks the family: a peer that announced only IPv6
  // unicast does not carry IPv4 unicast.
  if (multiprotocol.empty()) return f == kIPv4Unicast;
  return HasFamily(f);
}

std::vector<Capability> OurCapabilities(std::string_view hostname, std::uint32_t localAs,
                                        std::span<const Family> families, bool extendedNextHop) {
  std::vector<Capability> caps;
  caps.push_back({std::uint8_t(CapabilityCode::RouteRefresh), {}});

  // The cut keeps the size within its single length octet: a 70-byte name goes out as 64 bytes
  // after an octet of 64.
  std::string_view host = hostname.substr(0, 64);
  ByteWriter fqdn;
  fqdn.u8(std::uint8_t(host.size()));
  fqdn.bytes({reinterpret_cast<const std::uint8_t*>(host.data()), host.size()});
  fqdn.u8(0);  // empty domain name
  caps.push_back({std::uint8_t(CapabilityCode::Fqdn), fqdn.take()});

  for (const Family& family : families) {
    ByteWriter mp;
    mp.u16(family.afi);
    mp.u8(0);
    mp.u8(family.safi);
    caps.push_back({std::uint8_t(CapabilityCode::Multiprotocol), mp.take()});
  }

  ByteWriter as4;
  as4.u32(localAs);
  caps.push_back({std::uint8_t(CapabilityCode::FourOctetAs), as4.take()});

  if (extendedNextHop) {
    ByteWriter enh;
    enh.u16(std::uint16_t(Afi::IPv4));
    // SAFI takes two octets here, unlike in Multiprotocol, so the tuple is six octets: 00 01 00 01
    // 00 02.
    enh.u16(std::uint16_t(Safi::Unicast));
    enh.u16(std::uint16_t(Afi::IPv6));
    caps.push_back({std::uint8_t(CapabilityCode::ExtendedNextHop), enh.take()});
  }
  return caps;
}

Capability GracefulRestartCapability(const GracefulRestartOffer& offer) {
  ByteWriter w;
  // With both flags set and a time of 120 s, flags is 0xC and the head becomes 0xC078. Cutting the
  // time to 4095 keeps it out of the flag bits.
  const std::uint16_t flags = (offer.restarting ? 0x8 : 0) | (offer.notification ? 0x4 : 0);
  w.u16(std::uint16_t(flags << 12 | std::min(offer.restartTime, kMaxRestartTime)));
  for (const Family& f : offer.families) {
    w.u16(f.afi);
    w.u8(f.safi);
    // The loop runs over offer.families, so a family found only in offer.forwarding is not sent.
    const bool kept =
        std::find(offer.forwarding.begin(), offer.forwarding.end(), f) != offer.forwarding.end();
    w.u8(kept ? 0x80 : 0);
  }
  return {std::uint8_t(CapabilityCode::GracefulRestart), w.take()};
}

namespace {

std::optional<GracefulRestartOffer> InterpretGracefulRestart(const std::vector<std::uint8_t>& v) {
  // Two octets of head plus four per family: sizes 2, 6 and 10 pass, 7 does not. The unchecked
  // dereferences below rely on this.
  if (v.size() < 2 || (v.size() - 2) % 4 != 0) return std::nullopt;
  ByteReader r(v);
  GracefulRestartOffer o;
  const std::uint16_t head = *r.u16();
  o.restarting = (head & 0x8000) != 0;
  o.notification = (head & 0x4000) != 0;
  o.restartTime = head & 0x0fff;
  while (!r.empty()) {
    Family f;
    f.afi = *r.u16();
    f.safi = *r.u8();
    const std::uint8_t flags = *r.u8();
    o.families.push_back(f);
    if (flags & 0x80) o.forwarding.push_back(f);
  }
  return o;
}

}  // namespace

std::expected<PeerCapabilities, DecodeError> InterpretCapabilities(
    const std::vector<Capability>& caps) {
  PeerCapabilities out;
  for (const auto& c : caps) {
    ByteReader r(c.value);
    switch (CapabilityCode(c.code)) {
      case CapabilityCode::Multiprotocol: {
        // The length test must come first, since the reads after it are dereferenced unchecked.
        if (c.value.size() != 4) return std::unexpected(BadCapability(c.code, c.value.size()));
        std::uint16_t afi = *r.u16();
        (void)*r.u8();  // reserved
        std::uint8_t safi = *r.u8();
        Family f{afi, safi};
        // A family announced twice is kept once, at its first position.
        if (!out.HasFamily(f)) out.multiprotocol.push_back(f);
        break;
      }
      case CapabilityCode::RouteRefresh:
      case CapabilityCode::RouteRefreshCisco:
        if (!c.value.empty()) return std::unexpected(BadCapability(c.code, c.value.size()));
        out.routeRefresh = true;
        break;
      case CapabilityCode::FourOctetAs:
        if (c.value.size() != 4) return std::unexpected(BadCapability(c.code, c.value.size()));
        out.fourOctetAs = *r.u32();
        break;
      case CapabilityCode::ExtendedNextHop:
        if (c.value.empty() || c.value.size() % 6 != 0) {
          return std::unexpected(BadCapability(c.code, c.value.size()));
        }
        // The multiple of six guarantees whole tuples. Those of a repeated capability are appended
        // to the earlier ones.
        while (!r.empty()) {
          ExtendedNextHopTuple t;
          t.nlriAfi = *r.u16();
          t.nlriSafi = *r.u16();
          t.nextHopAfi = *r.u16();
          out.extendedNextHop.push_back(t);
        }
        break;
      case CapabilityCode::GracefulRestart:
        // A malformed value yields nullopt, which is stored as no graceful restart instead of
        // failing the OPEN.
        out.gracefulRestart = InterpretGracefulRestart(c.value);
        break;
      case CapabilityCode::Fqdn: {
        auto hlen = r.u8();
        // These breaks leave the switch, not the loop, so later capabilities are still read. Both
        // names are stored only after the whole value has parsed.
        if (!hlen) break;
        auto host = r.bytes(*hlen);
        if (!host) break;
        auto dlen = r.u8();
        if (!dlen) break;
        auto dom = r.bytes(*dlen);
        if (!dom || !r.empty()) break;
        out.hostname = std::string(host->begin(), host->end());
        out.domain = std::string(dom->begin(), dom->end());
        break;
      }
      default:
        break;
    }
  }
  return out;
}

}  // namespace speaker::wire
