#pragma once
// BGP messages as a test's peer writes and reads them: whole messages split into type and
// body, framing of a body, and the peer's OPEN.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "speaker/peer_record.h"
#include "speaker/wire/message.h"
#include "speaker/wire/open.h"

namespace speaker::test {

struct Message {
  wire::MessageType type;
  std::vector<std::uint8_t> body;
};

// A whole message's type and body; nullopt when the bytes are no whole message.
inline std::optional<Message> Split(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < wire::kHeaderLength) return std::nullopt;
  std::size_t len = std::size_t(bytes[16]) << 8 | bytes[17];
  if (len < wire::kHeaderLength || bytes.size() < len) return std::nullopt;
  return Message{wire::MessageType(bytes[18]),
                 {bytes.begin() + wire::kHeaderLength, bytes.begin() + std::ptrdiff_t(len)}};
}

inline std::vector<std::uint8_t> Framed(wire::MessageType t,
                                        const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out;
  wire::BeginMessage(out, t);
  out.insert(out.end(), body.begin(), body.end());
  wire::FinishMessage(out);
  return out;
}

// The peer's OPEN: identifier 192.0.2.99, the family, route refresh and (by default) the
// 4-octet AS capability.
inline std::vector<std::uint8_t> PeerOpen(std::uint32_t as, std::uint16_t hold,
                                          Family f = kIPv4Unicast, bool as4 = true) {
  wire::Open o;
  o.myAs = as > 0xffff ? wire::kAsTrans : std::uint16_t(as);
  o.holdTime = hold;
  o.bgpId = 0xc0000263;
  o.capabilities.push_back({1, {0, std::uint8_t(f.afi), 0, f.safi}});
  o.capabilities.push_back({2, {}});
  if (as4) {
    o.capabilities.push_back({65,
                              {std::uint8_t(as >> 24), std::uint8_t(as >> 16),
                               std::uint8_t(as >> 8), std::uint8_t(as)}});
  }
  return wire::EncodeOpen(o);
}

}  // namespace speaker::test
