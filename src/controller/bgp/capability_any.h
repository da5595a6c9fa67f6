#pragma once
// BGP capabilities of the peer record packed the way protocol buffers' Any packs a message:
// a type URL naming the capability record and that record in the binary wire encoding.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "speaker/peer_record.h"

namespace controller {

// The minimal protocol-buffers encoder the capability records need. Scalars follow proto3
// presence: a zero varint or empty bytes field is not written; a nested message is written
// whenever it is given, even when empty.
class ProtoWriter {
 public:
  void Varint(std::uint32_t field, std::uint64_t value);
  void Bytes(std::uint32_t field, std::span<const std::uint8_t> value);
  void String(std::uint32_t field, std::string_view value);
  void Message(std::uint32_t field, const ProtoWriter& nested);

  const std::vector<std::uint8_t>& data() const { return out_; }

 private:
  void Tag(std::uint32_t field, std::uint32_t wireType);
  void RawVarint(std::uint64_t value);
  std::vector<std::uint8_t> out_;
};

struct PackedCapability {
  std::string typeUrl;
  std::vector<std::uint8_t> value;
};

inline constexpr std::string_view kCapabilityTypePrefix = "type.googleapis.com/vipagent.speaker.";

// Known codes get their own record; an unknown code, or a value that does not parse as its
// code's layout, is packed as UnknownCapability (1: code, 2: the value bytes).
PackedCapability PackCapability(const speaker::Capability& cap);

}  // namespace controller
