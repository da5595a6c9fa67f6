// Byte-vector tables for every message, both ways, and malformed inputs with the NOTIFICATION
// or RFC 7606 action each must produce.
#include <gtest/gtest.h>

#include "hex.h"
#include "speaker/wire/capability.h"
#include "speaker/wire/message.h"
#include "speaker/wire/notification.h"
#include "speaker/wire/open.h"
#include "speaker/wire/update.h"

namespace speaker::wire {
namespace {

using test::Hex;
using test::ToHex;

// Drops the 19-octet header (16 marker, 2 length, 1 type), because the body decoders take what
// follows it. The result is a view into msg, so the vector has to live as long as the span is
// used; a temporary passed inside a single decoder call lasts until that call has returned. msg
// must hold at least a whole header.
std::span<const std::uint8_t> Body(const std::vector<std::uint8_t>& msg) {
  return std::span(msg).subspan(kHeaderLength);
}

// Dereferences the result of MakePrefix without a check, so it is meant for literals known to form
// a valid prefix.
Prefix P(const char* addr, int len) {
  return *MakePrefix(base::ParseIP(addr), len);
}

// Compares the hex text rather than the raw vectors, so a failure prints both messages in the
// notation of the tables.
#define EXPECT_BYTES(got, want) EXPECT_EQ(ToHex(got), ToHex(want))

// The smallest message there is: a header with no body, so its length field counts just the
// header, 16 + 2 + 1 = 19 = 0x13.
TEST(Codec, Keepalive) {
  auto ka = Hex("M 00 13 04");
  EXPECT_BYTES(EncodeKeepalive(), ka);
  auto h = DecodeHeader(ka);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, MessageType::Keepalive);
  EXPECT_EQ(h->length, 19);
}

// Appendix A.2: all capabilities in one type-2 parameter.
const char* kOpenA2 =
    "M 00 44 01 04 fd e9 00 5a c0 00 02 01 27 02 25"
    " 01 04 00 01 00 01  01 04 00 02 00 01  02 00  05 06 00 01 00 01 00 02"
    " 41 04 00 00 fd e9  49 07 05 68 6f 73 74 31 00";

// The structured twin of kOpenA2. The capabilities stand in the order of their bytes, since the
// vector comparison is sensitive to order. The lengths in the hex follow from them: 6 + 6 + 2 + 8
// + 6 + 9 = 37 = 0x25 octets of capabilities, 39 = 0x27 with the parameter's type and length, and
// 19 + 10 + 39 = 68 = 0x44 for the message.
Open OpenA2() {
  Open o;
  o.myAs = 65001;
  o.holdTime = 90;
  o.bgpId = 0xc0000201;
  o.capabilities = {
      {1, Hex("00 01 00 01")},       {1, Hex("00 02 00 01")},  {2, {}},
      {5, Hex("00 01 00 01 00 02")}, {65, Hex("00 00 fd e9")}, {73, Hex("05 68 6f 73 74 31 00")}};
  return o;
}

// Encoding and decoding are each checked against the fixed bytes, not against one another, so an
// error made the same way in both directions still shows.
TEST(Codec, OpenBothWays) {
  EXPECT_BYTES(EncodeOpen(OpenA2()), Hex(kOpenA2));
  auto msg = Hex(kOpenA2);
  auto h = DecodeHeader(msg);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, MessageType::Open);
  auto o = DecodeOpen(Body(msg));
  ASSERT_TRUE(o) << o.error().evidence;
  EXPECT_EQ(*o, OpenA2());
}

TEST(Codec, OpenExtendedParameterForm) {
  // Appendix A.9: RFC 9072 form with the same capabilities.
  auto msg =
      Hex("M 00 48 01 04 fd e9 00 5a c0 00 02 01 ff ff 00 28 02 00 25"
          " 01 04 00 01 00 01  01 04 00 02 00 01  02 00  05 06 00 01 00 01 00 02"
          " 41 04 00 00 fd e9  49 07 05 68 6f 73 74 31 00");
  // Here ff ff announces the extended form, 00 28 is the two-octet total and the parameter has a
  // two-octet length of its own: 1 + 2 + 37 = 40 = 0x28. The result must equal the one from the
  // short form, so nothing in Open tells which form the peer used.
  auto o = DecodeOpen(Body(msg));
  ASSERT_TRUE(o) << o.error().evidence;
  EXPECT_EQ(*o, OpenA2());
}

TEST(Codec, OurCapabilitiesInOrder) {
  const std::vector<Family> only4{kIPv4Unicast}, only6{kIPv6Unicast};
  // The order is part of the contract: route refresh, host name, one multiprotocol entry per
  // family, then the four-octet AS. The last argument is false, so code 5 has to be absent.
  auto v4 = OurCapabilities("host1", 65001, only4, false);
  std::vector<Capability> want4 = {{2, {}},
                                   {73, Hex("05 68 6f 73 74 31 00")},
                                   {1, Hex("00 01 00 01")},
                                   {65, Hex("00 00 fd e9")}};
  EXPECT_EQ(v4, want4);
  // An AS above 65535 fills all four octets of capability 65: 4200000001 is fa 56 ea 01. The
  // multiprotocol entry changes to AFI 2 for IPv6.
  auto v6 = OurCapabilities("host1", 4200000001u, only6, false);
  std::vector<Capability> want6 = {{2, {}},
                                   {73, Hex("05 68 6f 73 74 31 00")},
                                   {1, Hex("00 02 00 01")},
                                   {65, Hex("fa 56 ea 01")}};
  EXPECT_EQ(v6, want6);
  // Both families on an IPv6 session, IPv4 with IPv6 next hops.
  const std::vector<Family> six4{kIPv6Unicast, kIPv4Unicast};
  // The multiprotocol entries follow the order of the family list, IPv6 before IPv4 here. The true
  // flag adds code 5 at the end, whose value reads AFI 1, SAFI 1, next hop AFI 2.
  std::vector<Capability> wantBoth = {{2, {}},
                                      {73, Hex("05 68 6f 73 74 31 00")},
                                      {1, Hex("00 02 00 01")},
                                      {1, Hex("00 01 00 01")},
                                      {65, Hex("00 00 fd e9")},
                                      {5, Hex("00 01 00 01 00 02")}};
  EXPECT_EQ(OurCapabilities("host1", 65001, six4, true), wantBoth);
  // The hostname is cut to 64 bytes.
  auto longName = OurCapabilities(std::string(100, 'h'), 1, only4, false);
  // Entry 1 is the host name capability, which comes right after route refresh. Its value is one
  // length octet, 64 octets of the name and a zero length for the domain name: 1 + 64 + 1 = 66.
  // The length octet has to give the cut size, not the 100 that was passed in.
  EXPECT_EQ(longName[1].value.size(), 66u);
  EXPECT_EQ(longName[1].value[0], 64);
  EXPECT_EQ(longName[1].value[65], 0);
}

