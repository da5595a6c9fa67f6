#pragma once
// The BFD control packet of RFC 5880 section 4.1, without authentication. A pure codec: no
// I/O, every received byte read through the bounds-checked reader, errors as values.
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |Vers |  Diag   |Sta|P|F|C|A|D|M|  Detect Mult  |    Length     |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                       My Discriminator                        |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                      Your Discriminator                       |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                    Desired Min TX Interval                    |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                   Required Min RX Interval                    |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                 Required Min Echo RX Interval                 |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace bfd {

// Session state (RFC 5880 4.1, the State field).
enum class State : std::uint8_t { AdminDown = 0, Down = 1, Init = 2, Up = 3 };

// Diagnostic codes (RFC 5880 4.1, the BFD Diagnostic Codes registry).
enum class Diagnostic : std::uint8_t {
  None = 0,
  ControlDetectionTimeExpired = 1,
  EchoFunctionFailed = 2,
  NeighborSignaledSessionDown = 3,
  ForwardingPlaneReset = 4,
  PathDown = 5,
  ConcatenatedPathDown = 6,
  AdministrativelyDown = 7,
  ReverseConcatenatedPathDown = 8,
};

// Lower-case names as the peer document and the logs show them: "admin_down", "down", ...
std::string_view StateName(State s);
// "none", "control_detection_time_expired", ...; "unknown_N" for codes beyond the registry.
std::string DiagnosticName(Diagnostic d);

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kPacketLength = 24;  // without authentication

struct ControlPacket {
  Diagnostic diagnostic = Diagnostic::None;
  State state = State::Down;
  bool poll = false;
  bool final = false;
  bool controlPlaneIndependent = false;
  bool authenticationPresent = false;
  bool demand = false;
  bool multipoint = false;
  std::uint8_t detectMult = 0;
  std::uint32_t myDiscriminator = 0;
  std::uint32_t yourDiscriminator = 0;
  std::chrono::microseconds desiredMinTx{0};
  std::chrono::microseconds requiredMinRx{0};
  std::chrono::microseconds requiredMinEchoRx{0};

  bool operator==(const ControlPacket&) const = default;
};

// Why a received packet is discarded (RFC 5880 6.8.6), with the offending value.
struct PacketError {
  enum class Kind {
    Truncated,              // fewer than 24 octets of UDP payload
    BadVersion,             // version is not 1
    BadLength,              // Length < 24 (26 with A) or > the payload
    ZeroDetectMult,         // Detect Mult is 0
    Multipoint,             // M is set
    ZeroMyDiscriminator,    // My Discriminator is 0
    ZeroYourDiscriminator,  // Your Discriminator is 0 while State is Init or Up
    AuthenticationPresent,  // A is set; sessions here use no authentication
    PollAndFinal,           // P and F both set
  };
  Kind kind = Kind::Truncated;
  std::uint32_t value = 0;  // the field that failed (version, length, state ...)

  bool operator==(const PacketError&) const = default;
};

std::string PacketErrorText(const PacketError& e);

// The 24 octets of `p`; the Length field is always 24 and the version 1.
std::array<std::uint8_t, kPacketLength> Encode(const ControlPacket& p);

// Decodes a UDP payload and applies every check of RFC 5880 6.8.6 that needs no session: the
// caller still selects the session by Your Discriminator (or by address when it is zero) and
// applies the TTL rule of single-hop sessions.
std::expected<ControlPacket, PacketError> Decode(std::span<const std::uint8_t> payload);

}  // namespace bfd
