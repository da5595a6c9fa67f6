// The control packet both ways, and every reception check of RFC 5880 6.8.6 that needs no
// session, each with the evidence it carries.
#include <gtest/gtest.h>

#include "../speaker/hex.h"
#include "bfd/packet.h"

namespace bfd {
namespace {

using speaker::test::Hex;
using speaker::test::ToHex;
using std::chrono::microseconds;

// Sets what differs from case to case and fixes the multiplier at 3; flags, diagnostic and echo
// interval keep the defaults of ControlPacket until a caller changes them. Both intervals are in
// microseconds, so 300000 is 300 ms.
ControlPacket Make(State s, std::uint32_t mine, std::uint32_t yours, std::uint32_t tx,
                   std::uint32_t rx) {
  ControlPacket p;
  p.state = s;
  p.detectMult = 3;
  p.myDiscriminator = mine;
  p.yourDiscriminator = yours;
  p.desiredMinTx = microseconds(tx);
  p.requiredMinRx = microseconds(rx);
  return p;
}

// One packet in both forms. The test encodes `packet` and decodes `hex`, so the two must describe
// the same 24 octets exactly, down to the bits that are zero.
struct Vector {
  const char* name;
  const char* hex;
  ControlPacket packet;
};

// The first octet holds the version in its top three bits and the diagnostic in the low five; the
// second holds the state in its top two bits, then P, F, C, A, D and M. Up with P is 0xc0 + 0x20 =
// 0xe0, and Up with F is 0xc0 + 0x10 = 0xd0.
std::vector<Vector> Vectors() {
  ControlPacket poll = Make(State::Up, 0x01020304, 0xa0b0c0d0, 300000, 300000);
  poll.poll = true;
  ControlPacket final = Make(State::Up, 0x01020304, 0xa0b0c0d0, 300000, 300000);
  final.final = true;
  ControlPacket down = Make(State::Down, 7, 9, 1000000, 300000);
  // Diagnostic 1 beside version 1 gives the first octet 0x21; the AdminDown packet below, with
  // diagnostic 7, gives 0x27.
  down.diagnostic = Diagnostic::ControlDetectionTimeExpired;
  ControlPacket admin = Make(State::AdminDown, 7, 9, 1000000, 0);
  admin.diagnostic = Diagnostic::AdministrativelyDown;
  admin.detectMult = 1;
  // The ends of the ranges: an interval of 1 us, one that fills all 32 bits, and a multiplier that
  // fills its octet. Init with C and D is 0x80 + 0x08 + 0x02 = 0x8a.
  ControlPacket flags = Make(State::Init, 1, 2, 1, 0xffffffff);
  flags.controlPlaneIndependent = true;
  flags.demand = true;
  flags.detectMult = 255;
  flags.requiredMinEchoRx = microseconds(50000);
  return {
      // The first packet of a session: slow start at 1 s, nothing known of the remote.
      {"first", "20 40 03 18 00 00 00 2a 00 00 00 00 00 0f 42 40 00 04 93 e0 00 00 00 00",
       Make(State::Down, 42, 0, 1000000, 300000)},
      {"poll", "20 e0 03 18 01 02 03 04 a0 b0 c0 d0 00 04 93 e0 00 04 93 e0 00 00 00 00", poll},
      {"final", "20 d0 03 18 01 02 03 04 a0 b0 c0 d0 00 04 93 e0 00 04 93 e0 00 00 00 00", final},
      {"down after expiry",
       "21 40 03 18 00 00 00 07 00 00 00 09 00 0f 42 40 00 04 93 e0 00 00 00 00", down},
      {"admin down", "27 00 01 18 00 00 00 07 00 00 00 09 00 0f 42 40 00 00 00 00 00 00 00 00",
       admin},
      {"C and D bits, extremes",
       "20 8a ff 18 00 00 00 01 00 00 00 02 00 00 00 01 ff ff ff ff 00 00 c3 50", flags},
  };
}

TEST(BfdPacket, BothWays) {
  for (const auto& v : Vectors()) {
    SCOPED_TRACE(v.name);
    auto bytes = Encode(v.packet);
    EXPECT_EQ(ToHex({bytes.begin(), bytes.end()}), ToHex(Hex(v.hex)));
    auto back = Decode(Hex(v.hex));
    ASSERT_TRUE(back) << PacketErrorText(back.error());
    EXPECT_EQ(*back, v.packet);
  }
}

// Packets captured from BIRD 2.0.12 and FRR 8.4 bfdd in the lab, decoded field by field.
TEST(BfdPacket, CapturedFromRouters) {
  struct Case {
    const char* name;
    const char* hex;
    State state;
    bool poll, final;
    std::uint32_t mine, yours, tx, rx, echo;
  };
  const Case cases[] = {
      {"BIRD first Down", "20 40 03 18 6a 23 de 97 00 00 00 00 00 0f 42 40 00 04 93 e0 00 00 00 00",
       State::Down, false, false, 0x6a23de97, 0, 1000000, 300000, 0},
      {"BIRD Init", "20 80 03 18 6a 23 de 97 ac ae 1e 3c 00 0f 42 40 00 04 93 e0 00 00 00 00",
       State::Init, false, false, 0x6a23de97, 0xacae1e3c, 1000000, 300000, 0},
      {"BIRD Final then its own Poll",
       "20 d0 03 18 6a 23 de 97 ac ae 1e 3c 00 04 93 e0 00 04 93 e0 00 00 00 00", State::Up, false,
       true, 0x6a23de97, 0xacae1e3c, 300000, 300000, 0},
      // FRR slows its Required Min RX to 1 s too until Up, and offers echo at 50 ms.
      {"FRR Init", "20 80 03 18 16 33 ef 23 63 07 70 d0 00 0f 42 40 00 0f 42 40 00 00 c3 50",
       State::Init, false, false, 0x1633ef23, 0x630770d0, 1000000, 1000000, 50000},
      {"FRR Poll", "20 e0 03 18 16 33 ef 23 63 07 70 d0 00 04 93 e0 00 04 93 e0 00 00 c3 50",
       State::Up, true, false, 0x1633ef23, 0x630770d0, 300000, 300000, 50000},
      // `shutdown` of the peer: AdminDown with no diagnostic.
      {"FRR AdminDown", "20 00 03 18 16 33 ef 23 63 07 70 d0 00 04 93 e0 00 04 93 e0 00 00 c3 50",
       State::AdminDown, false, false, 0x1633ef23, 0x630770d0, 300000, 300000, 50000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Decode(Hex(c.hex));
    ASSERT_TRUE(p) << PacketErrorText(p.error());
    EXPECT_EQ(p->state, c.state);
    EXPECT_EQ(p->poll, c.poll);
    EXPECT_EQ(p->final, c.final);
    // Diagnostic None and multiplier 3 hold for each capture in the table, so they are not
    // columns; a capture with other values needs columns for them first.
    EXPECT_EQ(p->diagnostic, Diagnostic::None);
    EXPECT_EQ(p->detectMult, 3);
    EXPECT_EQ(p->myDiscriminator, c.mine);
    EXPECT_EQ(p->yourDiscriminator, c.yours);
    EXPECT_EQ(p->desiredMinTx, microseconds(c.tx));
    EXPECT_EQ(p->requiredMinRx, microseconds(c.rx));
    EXPECT_EQ(p->requiredMinEchoRx, microseconds(c.echo));
    // Encoding the decoded packet must give back the captured octets, which shows that Decode lost
    // nothing, the nonzero echo interval of FRR included.
    auto back = Encode(*p);
    EXPECT_EQ(ToHex({back.begin(), back.end()}), ToHex(Hex(c.hex)));
  }
}

TEST(BfdPacket, TrailingOctetsAndLongerLengthAreAccepted) {
  // Length may cover more than the 24 fixed octets; bytes past Length are not the packet's.
  auto longer =
      Hex("20 40 03 1a 00 00 00 2a 00 00 00 00 00 0f 42 40 00 04 93 e0 00 00 00 00 ff ff");
  // Length is 0x1a = 26 and the payload has 26 octets, so it fits. The A bit is clear, so the two
  // extra octets are no authentication section.
  auto p = Decode(longer);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->myDiscriminator, 42u);
  auto trailing = Hex("20 40 03 18 00 00 00 2a 00 00 00 00 00 0f 42 40 00 04 93 e0 00 00 00 00 ff");
  // Here Length is 24 and the payload 25 octets. The reverse, a Length beyond the payload, is
  // refused as BadLength in ReceptionChecks.
  EXPECT_TRUE(Decode(trailing));
}

// First octet 0x3f is version 1 (0x20) with diagnostic 31 (0x1f). A value without a name must not
// make Decode fail; DiagnosticName falls back to the number.
TEST(BfdPacket, UnknownDiagnosticIsKeptAndNamed) {
  auto p = Decode(Hex("3f 40 03 18 00 00 00 2a 00 00 00 00 00 0f 42 40 00 04 93 e0 00 00 00 00"));
  ASSERT_TRUE(p);
  EXPECT_EQ(static_cast<int>(p->diagnostic), 31);
  EXPECT_EQ(DiagnosticName(p->diagnostic), "unknown_31");
  EXPECT_EQ(DiagnosticName(Diagnostic::NeighborSignaledSessionDown),
            "neighbor_signaled_session_down");
}

// Where a packet breaks two rules, its case also pins the order of the checks: 23 octets with
// Length 23 is Truncated, not BadLength, and A with Length 24 is BadLength, not
// AuthenticationPresent. Reordering those checks in Decode changes the reported kind.
TEST(BfdPacket, ReceptionChecks) {
  using K = PacketError::Kind;
  struct Case {
    const char* name;
    const char* hex;
    // The kind and its evidence: the payload size for Truncated, the version or Length as
    // received, the state number for ZeroYourDiscriminator (2 for Init, 3 for Up), and the whole
    // second octet, 0xf0, for PollAndFinal.
    PacketError want;
  };
  // The P and F case gives 1 as your discriminator, because Up with a zero there would be a second
  // fault in the same packet.
  const Case cases[] = {
      {"empty", "", {K::Truncated, 0}},
      {"23 octets",
       "20 40 03 17 00 00 00 2a 00 00 00 00 00 0f 42 40 00 04 93 e0 00 00 00",
       {K::Truncated, 23}},
      {"version 0",
       "00 40 03 18 00 00 00 2a 00 00 00 00 00 0f 42 40 00 04 93 e0 00 00 00 00",
       {K::BadVersion, 0}},
      {"version 2",
       "40 40 03 18 00 00 00 2a 00 00 00 00 00 0f 42 40 00 04 93 e0 00 00 00 00",
       {K::BadVersion, 2}},
      {"length 23",
       "20 40 03 17 00 00 00 2a 00 00 00 00 00 0f 42 40 00 04 93 e0 00 00 00 00",
       {K::BadLength, 23}},
      {"length beyond payload",
       "20 40 03 19 00 00 00 2a 00 00 00 00 00 0f 42 40 00 04 93 e0 00 00 00 00",
       {K::BadLength, 25}},
      {"A set, length 24 < 26",
       "20 44 03 18 00 00 00 2a 00 00 00 00 00 0f 42 40 00 04 93 e0 00 00 00 00",
       {K::BadLength, 24}},
      {"multiplier 0",
       "20 40 00 18 00 00 00 2a 00 00 00 00 00 0f 42 40 00 04 93 e0 00 00 00 00",
       {K::ZeroDetectMult, 0}},
      {"M set",
       "20 41 03 18 00 00 00 2a 00 00 00 00 00 0f 42 40 00 04 93 e0 00 00 00 00",
       {K::Multipoint, 1}},
      {"my discriminator 0",
       "20 40 03 18 00 00 00 00 00 00 00 00 00 0f 42 40 00 04 93 e0 00 00 00 00",
       {K::ZeroMyDiscriminator, 0}},
      {"Init with your discriminator 0",
       "20 80 03 18 00 00 00 2a 00 00 00 00 00 0f 42 40 00 04 93 e0 00 00 00 00",
       {K::ZeroYourDiscriminator, 2}},
      {"Up with your discriminator 0",
       "20 c0 03 18 00 00 00 2a 00 00 00 00 00 0f 42 40 00 04 93 e0 00 00 00 00",
       {K::ZeroYourDiscriminator, 3}},
      {"A set without authentication configured",
       "20 44 03 1a 00 00 00 2a 00 00 00 00 00 0f 42 40 00 04 93 e0 00 00 00 00 01 02",
       {K::AuthenticationPresent, 1}},
      {"P and F together",
       "20 f0 03 18 00 00 00 2a 00 00 00 01 00 0f 42 40 00 04 93 e0 00 00 00 00",
       {K::PollAndFinal, 0xf0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Decode(Hex(c.hex));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), c.want) << PacketErrorText(p.error());
    EXPECT_FALSE(PacketErrorText(p.error()).empty());
  }
  // AdminDown and Down may still name no session.
  EXPECT_TRUE(
      Decode(Hex("20 00 03 18 00 00 00 2a 00 00 00 00 00 0f 42 40 00 00 00 00 00 00 00 00")));
}

}  // namespace
}  // namespace bfd
