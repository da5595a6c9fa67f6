#pragma once
// The common header, KEEPALIVE and ROUTE-REFRESH, and the framing of a byte stream.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "speaker/wire/iana.h"
#include "speaker/wire/notification.h"

namespace speaker::wire {

//  Marker (16, all ones) | Length (2) | Type (1)               [RFC 4271 4.1]
struct Header {
  std::uint16_t length = 0;
  MessageType type = MessageType::Keepalive;
};

// Checks the marker, the length bounds (19..4096 and the per-type limits) and the type.
std::expected<Header, DecodeError> DecodeHeader(std::span<const std::uint8_t> header19);

// Writes a header with a length to be patched by FinishMessage.
void BeginMessage(std::vector<std::uint8_t>& out, MessageType type);
void FinishMessage(std::vector<std::uint8_t>& out);

std::vector<std::uint8_t> EncodeKeepalive();

//  AFI (2) | Reserved or Message Subtype (1) | SAFI (1)       [RFC 2918 3, RFC 7313 3]
struct RouteRefresh {
  std::uint16_t afi = 0;
  std::uint8_t subtype = 0;
  std::uint8_t safi = 0;
  bool operator==(const RouteRefresh&) const = default;
};
std::vector<std::uint8_t> EncodeRouteRefresh(const RouteRefresh& r);
std::expected<RouteRefresh, DecodeError> DecodeRouteRefresh(std::span<const std::uint8_t> body);

}  // namespace speaker::wire
