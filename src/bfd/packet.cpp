/*
 * Converts BFD control packets between ControlPacket values and their 24 octets, and puts states,
 * diagnostics and decoding errors into words. Decode is the strict side: it splits off the fixed
 * part, checks it field by field and returns at the first failure with the offending value, which
 * PacketErrorText later turns into a log line. Encode checks nothing and relies on its caller for
 * values that fit their fields. No state is kept between calls.
 */
#include "bfd/packet.h"

#include <fmt/format.h>

#include "base/bytes.h"

namespace bfd {

namespace {

using base::ByteReader;
using base::ByteWriter;

// Octet 1: State in the top two bits, then P F C A D M.
constexpr std::uint8_t kPoll = 0x20;
constexpr std::uint8_t kFinal = 0x10;
constexpr std::uint8_t kControlPlaneIndependent = 0x08;
constexpr std::uint8_t kAuthenticationPresent = 0x04;
constexpr std::uint8_t kDemand = 0x02;
constexpr std::uint8_t kMultipoint = 0x01;
// The fixed 24 octets plus the type and length octets that begin every authentication section.
constexpr std::size_t kAuthenticatedMinLength = 26;

std::unexpected<PacketError> Discard(PacketError::Kind kind, std::uint32_t value) {
  return std::unexpected(PacketError{kind, value});
}

// The cast keeps the low 32 bits, so a count above 4294967295 would wrap to a short interval.
// Callers must keep intervals within the field's range.
std::uint32_t Micros(std::chrono::microseconds us) {
  return static_cast<std::uint32_t>(us.count());
}

}  // namespace

std::string_view StateName(State s) {
  switch (s) {
    case State::AdminDown:
      return "admin_down";
    case State::Down:
      return "down";
    case State::Init:
      return "init";
    case State::Up:
      return "up";
  }
  // Reached only by a value outside the enum. Decode cannot produce one, since its two state bits
  // have just the four values above.
  return "down";
}

std::string DiagnosticName(Diagnostic d) {
  switch (d) {
    case Diagnostic::None:
      return "none";
    case Diagnostic::ControlDetectionTimeExpired:
      return "control_detection_time_expired";
    case Diagnostic::EchoFunctionFailed:
      return "echo_function_failed";
    case Diagnostic::NeighborSignaledSessionDown:
      return "neighbor_signaled_session_down";
    case Diagnostic::ForwardingPlaneReset:
      return "forwarding_plane_reset";
    case Diagnostic::PathDown:
      return "path_down";
    case Diagnostic::ConcatenatedPathDown:
      return "concatenated_path_down";
    case Diagnostic::AdministrativelyDown:
      return "administratively_down";
    case Diagnostic::ReverseConcatenatedPathDown:
      return "reverse_concatenated_path_down";
  }
  // Decode casts all five diagnostic bits without a range check, so codes 9 to 31 arrive here;
  // code 9 gives "unknown_9".
  return fmt::format("unknown_{}", static_cast<unsigned>(d));
}

std::string PacketErrorText(const PacketError& e) {
  switch (e.kind) {
    case PacketError::Kind::Truncated:
      return fmt::format("packet of {} octets is shorter than {}", e.value, kPacketLength);
    case PacketError::Kind::BadVersion:
      return fmt::format("version {} is not {}", e.value, kVersion);
    case PacketError::Kind::BadLength:
      return fmt::format("length field {} does not fit the packet", e.value);
    case PacketError::Kind::ZeroDetectMult:
      return "detect multiplier is 0";
    case PacketError::Kind::Multipoint:
      return "multipoint bit is set";
    case PacketError::Kind::ZeroMyDiscriminator:
      return "my discriminator is 0";
    case PacketError::Kind::ZeroYourDiscriminator:
      // For this kind, Decode stores the state's number in the value, so it is cast back to be
      // named.
      return fmt::format("your discriminator is 0 in state {}",
                         StateName(static_cast<State>(e.value)));
    case PacketError::Kind::AuthenticationPresent:
      return "authentication is present but not configured";
    case PacketError::Kind::PollAndFinal:
      return "poll and final bits are both set";
  }
  return "invalid packet";
}

std::array<std::uint8_t, kPacketLength> Encode(const ControlPacket& p) {
  ByteWriter w;
  // The version takes the top three bits and the diagnostic the low five: version 1 with PathDown
  // (5) gives 0x20 | 0x05 = 0x25. The mask keeps a larger diagnostic from spilling into the
  // version.
  w.u8(std::uint8_t(kVersion << 5 | (static_cast<std::uint8_t>(p.diagnostic) & 0x1f)));
  // Up (3) becomes 0xc0, and with the poll bit added 0xe0.
  std::uint8_t flags = std::uint8_t(static_cast<std::uint8_t>(p.state) << 6);
  if (p.poll) flags |= kPoll;
  if (p.final) flags |= kFinal;
  if (p.controlPlaneIndependent) flags |= kControlPlaneIndependent;
  if (p.authenticationPresent) flags |= kAuthenticationPresent;
  if (p.demand) flags |= kDemand;
  if (p.multipoint) flags |= kMultipoint;
  w.u8(flags);
  w.u8(p.detectMult);
  w.u8(std::uint8_t(kPacketLength));
  w.u32(p.myDiscriminator);
  w.u32(p.yourDiscriminator);
  w.u32(Micros(p.desiredMinTx));
  w.u32(Micros(p.requiredMinRx));
  w.u32(Micros(p.requiredMinEchoRx));
  std::array<std::uint8_t, kPacketLength> out{};
  // The writer holds exactly 24 octets here, four single ones and five words of four. The copy has
  // no bound of its own, so a field added above needs a larger kPacketLength.
  std::copy(w.data().begin(), w.data().end(), out.begin());
  return out;
}

std::expected<ControlPacket, PacketError> Decode(std::span<const std::uint8_t> payload) {
  using Kind = PacketError::Kind;
  ByteReader r(payload);
  // Only the size is tested here. Octets after the first 24 stay in `r` and are not looked at,
  // though the length check below still counts them through the payload size.
  auto fixed = r.take(kPacketLength);
  if (!fixed) return Discard(Kind::Truncated, std::uint32_t(payload.size()));
  ByteReader f = *fixed;
  // The reads below cannot fail: `f` holds exactly 24 octets.
  std::uint8_t vd = *f.u8();
  std::uint8_t flags = *f.u8();
  std::uint8_t mult = *f.u8();
  std::uint8_t length = *f.u8();

  ControlPacket p;
  if ((vd >> 5) != kVersion) return Discard(Kind::BadVersion, vd >> 5);
  p.diagnostic = static_cast<Diagnostic>(vd & 0x1f);
  p.state = static_cast<State>(flags >> 6);
  p.poll = flags & kPoll;
  p.final = flags & kFinal;
  p.controlPlaneIndependent = flags & kControlPlaneIndependent;
  p.authenticationPresent = flags & kAuthenticationPresent;
  p.demand = flags & kDemand;
  p.multipoint = flags & kMultipoint;
  p.detectMult = mult;
  // The A bit raises the minimum, so a packet with A set and Length 24 is reported as BadLength,
  // not as AuthenticationPresent.
  std::size_t minLength = p.authenticationPresent ? kAuthenticatedMinLength : kPacketLength;
  // Length may be smaller than the payload, which tolerates trailing octets, but it may not claim
  // more than arrived.
  if (length < minLength || length > payload.size()) return Discard(Kind::BadLength, length);
  if (mult == 0) return Discard(Kind::ZeroDetectMult, 0);
  if (p.multipoint) return Discard(Kind::Multipoint, 1);
  p.myDiscriminator = *f.u32();
  p.yourDiscriminator = *f.u32();
  p.desiredMinTx = std::chrono::microseconds(*f.u32());
  p.requiredMinRx = std::chrono::microseconds(*f.u32());
  p.requiredMinEchoRx = std::chrono::microseconds(*f.u32());
  if (p.myDiscriminator == 0) return Discard(Kind::ZeroMyDiscriminator, 0);
  // A sender that has not yet learned our discriminator sends 0, which is legitimate only in Down
  // or AdminDown. Init and Up imply it has already heard from us.
  if (p.yourDiscriminator == 0 && p.state != State::Down && p.state != State::AdminDown)
    return Discard(Kind::ZeroYourDiscriminator, static_cast<std::uint32_t>(p.state));
  if (p.authenticationPresent) return Discard(Kind::AuthenticationPresent, 1);
  // The value is the whole flags octet, state bits included.
  if (p.poll && p.final) return Discard(Kind::PollAndFinal, flags);
  return p;
}

}  // namespace bfd
