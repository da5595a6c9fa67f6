#include "controller/bgp/capability_any.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace controller {
namespace {

std::vector<std::uint8_t> Hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : h)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Record bytes below are worked out by hand from the protobuf wire format: tag = field<<3 |
// wire type (0 varint, 2 length-delimited), zero scalars omitted, nested messages always.
TEST(PackCapability, RecordsByCode) {
  struct Case {
    std::uint8_t code;
    const char* value;
    const char* name;
    const char* record;
  };
  const Case cases[] = {
      // family {afi 1, safi 1} as field 1
      {1, "0001 00 01", "Multiprotocol", "0a04 0801 1001"},
      {1, "0002 00 01", "Multiprotocol", "0a04 0802 1001"},
      // AFI 0 and SAFI 0: the family record is present but empty
      {1, "0000 00 00", "Multiprotocol", "0a00"},
      {2, "", "RouteRefresh", ""},
      {4, "", "CarryingLabelInfo", ""},
      // <1,1,2>: tuple {1: {1,1}, 2: {2,1}}
      {5, "0001 0001 0002", "ExtendedNextHop", "0a0c 0a04 0801 1001 1204 0802 1001"},
      {5, "0001 0001 0002 0001 0080 0002", "ExtendedNextHop",
       "0a0c 0a04 0801 1001 1204 0802 1001 0a0d 0a05 0801 108001 1204 0802 1001"},
      // restart flags 8 (R bit), time 120, IPv4 unicast with forwarding flag 0x80
      {64, "8078 0001 01 80", "GracefulRestart", "0808 1078 1a09 0a04 0801 1001 108001"},
      {64, "0000", "GracefulRestart", ""},
      {65, "0000 fde9", "FourOctetAS", "08e9fb03"},
      {65, "fa56 ea00", "FourOctetAS", "0880d4dbd20f"},
      {69, "0002 01 03", "AddPath", "0a08 0a04 0802 1001 1003"},
      {70, "", "EnhancedRouteRefresh", ""},
      // IPv4 unicast, flags 0x80, stale time 3600
      {71, "0001 01 80 000e10", "LongLivedGracefulRestart", "0a0c 0a04 0801 1001 108001 18901c"},
      {73, "05 686f737431 00", "Fqdn", "0805 1205 686f737431"},
      {73, "01 61 03 636f6d", "Fqdn", "0801 1201 61 1803 2203 636f6d"},
      {128, "", "RouteRefreshPrestandard", ""},
      // codes without a record of their own: 1: code, 2: value
      {6, "", "Unknown", "0806"},
      {9, "00", "Unknown", "0809 1201 00"},
  };
  for (const auto& c : cases) {
    auto p = PackCapability({c.code, Hex(c.value)});
    EXPECT_EQ(p.typeUrl,
              std::string("type.googleapis.com/vipagent.speaker.") + c.name + "Capability")
        << int(c.code) << " " << c.value;
    EXPECT_EQ(p.value, Hex(c.record)) << int(c.code) << " " << c.value;
  }
}

// A value that does not fit its code's layout is kept whole in the unknown form rather than
// being cut or read past its end.
TEST(PackCapability, MalformedValuesKeepTheirBytes) {
  struct Case {
    std::uint8_t code;
    const char* value;
  };
  const Case cases[] = {
      {1, "0001 00"},
      {1, "0001 00 01 00"},
      {2, "00"},
      {5, "0001 0001 00"},
      {64, "80"},
      {64, "8078 0001 01"},
      {65, "0000 fd"},
      {69, "0001 01"},
      {71, "0001 01 80 00"},
      {73, ""},
      {73, "05 6869"},
      {73, "02 6869"},
      {73, "01 61 01 62 63"},
  };
  for (const auto& c : cases) {
    auto value = Hex(c.value);
    auto p = PackCapability({c.code, value});
    EXPECT_EQ(p.typeUrl, "type.googleapis.com/vipagent.speaker.UnknownCapability") << c.value;
    ProtoWriter want;
    want.Varint(1, c.code);
    want.Bytes(2, value);
    EXPECT_EQ(p.value, want.data()) << int(c.code) << " " << c.value;
  }
}

TEST(ProtoWriter, VarintsAndLengths) {
  ProtoWriter w;
  w.Varint(1, 0);  // omitted
  w.Varint(1, 300);
  w.Varint(16, 1);  // two-byte tag
  w.String(2, "");  // omitted
  std::vector<std::uint8_t> big(200, 0xaa);
  w.Bytes(3, big);
  auto d = w.data();
  ASSERT_EQ(d.size(), 3u + 3u + 3u + 200u);
  EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.begin() + 9), Hex("08ac02 8001 01 1ac801"));
}

}  // namespace
}  // namespace controller
