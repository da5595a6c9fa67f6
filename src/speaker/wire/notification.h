#pragma once
// NOTIFICATION messages and the decode error that names the one a peer must be sent.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "speaker/wire/iana.h"

namespace speaker::wire {

// Error Code (1) | Error Subcode (1) | Data (variable)      [RFC 4271 4.5]
struct Notification {
  ErrorCode code = ErrorCode::Cease;
  std::uint8_t subcode = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const Notification&) const = default;
};

template <class Sub>
Notification MakeNotification(ErrorCode code, Sub sub, std::vector<std::uint8_t> data = {}) {
  return Notification{code, std::uint8_t(sub), std::move(data)};
}

// A message that cannot be accepted: what to tell the peer and, in words, why.
struct DecodeError {
  Notification notification;
  std::string evidence;
};

// The whole NOTIFICATION message, header included.
std::vector<std::uint8_t> EncodeNotification(const Notification& n);
// The body after the header; any body of two octets or more is a NOTIFICATION.
std::expected<Notification, DecodeError> DecodeNotification(std::span<const std::uint8_t> body);

// "code/subcode (name)" for log lines.
std::string Describe(const Notification& n);

}  // namespace speaker::wire
