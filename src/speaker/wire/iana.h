#pragma once
// IANA registries of BGP-4 used on the wire, one enum per registry.
#include <cstdint>

namespace speaker::wire {

// BGP Message Types [RFC 4271 4.1, RFC 2918 3].
enum class MessageType : std::uint8_t {
  Open = 1,
  Update = 2,
  Notification = 3,
  Keepalive = 4,
  RouteRefresh = 5,
};

// BGP OPEN Optional Parameter Types [RFC 5492 4, RFC 9072 2].
enum class OptionalParameterType : std::uint8_t {
  Authentication = 1,  // deprecated
  Capabilities = 2,
  ExtendedLength = 255,
};

// Capability Codes [RFC 5492].
enum class CapabilityCode : std::uint8_t {
  Multiprotocol = 1,          // RFC 4760
  RouteRefresh = 2,           // RFC 2918
  CarryingLabelInfo = 4,      // RFC 3107
  ExtendedNextHop = 5,        // RFC 8950
  ExtendedMessage = 6,        // RFC 8654
  GracefulRestart = 64,       // RFC 4724
  FourOctetAs = 65,           // RFC 6793
  AddPath = 69,               // RFC 7911
  EnhancedRouteRefresh = 70,  // RFC 7313
  LongLivedGracefulRestart = 71,
  Fqdn = 73,                // draft-walton-bgp-hostname-capability
  RouteRefreshCisco = 128,  // pre-standard route refresh
};

// BGP Error Codes [RFC 4271 4.5].
enum class ErrorCode : std::uint8_t {
  MessageHeader = 1,
  OpenMessage = 2,
  UpdateMessage = 3,
  HoldTimerExpired = 4,
  FsmError = 5,
  Cease = 6,
  RouteRefreshMessage = 7,  // RFC 7313
};

// Message Header Error subcodes [RFC 4271 6.1].
enum class HeaderSubcode : std::uint8_t {
  Unspecific = 0,
  ConnectionNotSynchronized = 1,
  BadMessageLength = 2,
  BadMessageType = 3,
};

// OPEN Message Error subcodes [RFC 4271 6.2, RFC 5492 5].
enum class OpenSubcode : std::uint8_t {
  Unspecific = 0,
  UnsupportedVersionNumber = 1,
  BadPeerAs = 2,
  BadBgpIdentifier = 3,
  UnsupportedOptionalParameter = 4,
  UnacceptableHoldTime = 6,
  UnsupportedCapability = 7,
};

// UPDATE Message Error subcodes [RFC 4271 6.3].
enum class UpdateSubcode : std::uint8_t {
  Unspecific = 0,
  MalformedAttributeList = 1,
  UnrecognizedWellKnownAttribute = 2,
  MissingWellKnownAttribute = 3,
  AttributeFlagsError = 4,
  AttributeLengthError = 5,
  InvalidOriginAttribute = 6,
  InvalidNextHopAttribute = 8,
  OptionalAttributeError = 9,
  InvalidNetworkField = 10,
  MalformedAsPath = 11,
};

// Finite State Machine Error subcodes [RFC 6608].
enum class FsmSubcode : std::uint8_t {
  Unspecified = 0,
  UnexpectedInOpenSent = 1,
  UnexpectedInOpenConfirm = 2,
  UnexpectedInEstablished = 3,
};

// Cease subcodes [RFC 4486; 10: RFC 9384].
enum class CeaseSubcode : std::uint8_t {
  MaximumPrefixes = 1,
  AdministrativeShutdown = 2,
  PeerDeconfigured = 3,
  AdministrativeReset = 4,
  ConnectionRejected = 5,
  OtherConfigurationChange = 6,
  ConnectionCollisionResolution = 7,
  OutOfResources = 8,
  BfdDown = 10,
};

// ROUTE-REFRESH Message Error subcodes [RFC 7313 5].
enum class RouteRefreshSubcode : std::uint8_t {
  InvalidMessageLength = 1,
};

// BGP Path Attributes.
enum class AttrType : std::uint8_t {
  Origin = 1,             // RFC 4271
  AsPath = 2,             // RFC 4271
  NextHop = 3,            // RFC 4271
  MultiExitDisc = 4,      // RFC 4271
  LocalPref = 5,          // RFC 4271
  AtomicAggregate = 6,    // RFC 4271
  Aggregator = 7,         // RFC 4271
  Communities = 8,        // RFC 1997
  MpReachNlri = 14,       // RFC 4760
  MpUnreachNlri = 15,     // RFC 4760
  As4Path = 17,           // RFC 6793
  As4Aggregator = 18,     // RFC 6793
  LargeCommunities = 32,  // RFC 8092
};

// Attribute flag bits [RFC 4271 4.3].
namespace attr_flag {
inline constexpr std::uint8_t kOptional = 0x80;
inline constexpr std::uint8_t kTransitive = 0x40;
inline constexpr std::uint8_t kPartial = 0x20;
inline constexpr std::uint8_t kExtendedLength = 0x10;
}  // namespace attr_flag

// AS_PATH segment types [RFC 4271 4.3, RFC 5065].
enum class AsPathSegmentType : std::uint8_t {
  Set = 1,
  Sequence = 2,
  ConfedSequence = 3,
  ConfedSet = 4,
};

// Address Family Numbers.
enum class Afi : std::uint16_t {
  IPv4 = 1,
  IPv6 = 2,
};

// Subsequent Address Family Identifiers.
enum class Safi : std::uint8_t {
  Unicast = 1,
};

inline constexpr std::uint16_t kAsTrans = 23456;  // RFC 6793
inline constexpr std::size_t kHeaderLength = 19;
inline constexpr std::size_t kMaxMessageLength = 4096;

}  // namespace speaker::wire