// One UPDATE with its exact bytes. ctx goes to the encoder and the decoder alike, because the
// width of an AS number cannot be read from the message itself.
struct UpdateCase {
  const char* name;
  Update update;
  Negotiated ctx;
  const char* hex;
};

// The three attributes an IPv4 announcement needs, plus communities. An empty comms still leaves
// the optional engaged, which lets callers test that an empty list is not written.
PathAttributes V4Attrs(std::uint32_t as, std::vector<std::uint32_t> comms) {
  PathAttributes a;
  a.origin = 0;
  a.asPath = std::vector<AsPathSegment>{{AsPathSegmentType::Sequence, {as}}};
  a.nextHop = base::ParseIP("192.0.2.1");
  a.communities = std::move(comms);
  return a;
}

std::vector<UpdateCase> UpdateCases() {
  std::vector<UpdateCase> cases;
  // Lengths to check against when a row is edited: the attributes take 4 + 9 + 7 + 7 = 27 = 0x1b
  // octets, and the message 19 + 2 + 2 + 27 + 4 = 54 = 0x36.
  cases.push_back({"A.3 eBGP 4-octet",
                   {{}, V4Attrs(65001, {0xfde90064}), {P("198.51.100.0", 24)}},
                   {.fourOctetAs = true},
                   "M 00 36 02 00 00 00 1b 40 01 01 00 40 02 06 02 01 00 00 fd e9"
                   " 40 03 04 c0 00 02 01 c0 08 04 fd e9 00 64 18 c6 33 64"});
  // The same update with a two-octet AS: both lengths fall by 2, to 0x19 and 0x34. AS 65001 fits
  // in 16 bits, so no AS4_PATH is added.
  cases.push_back({"A.3 eBGP 2-octet",
                   {{}, V4Attrs(65001, {0xfde90064}), {P("198.51.100.0", 24)}},
                   {.fourOctetAs = false},
                   "M 00 34 02 00 00 00 19 40 01 01 00 40 02 04 02 01 fd e9"
                   " 40 03 04 c0 00 02 01 c0 08 04 fd e9 00 64 18 c6 33 64"});
  {
    // The AS given here does not matter, as the path is replaced on the next line. An engaged but
    // empty path is still written, as 40 02 00, unlike an empty community list, which is left out.
    PathAttributes a = V4Attrs(0, {0xfde90064});
    a.asPath = std::vector<AsPathSegment>{};
    a.localPref = 100;
    cases.push_back({"A.3 iBGP",
                     {{}, a, {P("198.51.100.0", 24)}},
                     {.internal = true, .fourOctetAs = true},
                     "M 00 37 02 00 00 00 1c 40 01 01 00 40 02 00 40 03 04 c0 00 02 01"
                     " 40 05 04 00 00 00 64 c0 08 04 fd e9 00 64 18 c6 33 64"});
  }
  // An AS that does not fit in two octets goes out as AS_TRANS, 5b a0, and the real number travels
  // in AS4_PATH (type 17, 0x11). The engaged but empty community list must leave no bytes behind.
  cases.push_back({"A.4 AS 4200000001 to a 2-octet peer, no communities",
                   {{}, V4Attrs(4200000001u, {}), {P("198.51.100.0", 24)}},
                   {.fourOctetAs = false},
                   "M 00 36 02 00 00 00 1b 40 01 01 00 40 02 04 02 01 5b a0"
                   " 40 03 04 c0 00 02 01 c0 11 06 02 01 fa 56 ea 01 18 c6 33 64"});
  {
    PathAttributes a = V4Attrs(65001, {});
    a.med = 50;
    // Flags, type and value of an attribute the codec has no field for. It is written after the
    // known ones with its flags unchanged, and the round trip expects it back in the same list.
    a.unknown.push_back({0xc0, 99, {0x01, 0x02}});
    cases.push_back({"MED, then an attribute passed over, after the known ones",
                     {{}, a, {P("198.51.100.0", 24)}},
                     {.fourOctetAs = true},
                     "M 00 3b 02 00 00 00 20 40 01 01 00 40 02 06 02 01 00 00 fd e9"
                     " 40 03 04 c0 00 02 01 80 04 04 00 00 00 32 c0 63 02 01 02 18 c6 33 64"});
  }
  {
    PathAttributes a = V4Attrs(65001, {0xfde90064});
    // Two values of 12 octets give the length 24 = 0x18. The second one uses 0 and 4294967295 to
    // cover both ends of a 32-bit part.
    a.largeCommunities =
        std::vector<base::LargeCommunity>{{65001, 1, 2}, {4200000000u, 0, 4294967295u}};
    cases.push_back({"LARGE_COMMUNITY after COMMUNITIES",
                     {{}, a, {P("198.51.100.0", 24)}},
                     {.fourOctetAs = true},
                     "M 00 51 02 00 00 00 36 40 01 01 00 40 02 06 02 01 00 00 fd e9"
                     " 40 03 04 c0 00 02 01 c0 08 04 fd e9 00 64"
                     " c0 20 18 00 00 fd e9 00 00 00 01 00 00 00 02"
                     " fa 56 ea 00 00 00 00 00 ff ff ff ff 18 c6 33 64"});
  }
  // A pure withdrawal: 4 octets of withdrawn prefixes, then an attribute length of 0. Attributes
  // left at their defaults must write nothing, and decoding must not ask for ORIGIN or the others.
  cases.push_back({"A.5 IPv4 withdraw",
                   {{P("198.51.100.0", 24)}, {}, {}},
                   {},
                   "M 00 1b 02 00 04 18 c6 33 64 00 00"});
  {
    PathAttributes a;
    // MP_REACH is expected ahead of ORIGIN although its type is 14. It carries both next hop and
    // prefix, so there is no NEXT_HOP attribute and no trailing NLRI. Its length is 2 + 1 + 1 + 16
    // + 1 + 7 = 28 = 0x1c: AFI, SAFI, next hop length, next hop, reserved octet and the /48
    // prefix.
    a.mpReach = MpReach{kIPv6Unicast,
                        Hex("20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01"),
                        {P("2001:db8:1::", 48)}};
    a.origin = 0;
    a.asPath = std::vector<AsPathSegment>{{AsPathSegmentType::Sequence, {65001}}};
    cases.push_back({"A.6 IPv6 announce",
                     {{}, a, {}},
                     {.fourOctetAs = true},
                     "M 00 43 02 00 00 00 2c 80 0e 1c 00 02 01 10"
                     " 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 00"
                     " 30 20 01 0d b8 00 01 40 01 01 00 40 02 06 02 01 00 00 fd e9"});
  }
  {
    PathAttributes a;
    // IPv6 withdrawals travel in an attribute, so both the withdrawn field and the NLRI stay
    // empty. The value is AFI, SAFI and the prefix, 3 + 7 = 10 octets.
    a.mpUnreach = MpUnreach{kIPv6Unicast, {P("2001:db8:1::", 48)}};
    cases.push_back({"A.7 IPv6 withdraw",
                     {{}, a, {}},
                     {},
                     "M 00 24 02 00 00 00 0d 80 0f 0a 00 02 01 30 20 01 0d b8 00 01"});
  }
  return cases;
}

