/*
 * Converts NOTIFICATION messages between wire form and the Notification record, and renders them
 * as text for logs. The encoder frames its output with BeginMessage and FinishMessage, while the
 * decoder expects a body without the header. Codes and subcodes are not checked against the
 * registries, so Describe also has to handle values that have no enumerator.
 */
#include "speaker/wire/notification.h"

#include <fmt/format.h>

#include "base/bytes.h"
#include "speaker/wire/message.h"

namespace speaker::wire {

using base::ByteReader;

std::vector<std::uint8_t> EncodeNotification(const Notification& n) {
  std::vector<std::uint8_t> out;
  BeginMessage(out, MessageType::Notification);
  out.push_back(std::uint8_t(n.code));
  out.push_back(n.subcode);
  // A NOTIFICATION must fit the 4096-octet limit; evidence beyond that is cut.
  std::size_t room = kMaxMessageLength - out.size();
  // The header, code and subcode already take 21 octets, which leaves room for 4075 octets of
  // data. Taking the smaller of room and size also keeps the end iterator inside n.data.
  out.insert(out.end(), n.data.begin(),
             n.data.begin() + std::ptrdiff_t(std::min(room, n.data.size())));
  FinishMessage(out);
  return out;
}

std::expected<Notification, DecodeError> DecodeNotification(std::span<const std::uint8_t> body) {
  ByteReader r(body);
  auto code = r.u8();
  auto sub = r.u8();
  if (!code || !sub) {
    return std::unexpected(
        DecodeError{MakeNotification(ErrorCode::MessageHeader, HeaderSubcode::BadMessageLength),
                    fmt::format("NOTIFICATION body of {} octets", body.size())});
  }
  auto data = r.rest();
  // An unknown code is kept as its number in the enum. With a body of exactly two octets the data
  // is empty.
  return Notification{ErrorCode(*code), *sub, {data.begin(), data.end()}};
}

std::string Describe(const Notification& n) {
  const char* name = "";
  switch (n.code) {
    case ErrorCode::MessageHeader:
      name = "message header error";
      break;
    case ErrorCode::OpenMessage:
      name = "open message error";
      break;
    case ErrorCode::UpdateMessage:
      name = "update message error";
      break;
    case ErrorCode::HoldTimerExpired:
      name = "hold timer expired";
      break;
    case ErrorCode::FsmError:
      name = "finite state machine error";
      break;
    case ErrorCode::Cease:
      // A subcode has meaning only under its error code, so the cast to CeaseSubcode is valid just
      // in this branch. Subcodes not named here still show their number in the result.
      switch (CeaseSubcode(n.subcode)) {
        case CeaseSubcode::AdministrativeShutdown:
          name = "cease: administrative shutdown";
          break;
        case CeaseSubcode::PeerDeconfigured:
          name = "cease: peer de-configured";
          break;
        case CeaseSubcode::AdministrativeReset:
          name = "cease: administrative reset";
          break;
        case CeaseSubcode::BfdDown:
          name = "cease: BFD down";
          break;
        default:
          name = "cease";
          break;
      }
      break;
    case ErrorCode::RouteRefreshMessage:
      name = "route-refresh message error";
      break;
    default:
      name = "unknown error code";
      break;
  }
  // The numbers are always printed, so a generic name loses nothing: code 6 with subcode 2 gives
  // "6/2 (cease: administrative shutdown)".
  return fmt::format("{}/{} ({})", int(n.code), int(n.subcode), name);
}

}  // namespace speaker::wire
