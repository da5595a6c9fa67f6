/*
 * Validates the 19-octet BGP header and supplies the framing for encoders: BeginMessage writes a
 * header with a zero length, the encoder appends its body, and FinishMessage fills in the length.
 * KEEPALIVE and ROUTE-REFRESH are built this way, and ROUTE-REFRESH is also decoded here from the
 * body without its header. A failed check returns the NOTIFICATION to send together with a text
 * that says why.
 */
#include "speaker/wire/message.h"

#include <fmt/format.h>

#include "base/bytes.h"

namespace speaker::wire {

using base::ByteReader;

namespace {

// The rejected length is sent back as the data, high octet first: 4097 becomes 10 01.
DecodeError BadLength(std::uint16_t length, std::string why) {
  return {MakeNotification(ErrorCode::MessageHeader, HeaderSubcode::BadMessageLength,
                           {std::uint8_t(length >> 8), std::uint8_t(length)}),
          std::move(why)};
}

}  // namespace

std::expected<Header, DecodeError> DecodeHeader(std::span<const std::uint8_t> header19) {
  ByteReader r(header19);
  auto marker = r.bytes(16);
  auto length = r.u16();
  auto type = r.u8();
  if (!marker || !length || !type) {
    return std::unexpected(
        DecodeError{MakeNotification(ErrorCode::MessageHeader, HeaderSubcode::Unspecific),
                    fmt::format("header of {} octets", header19.size())});
  }
  for (auto b : *marker) {
    if (b != 0xff) {
      return std::unexpected(DecodeError{
          MakeNotification(ErrorCode::MessageHeader, HeaderSubcode::ConnectionNotSynchronized),
          "marker is not all ones"});
    }
  }
  // The general bounds are tested before the type, so a message with both a bad length and an
  // unknown type is reported for its length.
  if (*length < kHeaderLength || *length > kMaxMessageLength) {
    return std::unexpected(BadLength(*length, fmt::format("message length {}", *length)));
  }
  // Each minimum is the header plus the fixed part of the body, for example 19 + 10 = 29 for OPEN
  // and 19 + 2 = 21 for NOTIFICATION. Only KEEPALIVE also lowers the maximum, because it has no
  // body.
  std::size_t min = 0, max = kMaxMessageLength;
  switch (MessageType(*type)) {
    case MessageType::Open:
      min = 29;
      break;
    case MessageType::Update:
      min = 23;
      break;
    case MessageType::Notification:
      min = 21;
      break;
    case MessageType::Keepalive:
      min = max = 19;
      break;
    case MessageType::RouteRefresh:
      min = 23;
      break;
    default:
      return std::unexpected(DecodeError{
          MakeNotification(ErrorCode::MessageHeader, HeaderSubcode::BadMessageType, {*type}),
          fmt::format("message type {}", *type)});
  }
  if (*length < min || *length > max) {
    return std::unexpected(
        BadLength(*length, fmt::format("length {} for message type {}", *length, *type)));
  }
  return Header{*length, MessageType(*type)};
}

// The vector must be empty on entry, because FinishMessage patches offsets 16 and 17 and counts
// the whole vector as one message.
void BeginMessage(std::vector<std::uint8_t>& out, MessageType type) {
  out.insert(out.end(), 16, 0xff);
  out.push_back(0);
  out.push_back(0);
  out.push_back(std::uint8_t(type));
}

void FinishMessage(std::vector<std::uint8_t>& out) {
  // Call this after the last body octet is appended. A KEEPALIVE of 19 octets gets 00 13.
  out[16] = std::uint8_t(out.size() >> 8);
  out[17] = std::uint8_t(out.size());
}

std::vector<std::uint8_t> EncodeKeepalive() {
  std::vector<std::uint8_t> out;
  BeginMessage(out, MessageType::Keepalive);
  FinishMessage(out);
  return out;
}

std::vector<std::uint8_t> EncodeRouteRefresh(const RouteRefresh& rr) {
  std::vector<std::uint8_t> out;
  BeginMessage(out, MessageType::RouteRefresh);
  out.push_back(std::uint8_t(rr.afi >> 8));
  out.push_back(std::uint8_t(rr.afi));
  out.push_back(rr.subtype);
  out.push_back(rr.safi);
  FinishMessage(out);
  return out;
}

std::expected<RouteRefresh, DecodeError> DecodeRouteRefresh(std::span<const std::uint8_t> body) {
  ByteReader r(body);
  auto afi = r.u16();
  auto subtype = r.u8();
  auto safi = r.u8();
  if (!afi || !subtype || !safi) {
    // The reported length includes the header, which is not part of body: three octets are
    // reported as 22.
    return std::unexpected(BadLength(std::uint16_t(body.size() + kHeaderLength),
                                     fmt::format("ROUTE-REFRESH body of {} octets", body.size())));
  }
  // A BoRR or EoRR must be exactly four octets [RFC 7313 5]; its data is the whole message.
  if ((*subtype == 1 || *subtype == 2) && !r.empty()) {
    // Only the body was passed in, so the message is rebuilt with a fresh header. Extra octets
    // after other subtypes are ignored.
    std::vector<std::uint8_t> whole;
    BeginMessage(whole, MessageType::RouteRefresh);
    whole.insert(whole.end(), body.begin(), body.end());
    FinishMessage(whole);
    return std::unexpected(DecodeError{
        MakeNotification(ErrorCode::RouteRefreshMessage, RouteRefreshSubcode::InvalidMessageLength,
                         std::move(whole)),
        fmt::format("ROUTE-REFRESH subtype {} with a body of {} octets", *subtype, body.size())});
  }
  return RouteRefresh{*afi, *subtype, *safi};
}

}  // namespace speaker::wire