// Capability 64 both ways: flags and time in the first two octets, a tuple per family with F;
// a value of a wrong length is ignored rather than refusing the OPEN.
TEST(Codec, GracefulRestartBothWays) {
  // The first two octets pack flags above a 12-bit time: 0x8000 for restarting plus 300 = 0x12c
  // gives 81 2c. Each tuple is AFI, SAFI and a flag octet, which is 80 for IPv6 alone because only
  // that family is listed in forwarding.
  GracefulRestartOffer o;
  o.restarting = true;
  o.restartTime = 300;
  o.families = {kIPv4Unicast, kIPv6Unicast};
  o.forwarding = {kIPv6Unicast};
  Capability c = GracefulRestartCapability(o);
  EXPECT_EQ(c.code, 64);
  EXPECT_EQ(ToHex(c.value), ToHex(Hex("81 2c 00 01 01 00 00 02 01 80")));
  auto back = InterpretCapabilities({c});
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->gracefulRestart);
  EXPECT_EQ(*back->gracefulRestart, o);

  struct Case {
    const char* value;
    bool taken;
  };
  // A value fits when it is 2 octets plus a multiple of 4. So 2 is taken, while 1, 5 and 0 are
  // not; in those cases the interpretation as a whole must still succeed with the offer left
  // empty.
  for (const Case& k :
       {Case{"40 78", true}, Case{"00", false}, Case{"00 78 00 01 01", false}, Case{"", false}}) {
    SCOPED_TRACE(k.value);
    auto caps = InterpretCapabilities({{64, Hex(k.value)}});
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->gracefulRestart.has_value(), k.taken);
  }
  // 0x4078 splits into the notification flag 0x40 and the time 0x078 = 120.
  auto n = InterpretCapabilities({{64, Hex("40 78")}});
  EXPECT_TRUE(n->gracefulRestart->notification);
  EXPECT_EQ(n->gracefulRestart->restartTime, 120);
}

// Runs each row through the encoder, then decodes the encoder's own output. Where the wire form
// cannot carry the input unchanged, the expected value is adjusted first, so the last comparison
// still covers the whole update.
TEST(Codec, UpdateBothWays) {
  for (const auto& c : UpdateCases()) {
    SCOPED_TRACE(c.name);
    auto bytes = EncodeUpdate(c.update, c.ctx);
    EXPECT_BYTES(bytes, Hex(c.hex));
    auto h = DecodeHeader(bytes);
    ASSERT_TRUE(h);
    auto d = DecodeUpdate(Body(bytes), c.ctx);
    ASSERT_TRUE(d) << d.error().evidence;
    EXPECT_EQ(d->action, UpdateAction::None);
    Update want = c.update;
    // An empty list is not written, so it comes back as absent rather than as engaged and empty.
    if (want.attrs.communities && want.attrs.communities->empty()) want.attrs.communities.reset();
    if (!c.ctx.fourOctetAs && want.attrs.asPath) {
      // The 2-octet AS_PATH decodes with AS_TRANS; AS4_PATH carries the real path.
      bool replaced = false;
      for (auto& s : *want.attrs.asPath) {
        for (auto& a : s.asns) {
          // With 4200000001 the path expected back is 23456, the value of AS_TRANS. 65001 is not
          // above 0xffff and stays as it is.
          if (a > 0xffff) {
            a = kAsTrans;
            replaced = true;
          }
        }
      }
      // Taken from c.update, since the path in want has just been overwritten. Without a
      // replacement no AS4_PATH was sent, so the field has to stay empty.
      if (replaced) want.attrs.as4Path = c.update.attrs.asPath;
    }
    EXPECT_EQ(d->update, want);
  }
}

TEST(Codec, EmptyCommunitiesAreNotEncoded) {
  Update u{{}, V4Attrs(65001, {}), {P("198.51.100.0", 24)}};
  auto bytes = EncodeUpdate(u, {});
  // Attributes start at offset 23, after the 19-octet header and the two length fields. The scan
  // looks for the flags and type of COMMUNITIES, c0 08, side by side.
  for (std::size_t i = 23; i + 1 < bytes.size(); ++i) {
    EXPECT_FALSE(bytes[i] == 0xc0 && bytes[i + 1] == 0x08) << ToHex(bytes);
  }
  // 54 is the length of the first A.3 message, and 7 is the attribute missing here: flags, type,
  // length and one 4-octet community.
  EXPECT_EQ(bytes.size(), 54u - 7u);
}

