/*
 * Encodes and decodes OPEN messages and decides whether a peer's OPEN is acceptable. DecodeOpen
 * checks structure only and collects the capabilities as raw bytes; ValidateOpen then has
 * InterpretCapabilities read them and compares the result with what the session expects. Both stop
 * at the first problem and return the NOTIFICATION for it, so the order of the checks decides
 * which error a peer sees.
 */
#include "speaker/wire/open.h"

#include <fmt/format.h>

#include "base/bytes.h"
#include "speaker/wire/iana.h"
#include "speaker/wire/message.h"

namespace speaker::wire {

using base::ByteReader;
using base::ByteWriter;

namespace {

DecodeError OpenError(OpenSubcode sub, std::string why, std::vector<std::uint8_t> data = {}) {
  return {MakeNotification(ErrorCode::OpenMessage, sub, std::move(data)), std::move(why)};
}

// Takes the size of the body and adds the 19 header octets, because the data must hold the length
// of the whole message.
DecodeError LengthError(std::size_t bodySize, std::string why) {
  std::size_t len = bodySize + kHeaderLength;
  return {MakeNotification(ErrorCode::MessageHeader, HeaderSubcode::BadMessageLength,
                           {std::uint8_t(len >> 8), std::uint8_t(len)}),
          std::move(why)};
}

// Reads the capability TLVs of one type-2 parameter.
std::expected<void, DecodeError> ReadCapabilities(ByteReader r, std::vector<Capability>& out) {
  while (!r.empty()) {
    auto code = r.u8();
    auto len = r.u8();
    // The loop condition guarantees the code octet, so only the length can be absent here.
    if (!len) return std::unexpected(OpenError(OpenSubcode::Unspecific, "truncated capability"));
    auto value = r.bytes(*len);
    if (!value) {
      return std::unexpected(
          OpenError(OpenSubcode::Unspecific,
                    fmt::format("capability {} of length {} overruns its parameter", *code, *len)));
    }
    // Appends to out, so capabilities spread over several parameters end up in one list in wire
    // order.
    out.push_back({*code, {value->begin(), value->end()}});
  }
  return {};
}

}  // namespace

std::vector<std::uint8_t> EncodeOpen(const Open& open) {
  // The capabilities are written first because their total size selects the form of the parameter
  // block below.
  ByteWriter caps;
  for (const auto& c : open.capabilities) {
    caps.u8(c.code);
    // One octet holds this length, so a capability value must not exceed 255 octets.
    caps.u8(std::uint8_t(c.value.size()));
    caps.bytes(c.value);
  }
  std::vector<std::uint8_t> out;
  BeginMessage(out, MessageType::Open);
  ByteWriter w;
  w.u8(open.version);
  w.u16(open.myAs);
  w.u16(open.holdTime);
  w.u32(open.bgpId);
  if (caps.size() == 0) {
    w.u8(0);
  } else if (caps.size() + 2 <= 255) {
    // The 2 counts the parameter's own type and length octets. Up to 253 octets of capabilities
    // fit this form.
    w.u8(std::uint8_t(caps.size() + 2));
    w.u8(std::uint8_t(OptionalParameterType::Capabilities));
    w.u8(std::uint8_t(caps.size()));
    w.bytes(caps.data());
  } else {
    // In the extended form the parameter header is three octets, since its length takes two. For
    // 254 octets of capabilities the block starts 255, 255, then 257 as the total, type 2, and
    // 254.
    w.u8(255);
    w.u8(std::uint8_t(OptionalParameterType::ExtendedLength));
    w.u16(std::uint16_t(caps.size() + 3));
    w.u8(std::uint8_t(OptionalParameterType::Capabilities));
    w.u16(std::uint16_t(caps.size()));
    w.bytes(caps.data());
  }
  out.insert(out.end(), w.data().begin(), w.data().end());
  FinishMessage(out);
  return out;
}

std::expected<Open, DecodeError> DecodeOpen(std::span<const std::uint8_t> body) {
  ByteReader r(body);
  Open open;
  auto version = r.u8();
  auto myAs = r.u16();
  auto hold = r.u16();
  auto id = r.u32();
  auto optLen = r.u8();
  if (!optLen) {
    return std::unexpected(LengthError(body.size(), fmt::format("OPEN of {} octets", body.size())));
  }
  open.version = *version;
  open.myAs = *myAs;
  open.holdTime = *hold;
  open.bgpId = *id;

  // The first octet after the length marks the extended form; the one-octet length only has to be
  // nonzero and is otherwise unused then. In the plain form that octet is the first parameter's
  // type.
  bool extended = *optLen != 0 && !r.empty() &&
                  r.peekRest()[0] == std::uint8_t(OptionalParameterType::ExtendedLength);
  std::size_t paramsLen = *optLen;
  if (extended) {
    (void)r.u8();
    auto ext = r.u16();
    if (!ext)
      return std::unexpected(LengthError(body.size(), "truncated extended parameter length"));
    paramsLen = *ext;
  }
  // By now the reader is past the extended prefix, if there was one, so both counts cover
  // parameters only. Missing and surplus octets are both refused.
  if (r.remaining() != paramsLen) {
    return std::unexpected(LengthError(
        body.size(),
        fmt::format("OPEN parameters of {} octets but {} declared", r.remaining(), paramsLen)));
  }
  while (!r.empty()) {
    auto type = r.u8();
    // The extended form widens the length of each parameter to two octets, not just the total.
    auto len = r.uint(extended ? 2 : 1);
    if (!len) return std::unexpected(OpenError(OpenSubcode::Unspecific, "truncated parameter"));
    auto value = r.take(*len);
    if (!value) {
      return std::unexpected(
          OpenError(OpenSubcode::Unspecific,
                    fmt::format("parameter {} of length {} overruns the OPEN", *type, *len)));
    }
    // One parameter of another type rejects the whole OPEN, unlike an unknown capability, which is
    // passed over later.
    if (*type != std::uint8_t(OptionalParameterType::Capabilities)) {
      return std::unexpected(OpenError(OpenSubcode::UnsupportedOptionalParameter,
                                       fmt::format("optional parameter type {}", *type)));
    }
    if (auto ok = ReadCapabilities(*value, open.capabilities); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return open;
}

std::expected<PeerOpen, DecodeError> ValidateOpen(const Open& open, const OpenExpectations& want) {
  if (open.version != 4) {
    // The data names the version spoken here, 4, as a two-octet number.
    return std::unexpected(OpenError(OpenSubcode::UnsupportedVersionNumber,
                                     fmt::format("version {}", open.version), {0, 4}));
  }
  auto caps = InterpretCapabilities(open.capabilities);
  if (!caps) return std::unexpected(caps.error());
  // Zero passes, since it means that no hold timer is used; otherwise the smallest accepted offer
  // is 3 seconds.
  if (open.holdTime == 1 || open.holdTime == 2) {
    return std::unexpected(
        OpenError(OpenSubcode::UnacceptableHoldTime, fmt::format("hold time {}", open.holdTime)));
  }
  std::vector<std::uint8_t> idBytes = {std::uint8_t(open.bgpId >> 24),
                                       std::uint8_t(open.bgpId >> 16),
                                       std::uint8_t(open.bgpId >> 8), std::uint8_t(open.bgpId)};
  // Equal identifiers are refused only on internal sessions; zero is refused on both kinds.
  if (open.bgpId == 0 || (want.internal && open.bgpId == want.localId)) {
    return std::unexpected(OpenError(OpenSubcode::BadBgpIdentifier,
                                     fmt::format("BGP identifier {:#010x}", open.bgpId),
                                     std::move(idBytes)));
  }
  std::uint32_t as = open.myAs;
  // The error data follows the field the AS was taken from: two octets from My AS, four once the
  // capability is present.
  std::vector<std::uint8_t> asData = {std::uint8_t(open.myAs >> 8), std::uint8_t(open.myAs)};
  if (caps->fourOctetAs) {
    std::uint32_t as4 = *caps->fourOctetAs;
    asData = {std::uint8_t(as4 >> 24), std::uint8_t(as4 >> 16), std::uint8_t(as4 >> 8),
              std::uint8_t(as4)};
    // AS 4200000000 does not fit My AS, so 23456 there beside the real number in the capability is
    // consistent. So is 65001 in both, but 65001 beside 65002 is not, and 23456 is refused as a
    // real AS.
    if (as4 == kAsTrans || (open.myAs != kAsTrans && open.myAs != as4)) {
      return std::unexpected(OpenError(
          OpenSubcode::BadPeerAs,
          fmt::format("My AS {} inconsistent with 4-octet AS {}", open.myAs, as4), asData));
    }
    as = as4;
  }
  // Testing zero separately refuses AS 0 even if want.peerAs is 0.
  if (as == 0 || as != want.peerAs) {
    return std::unexpected(OpenError(
        OpenSubcode::BadPeerAs, fmt::format("peer AS {}, expected {}", as, want.peerAs), asData));
  }
  return PeerOpen{as, open.holdTime, open.bgpId, std::move(*caps)};
}

}  // namespace speaker::wire