// Over 21 values the attribute takes an extended length; a received list loses its repeats,
// the first of each kept in place.
TEST(Codec, LargeCommunitiesLongAndRepeated) {
  Update u{{}, V4Attrs(65001, {}), {P("198.51.100.0", 24)}};
  std::vector<base::LargeCommunity> many;
  // 22 values are the fewest that overflow a one-octet length: 21 * 12 = 252 still fits, 22 * 12 =
  // 264 = 0x108 does not. The flags therefore change from c0 to d0 and the length is written as 01
  // 08.
  for (std::uint32_t i = 0; i < 22; ++i) many.push_back({65001, i, 7});
  u.attrs.largeCommunities = many;
  auto bytes = EncodeUpdate(u, {});
  std::string hex = ToHex(bytes);
  EXPECT_NE(hex.find("d0 20 01 08 00 00 fd e9 00 00 00 00 00 00 00 07"), std::string::npos) << hex;
  auto d = DecodeUpdate(Body(bytes), {});
  ASSERT_TRUE(d) << d.error().evidence;
  EXPECT_EQ(d->update.attrs.largeCommunities, many);

  const std::string mandatory = "40 01 01 00 40 02 06 02 01 00 00 fd e9 40 03 04 c0 00 02 01";
  // A bare body without a header, as DecodeUpdate expects. The attribute length is 20 for the
  // mandatory ones plus 3 + 36 for three values, 59 = 0x3b.
  auto repeated = Hex("00 00 00 3b " + mandatory +
                      " c0 20 24 00 00 00 05 00 00 00 06 00 00 00 07"
                      " 00 00 00 01 00 00 00 02 00 00 00 03"
                      " 00 00 00 05 00 00 00 06 00 00 00 07 18 c6 33 64");
  auto r = DecodeUpdate(repeated, {});
  ASSERT_TRUE(r) << r.error().evidence;
  // Dropping a repeat is not counted as an error: the action stays None, and 5:6:7 keeps its first
  // place ahead of 1:2:3.
  EXPECT_EQ(r->action, UpdateAction::None);
  EXPECT_EQ(r->update.attrs.largeCommunities,
            (std::vector<base::LargeCommunity>{{5, 6, 7}, {1, 2, 3}}));
}

TEST(Codec, EndOfRib) {
  // For IPv4 unicast the marker is an UPDATE with nothing in it, 19 + 4 = 23 = 0x17 octets. Other
  // families need an MP_UNREACH that names the family and lists no prefix, which adds 6 octets.
  EXPECT_BYTES(EncodeEndOfRib(kIPv4Unicast), Hex("M 00 17 02 00 00 00 00"));
  EXPECT_BYTES(EncodeEndOfRib(kIPv6Unicast), Hex("M 00 1d 02 00 00 00 06 80 0f 03 00 02 01"));
  for (auto f : {kIPv4Unicast, kIPv6Unicast}) {
    auto b = EncodeEndOfRib(f);
    auto d = DecodeUpdate(Body(b), {});
    ASSERT_TRUE(d);
    EXPECT_TRUE(IsEndOfRib(d->update));
  }
}

TEST(Codec, RouteRefreshAndNotification) {
  // The octet between AFI and SAFI is the middle member of RouteRefresh; 0 marks a normal request.
  EXPECT_BYTES(EncodeRouteRefresh({1, 0, 1}), Hex("M 00 17 05 00 01 00 01"));
  EXPECT_BYTES(EncodeRouteRefresh({2, 0, 1}), Hex("M 00 17 05 00 02 00 01"));
  auto rr = DecodeRouteRefresh(Body(Hex("M 00 17 05 00 02 00 01")));
  ASSERT_TRUE(rr);
  EXPECT_EQ(*rr, (RouteRefresh{2, 0, 1}));

  // Code, subcode and optional data follow the header, so a message without data is 19 + 2 = 21 =
  // 0x15 octets long. The shutdown row has both forms, with and without data, and each has to
  // survive the round trip.
  struct {
    Notification n;
    const char* hex;
  } cases[] = {
      {MakeNotification(ErrorCode::HoldTimerExpired, 0), "M 00 15 03 04 00"},
      {MakeNotification(ErrorCode::Cease, CeaseSubcode::AdministrativeShutdown,
                        Hex("05 6d 61 69 6e 74")),
       "M 00 1b 03 06 02 05 6d 61 69 6e 74"},
      {MakeNotification(ErrorCode::Cease, CeaseSubcode::AdministrativeShutdown),
       "M 00 15 03 06 02"},
      {MakeNotification(ErrorCode::Cease, CeaseSubcode::PeerDeconfigured), "M 00 15 03 06 03"},
      {MakeNotification(ErrorCode::OpenMessage, OpenSubcode::BadPeerAs, Hex("00 00 fd e9")),
       "M 00 19 03 02 02 00 00 fd e9"},
      {MakeNotification(ErrorCode::MessageHeader, HeaderSubcode::BadMessageLength, Hex("10 01")),
       "M 00 17 03 01 02 10 01"},
  };
  for (const auto& c : cases) {
    EXPECT_BYTES(EncodeNotification(c.n), Hex(c.hex));
    auto d = DecodeNotification(Body(Hex(c.hex)));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, c.n);
  }
}

// Malformed headers: each with the NOTIFICATION it must produce.
TEST(Codec, MalformedHeaders) {
  // The data of the expected answer depends on the error: a bad length is echoed in two octets, an
  // unknown type in one, and a bad marker carries none. The limits show in the rows: 4097 is one
  // too long, 28 one too short for an OPEN, 22 one too short for a ROUTE-REFRESH, and a KEEPALIVE
  // must be exactly 19.
  struct {
    const char* name;
    const char* hex;
    const char* notification;
  } cases[] = {
      {"marker", "ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff fe 00 13 04", "M 00 15 03 01 01"},
      {"length 0", "M 00 00 04", "M 00 17 03 01 02 00 00"},
      {"length 4097", "M 10 01 02", "M 00 17 03 01 02 10 01"},
      {"keepalive of 20", "M 00 14 04", "M 00 17 03 01 02 00 14"},
      {"short open", "M 00 1c 01", "M 00 17 03 01 02 00 1c"},
      {"short route-refresh", "M 00 16 05", "M 00 17 03 01 02 00 16"},
      {"type 6", "M 00 13 06", "M 00 16 03 01 03 06"},
      {"type 128", "M 00 13 80", "M 00 16 03 01 03 80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Just the 19 header octets are passed, so a length is judged from its field and the type,
    // before any body has arrived.
    auto h = DecodeHeader(Hex(c.hex));
    ASSERT_FALSE(h);
    EXPECT_BYTES(EncodeNotification(h.error().notification), Hex(c.notification));
  }
}

// OPEN bodies after the 10 fixed octets and the checks on what they say.
TEST(Codec, MalformedOpens) {
  // The AS the peer should have, our own identifier and whether the session is iBGP. The
  // identifier differs from those in the rows, so none of them fails for that reason.
  OpenExpectations want{65001, 0x0a000001, false};
  // Where a length does not match the body, the answer carries the size of the whole message,
  // though the decoder sees the body alone: 12 octets of body give 12 + 19 = 31 = 00 1f. A wrong
  // AS is echoed in the width it was read in, two octets from the fixed field and four from
  // capability 65.
  struct {
    const char* name;
    const char* body;
    const char* notification;
  } cases[] = {
      {"version 3", "03 fd e9 00 5a c0 00 02 01 00", "M 00 17 03 02 01 00 04"},
      {"hold 1", "04 fd e9 00 01 c0 00 02 01 00", "M 00 15 03 02 06"},
      {"hold 2", "04 fd e9 00 02 c0 00 02 01 00", "M 00 15 03 02 06"},
      {"identifier 0", "04 fd e9 00 5a 00 00 00 00 00", "M 00 19 03 02 03 00 00 00 00"},
      {"bad peer AS", "04 fd e8 00 5a c0 00 02 01 00", "M 00 17 03 02 02 fd e8"},
      {"peer AS 0", "04 00 00 00 5a c0 00 02 01 00", "M 00 17 03 02 02 00 00"},
      {"AS4 says another AS", "04 fd e9 00 5a c0 00 02 01 08 02 06 41 04 00 00 fd e8",
       "M 00 19 03 02 02 00 00 fd e8"},
      {"AS4 is AS_TRANS", "04 5b a0 00 5a c0 00 02 01 08 02 06 41 04 00 00 5b a0",
       "M 00 19 03 02 02 00 00 5b a0"},
      {"parameter type 1", "04 fd e9 00 5a c0 00 02 01 02 01 00", "M 00 15 03 02 04"},
      {"MP of length 3", "04 fd e9 00 5a c0 00 02 01 07 02 05 01 03 00 01 00", "M 00 15 03 02 00"},
      {"AS4 of length 2", "04 fd e9 00 5a c0 00 02 01 04 02 02 41 00", "M 00 15 03 02 00"},
      {"route refresh of length 1", "04 fd e9 00 5a c0 00 02 01 05 02 03 02 01 00",
       "M 00 15 03 02 00"},
      {"extended next hop of 5", "04 fd e9 00 5a c0 00 02 01 09 02 07 05 05 00 01 00 01 00",
       "M 00 15 03 02 00"},
      {"capability overruns", "04 fd e9 00 5a c0 00 02 01 04 02 02 41 04", "M 00 15 03 02 00"},
      {"opt len beyond body", "04 fd e9 00 5a c0 00 02 01 05 02 00", "M 00 17 03 01 02 00 1f"},
      {"bytes after params", "04 fd e9 00 5a c0 00 02 01 00 00", "M 00 17 03 01 02 00 1e"},
      {"extended form overruns", "04 fd e9 00 5a c0 00 02 01 ff ff 00 10 02 00 02 02 00",
       "M 00 17 03 01 02 00 25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = Hex(c.body);
    auto o = DecodeOpen(body);
    // A row may fail in either stage: DecodeOpen refuses bad structure, ValidateOpen refuses
    // well-formed content that does not suit this peer. The first error is kept, and a row that
    // passes both leaves err empty and fails the assertion below.
    std::optional<DecodeError> err;
    if (!o) {
      err = o.error();
    } else if (auto v = ValidateOpen(*o, want); !v) {
      err = v.error();
    }
    ASSERT_TRUE(err.has_value());
    EXPECT_BYTES(EncodeNotification(err->notification), Hex(c.notification));
    EXPECT_FALSE(err->evidence.empty());
  }
}

TEST(Codec, ValidOpens) {
  // Unknown capabilities are kept and ignored; a bad FQDN is ignored; AS4 wins over My AS.
  auto body =
      Hex("04 5b a0 00 00 c0 00 02 01 17 02 15 41 04 fa 56 ea 01 99 02 ab cd"
          " 49 03 09 61 00 01 04 00 02 00 01");
  // Capability 0x49 claims a name of 9 octets with just 2 left in its value, and 0x99 is unknown.
  // Both still count among the 4 kept entries, because decoding stores the raw values and the
  // meaning is judged later.
  auto o = DecodeOpen(body);
  ASSERT_TRUE(o) << o.error().evidence;
  EXPECT_EQ(o->capabilities.size(), 4u);
  auto v = ValidateOpen(*o, {4200000001u, 1, false});
  ASSERT_TRUE(v) << v.error().evidence;
  // The fixed field says 5b a0, which is AS_TRANS; the real number comes from capability 65.
  EXPECT_EQ(v->as, 4200000001u);
  // A hold time of 0 is valid, unlike 1 and 2, which MalformedOpens expects to be refused.
  EXPECT_EQ(v->holdTime, 0);
  EXPECT_FALSE(v->caps.hostname);
  EXPECT_TRUE(v->caps.Carries(kIPv6Unicast));
  // Once a peer sends multiprotocol entries, the families are just those listed, so naming IPv6
  // alone leaves IPv4 out.
  EXPECT_FALSE(v->caps.Carries(kIPv4Unicast));
  // Our own identifier is refused on iBGP only.
  auto same = DecodeOpen(Hex("04 fd e9 00 5a c0 00 02 01 00"));
  // The peer's identifier equals ours in both calls, and only the iBGP flag differs.
  EXPECT_TRUE(ValidateOpen(*same, {65001, 0xc0000201, false}));
  EXPECT_FALSE(ValidateOpen(*same, {65001, 0xc0000201, true}));
}

// UPDATE bodies: a session reset (with its NOTIFICATION) or an RFC 7606 action.
TEST(Codec, MalformedUpdates) {
  const char* origin = "40 01 01 00";
  const char* aspath = "40 02 06 02 01 00 00 fd e9";
  const char* nexthop = "40 03 04 c0 00 02 01";
  // A valid mandatory set with extra text at its end. It returns a fresh string with ORIGIN first,
  // and two rows rely on that: replace(9, 2, ...) overwrites the value of ORIGIN and replace(0, 2,
  // ...) its flags. Changing the order or the spacing would make them hit other octets.
  auto attrs = [&](std::string extra) {
    return std::string(origin) + " " + aspath + " " + nexthop + " " + extra;
  };
  // Fills in both length fields from the real sizes, so the fault in a row lies inside a section.
  // The rows whose section lengths are themselves wrong are therefore written out in plain hex.
  auto body = [](std::string withdrawn, std::string attrs, std::string nlri) {
    auto w = Hex(withdrawn), a = Hex(attrs), n = Hex(nlri);
    std::vector<std::uint8_t> out;
    out.reserve(4 + w.size() + a.size() + n.size());
    out.push_back(std::uint8_t(w.size() >> 8));
    out.push_back(std::uint8_t(w.size()));
    out.insert(out.end(), w.begin(), w.end());
    out.push_back(std::uint8_t(a.size() >> 8));
    out.push_back(std::uint8_t(a.size()));
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), n.begin(), n.end());
    return out;
  };
  const std::string nlri = "18 c6 33 64";
  // When notification is set, action is not looked at; those rows leave it at its default.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
    const char* notification;  // null: decoded with `action`
    UpdateAction action;
    Negotiated ctx;
  };
  // The same fault can end in two ways. ORIGIN 7 with a prefix in the message is treated as a
  // withdrawal, but a bad ORIGIN in a message without prefixes resets the session, as there is no
  // route to withdraw. An attribute that overruns the attribute section still permits a
  // withdrawal, because the section's own length shows where the prefixes begin.
  std::vector<Case> cases = {
      {"withdrawn length overruns", Hex("00 10 18 c6"), "M 00 15 03 03 01", {}, {}},
      {"attribute length overruns", Hex("00 00 00 20 40 01 01 00"), "M 00 15 03 03 01", {}, {}},
      {"withdrawn prefix /33", body("21 c6 33 64 01 02", "", ""), "M 00 15 03 03 0a", {}, {}},
      {"NLRI overruns", body("", attrs(""), "18 c6 33"), "M 00 15 03 03 0a", {}, {}},
      {"unrecognized well-known",
       body("", attrs("40 63 01 00"), nlri),
       "M 00 19 03 03 02 40 63 01 00",
       {},
       {}},
      {"duplicate MP_UNREACH",
       body("", "80 0f 03 00 02 01 80 0f 03 00 02 01", ""),
       "M 00 15 03 03 01",
       {},
       {}},
      {"MP_REACH next hop of 5",
       body("", "80 0e 0a 00 02 01 05 01 02 03 04 05 00", ""),
       "M 00 22 03 03 09 80 0e 0a 00 02 01 05 01 02 03 04 05 00",
       {},
       {}},
      {"MP_REACH shorter than 5",
       body("", "80 0e 03 00 02 01", ""),
       "M 00 1b 03 03 09 80 0e 03 00 02 01",
       {},
       {}},
      {"MP_UNREACH prefix /129",
       body("", "80 0f 05 00 02 01 81 20", ""),
       "M 00 1d 03 03 09 80 0f 05 00 02 01 81 20",
       {},
       {}},
      {"withdraw without NLRI escalates",
       body("", "40 01 01 07", ""),
       "M 00 19 03 03 06 40 01 01 07",
       {},
       {}},
      {"ORIGIN 7",
       body("", attrs("").replace(9, 2, "07"), nlri),
       nullptr,
       UpdateAction::TreatAsWithdraw,
       {}},
      {"ORIGIN length 2",
       body("", "40 01 02 00 00 " + std::string(aspath) + " " + nexthop, nlri),
       nullptr,
       UpdateAction::TreatAsWithdraw,
       {}},
      {"COMMUNITIES of length 0",
       body("", attrs("c0 08 00"), nlri),
       nullptr,
       UpdateAction::TreatAsWithdraw,
       {}},
      {"COMMUNITIES of length 3",
       body("", attrs("c0 08 03 01 02 03"), nlri),
       nullptr,
       UpdateAction::TreatAsWithdraw,
       {}},
      {"LARGE_COMMUNITY of length 0",
       body("", attrs("c0 20 00"), nlri),
       nullptr,
       UpdateAction::TreatAsWithdraw,
       {}},
      {"LARGE_COMMUNITY of length 13",
       body("", attrs("c0 20 0d 00 00 fd e9 00 00 00 01 00 00 00 02 03"), nlri),
       nullptr,
       UpdateAction::TreatAsWithdraw,
       {}},
      {"LARGE_COMMUNITY of length 8",
       body("", attrs("c0 20 08 00 00 fd e9 00 00 00 01"), nlri),
       nullptr,
       UpdateAction::TreatAsWithdraw,
       {}},
      {"AS_PATH segment count 0",
       body("", std::string(origin) + " 40 02 02 02 00 " + nexthop, nlri),
       nullptr,
       UpdateAction::TreatAsWithdraw,
       {}},
      {"AS_PATH 2-octet on a 4-octet session",
       body("", std::string(origin) + " 40 02 04 02 01 fd e9 " + nexthop, nlri),
       nullptr,
       UpdateAction::TreatAsWithdraw,
       {}},
      {"AS_SET",
       body("", std::string(origin) + " 40 02 06 01 01 00 00 fd e9 " + nexthop, nlri),
       nullptr,
       UpdateAction::TreatAsWithdraw,
       {}},
      {"missing NEXT_HOP",
       body("", std::string(origin) + " " + aspath, nlri),
       nullptr,
       UpdateAction::TreatAsWithdraw,
       {}},
      {"NEXT_HOP of 16",
       body("",
            std::string(origin) + " " + aspath +
                " 40 03 10 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01",
            nlri),
       nullptr,
       UpdateAction::TreatAsWithdraw,
       {}},
      {"ORIGIN flags optional",
       body("", attrs("").replace(0, 2, "c0"), nlri),
       nullptr,
       UpdateAction::TreatAsWithdraw,
       {}},
      {"MED of 2",
       body("", attrs("80 04 02 00 01"), nlri),
       nullptr,
       UpdateAction::TreatAsWithdraw,
       {}},
      {"last attribute overruns",
       body("", attrs("c0 08 08 01 02 03 04"), nlri),
       nullptr,
       UpdateAction::TreatAsWithdraw,
       {}},
      {"LOCAL_PREF from eBGP",
       body("", attrs("40 05 04 00 00 00 64"), nlri),
       nullptr,
       UpdateAction::AttributeDiscard,
       {.fourOctetAs = true}},
      {"duplicate ORIGIN",
       body("", attrs("40 01 01 01"), nlri),
       nullptr,
       UpdateAction::AttributeDiscard,
       {}},
      {"AS4_PATH on a 4-octet session",
       body("", attrs("c0 11 06 02 01 00 00 fd e9"), nlri),
       nullptr,
       UpdateAction::AttributeDiscard,
       {}},
      {"bad AS4_PATH from a 2-octet peer",
       body("", std::string(origin) + " 40 02 04 02 01 5b a0 " + nexthop + " c0 11 03 02 01 00",
            nlri),
       nullptr,
       UpdateAction::AttributeDiscard,
       {.fourOctetAs = false}},
      {"ATOMIC_AGGREGATE of 1",
       body("", attrs("40 06 01 00"), nlri),
       nullptr,
       UpdateAction::AttributeDiscard,
       {}},
      {"unknown optional attribute kept",
       body("", attrs("c0 63 02 ab cd"), nlri),
       nullptr,
       UpdateAction::None,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DecodeUpdate(c.body, c.ctx);
    if (c.notification) {
      ASSERT_FALSE(d);
      EXPECT_BYTES(EncodeNotification(d.error().notification), Hex(c.notification));
      EXPECT_FALSE(d.error().evidence.empty());
    } else {
      ASSERT_TRUE(d) << d.error().evidence;
      EXPECT_EQ(d->action, c.action);
      // Problems are listed exactly when some action was taken, so an unknown optional attribute
      // that is kept must not be reported.
      EXPECT_EQ(d->problems.empty(), c.action == UpdateAction::None);
      // The prefix is kept even under TreatAsWithdraw, since the caller has to know which route to
      // withdraw.
      EXPECT_EQ(d->update.nlri.size(), 1u);
    }
  }
}

// Every row of the attribute table through the checks all rows share: the value as sent,
// then with the Optional bit flipped, one octet longer than a fixed length, and sent twice.
// Each variant must take its RFC 7606 action, with the NOTIFICATION a withdraw or reset names.
TEST(Codec, AttributeTableGenericChecks) {
  using enum UpdateAction;
  // LOCAL_PREF is tested on the internal session because an external one would discard even a
  // valid value. AS4_PATH needs the two-octet session for the same reason.
  const Negotiated four{}, two{.fourOctetAs = false}, internal{.internal = true};
  struct Row {
    std::uint8_t flags;
    std::uint8_t type;
    const char* value;  // valid on `session`
    Negotiated session;
    UpdateAction badFlags;
    // Empty for attributes whose length varies, which skips the length variant. Type 6 has a fixed
    // length of 0, so it does take part.
    std::optional<UpdateAction> badLength;  // rows with a fixed length
    UpdateAction duplicate;
  };
  const char* mpReach =
      "00 02 01 10 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 00 30 20 01 0d b8 00 01";
  // AGGREGATOR (type 7) appears twice, since its fixed length depends on the session: 8 octets
  // with four-octet AS numbers, 6 with two. A repeated attribute is discarded, except for types 14
  // and 15, where a repeat resets the session.
  const Row rows[] = {
      {0x40, 1, "00", four, TreatAsWithdraw, TreatAsWithdraw, AttributeDiscard},
      {0x40, 2, "02 01 00 00 fd e9", four, TreatAsWithdraw, {}, AttributeDiscard},
      {0x40, 3, "c0 00 02 01", four, TreatAsWithdraw, TreatAsWithdraw, AttributeDiscard},
      {0x80, 4, "00 00 00 01", four, TreatAsWithdraw, TreatAsWithdraw, AttributeDiscard},
      {0x40, 5, "00 00 00 64", internal, TreatAsWithdraw, TreatAsWithdraw, AttributeDiscard},
      {0x40, 6, "", four, AttributeDiscard, AttributeDiscard, AttributeDiscard},
      {0xc0, 7, "00 00 fd e9 c0 00 02 01", four, AttributeDiscard, AttributeDiscard,
       AttributeDiscard},
      {0xc0, 7, "fd e9 c0 00 02 01", two, AttributeDiscard, AttributeDiscard, AttributeDiscard},
      {0xc0, 8, "fd e9 00 64", four, TreatAsWithdraw, {}, AttributeDiscard},
      {0x80, 14, mpReach, four, SessionReset, {}, SessionReset},
      {0x80, 15, "00 02 01 30 20 01 0d b8 00 01", four, SessionReset, {}, SessionReset},
      {0xc0, 17, "02 01 00 00 fd e9", two, AttributeDiscard, {}, AttributeDiscard},
      {0xc0, 18, "00 00 fd e9 c0 00 02 01", two, AttributeDiscard, AttributeDiscard,
       AttributeDiscard},
      {0xc0,
       32,
       "00 00 fd e9 00 00 00 01 00 00 00 02",
       four,
       TreatAsWithdraw,
       {},
       AttributeDiscard},
  };
  // Writes a one-octet length and passes the flags through untouched, so a value may have at most
  // 255 octets and the extended length bit must not be set.
  auto attr = [](std::uint8_t flags, std::uint8_t type, std::vector<std::uint8_t> v) {
    std::vector<std::uint8_t> out = {flags, type, std::uint8_t(v.size())};
    out.insert(out.end(), v.begin(), v.end());
    return out;
  };
  // The attributes under test after the mandatory ones they are not, then one IPv4 prefix.
  auto body = [&](const Row& r, const std::vector<std::vector<std::uint8_t>>& tested) {
    std::vector<std::uint8_t> a;
    auto add = [&](const std::vector<std::uint8_t>& x) { a.insert(a.end(), x.begin(), x.end()); };
    // The attribute under test replaces its mandatory namesake. Adding both would turn each
    // variant into a duplicate and hide the check it is meant for.
    if (r.type != 1) add(attr(0x40, 1, Hex("00")));
    if (r.type != 2)
      add(attr(0x40, 2, Hex(r.session.fourOctetAs ? "02 01 00 00 fd e9" : "02 01 fd e9")));
    if (r.type != 3) add(attr(0x40, 3, Hex("c0 00 02 01")));
    for (const auto& t : tested) add(t);
    std::vector<std::uint8_t> out = {0, 0, std::uint8_t(a.size() >> 8), std::uint8_t(a.size())};
    out.insert(out.end(), a.begin(), a.end());
    for (auto b : Hex("18 c6 33 64")) out.push_back(b);
    return out;
  };
  // Decodes one variant and checks the action, the problem record and, where it matters, the
  // NOTIFICATION. A failed ASSERT returns from this lambda alone, so the remaining variants and
  // rows still run.
  auto expect = [&](const char* variant, const Row& r,
                    const std::vector<std::vector<std::uint8_t>>& tested, UpdateAction want,
                    UpdateSubcode sub, const std::vector<std::uint8_t>& data) {
    // The cast makes the type print as a number; a std::uint8_t would be streamed as a character.
    SCOPED_TRACE(testing::Message() << "type " << int(r.type) << ": " << variant);
    auto d = DecodeUpdate(body(r, tested), r.session);
    auto notification = MakeNotification(ErrorCode::UpdateMessage, sub, data);
    // A reset yields an error instead of an update, so this case has to return before d is used as
    // a value.
    if (want == SessionReset) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().notification, notification);
      return;
    }
    ASSERT_TRUE(d) << d.error().evidence;
    EXPECT_EQ(d->action, want);
    EXPECT_EQ(d->update.nlri.size(), 1u);
    if (want == None) {
      EXPECT_TRUE(d->problems.empty());
      return;
    }
    // Exactly one problem is allowed, which shows that the variant set off its own check and
    // nothing else.
    ASSERT_EQ(d->problems.size(), 1u);
    EXPECT_EQ(d->problems[0].action, want);
    EXPECT_FALSE(d->problems[0].error.evidence.empty());
    // For a discard, the NOTIFICATION in the record is not compared.
    if (want == TreatAsWithdraw) {
      EXPECT_EQ(d->problems[0].error.notification, notification);
    }
  };
  for (const auto& r : rows) {
    auto good = attr(r.flags, r.type, Hex(r.value));
    expect("valid", r, {good}, None, {}, {});
    // Inverts the Optional bit, so 0x40 becomes 0xc0 and 0xc0 becomes 0x40. The altered attribute
    // is both the input and the expected data, as the NOTIFICATION returns the whole attribute as
    // received, header included.
    auto flipped = attr(r.flags ^ attr_flag::kOptional, r.type, Hex(r.value));
    expect("flags", r, {flipped}, r.badFlags, UpdateSubcode::AttributeFlagsError, flipped);
    if (r.badLength) {
      // One extra zero octet, with the length octet counting it, so the attribute is well framed
      // and just too long for its type.
      auto longer = attr(r.flags, r.type, Hex(std::string(r.value) + " 00"));
      expect("length", r, {longer}, *r.badLength, UpdateSubcode::AttributeLengthError, longer);
    }
    // Both copies are valid, so the repetition is the sole fault, and the NOTIFICATION for it
    // carries no data.
    expect("duplicate", r, {good, good}, r.duplicate, UpdateSubcode::MalformedAttributeList, {});
  }
}

// The record of a session from both OPENs: the smaller hold time and its keepalive, the AS
// width, iBGP, the families both offered and extended next hop (offered by both, IPv4 shared).
TEST(Codec, Negotiate) {
  // A peer that lists no multiprotocol capability. Against an offer of IPv6 alone the shared
  // family list comes out empty.
  PeerOpen v4{65000, 90, 1, {}};
  v4.caps.fourOctetAs = 65000;
  v4.caps.extendedNextHop = {{1, 1, 2}};
  // A peer with our own AS, no four-octet capability and a short hold time, so it exercises iBGP,
  // the narrow AS width and the lowered timers together.
  PeerOpen v6Old{65001, 9, 1, {}};
  v6Old.caps.multiprotocol = {kIPv6Unicast};
  PeerOpen both{65000, 90, 1, {}};
  both.caps.fourOctetAs = 65000;
  both.caps.multiprotocol = {kIPv6Unicast, kIPv4Unicast};
  both.caps.extendedNextHop = {{1, 1, 2}};
  const std::vector<Family> only4{kIPv4Unicast}, only6{kIPv6Unicast};
  const std::vector<Family> six4{kIPv6Unicast, kIPv4Unicast};
  // Expected for two different offers. The hold time is the smaller of 90 and 9, and the keepalive
  // a third of it, 3. Extended next hop stays off even when we offer it, since this peer does not.
  const Negotiated oldIbgp{.families = only6,
                           .localAs = 65001,
                           .internal = true,
                           .fourOctetAs = false,
                           .holdTime = 9,
                           .keepalive = 3};
  // The second row shows the rule for the keepalive: our 20 seconds hold while the hold time is
  // the one we offered, but when the peer lowers it from 240 to 90 the keepalive becomes 90 / 3 =
  // 30. A hold time of 0 on our side wins over the peer's 90 and leaves both timers at their
  // defaults.
  struct {
    LocalOffer ours;
    const PeerOpen& peer;
    Negotiated want;
  } cases[] = {
      {{only4, false, 65001, 90, 20}, v4, {.localAs = 65001, .holdTime = 90, .keepalive = 20}},
      {{only4, false, 65001, 240, 20}, v4, {.localAs = 65001, .holdTime = 90, .keepalive = 30}},
      {{only6, false, 65001, 90, 30},
       v4,
       {.families = {}, .localAs = 65001, .holdTime = 90, .keepalive = 30}},
      {{only6, false, 65001, 90, 30}, v6Old, oldIbgp},
      {{only4, false, 65001, 0, 30}, v4, {.localAs = 65001}},
      // Both families on an IPv6 session: extended next hop only where both offered it.
      {{six4, true, 65001, 90, 30},
       both,
       {.families = six4,
        .localAs = 65001,
        .extendedNextHop = true,
        .holdTime = 90,
        .keepalive = 30}},
      {{six4, false, 65001, 90, 30},
       both,
       {.families = six4, .localAs = 65001, .holdTime = 90, .keepalive = 30}},
      // A peer without IPv4 unicast gets no IPv4 routes, extended or not.
      {{six4, true, 65001, 90, 30}, v6Old, oldIbgp},
  };
  // Compares whole records, so a field a row does not name must come out with its default value.
  for (const auto& c : cases) EXPECT_EQ(Negotiate(c.ours, c.peer), c.want);
}

TEST(Codec, RouteRefreshLengths) {
  // BoRR with a body longer than 4 octets: 7/1 carrying the whole message.
  auto d = DecodeRouteRefresh(Hex("00 01 01 01 00"));
  ASSERT_FALSE(d);
  EXPECT_BYTES(EncodeNotification(d.error().notification),
               Hex("M 00 2d 03 07 01 M 00 18 05 00 01 01 01 00"));
  // A normal request with ORF bytes is accepted (the extra octets are ignored).
  EXPECT_TRUE(DecodeRouteRefresh(Hex("00 01 00 01 00")));
}

}  // namespace
}  // namespace speaker::wire
