// TCP-MD5 and GTSM on real loopback sockets: the options as the kernel reads them back, and
// what they do to a connect (the kernel drops the segments without a word, so a refused
// combination shows as a connect that does not complete).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "speaker/asio_transport.h"

namespace speaker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Outcome = base::Result<std::shared_ptr<MessageStream>>;

int GetInt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0) << name;
  return v;
}

struct Loop {
  const char* address;  // the loopback address of the family
  const char* other;    // an address of the family that is not ours
  asio::ip::tcp protocol;
  int level, ttlName, minName;
};
const Loop kLoops[] = {
    {"127.0.0.1", "192.0.2.1", asio::ip::tcp::v4(), IPPROTO_IP, IP_TTL, IP_MINTTL},
    {"::1", "2001:db8::1", asio::ip::tcp::v6(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, IPV6_MINHOPCOUNT},
};

TEST(SocketOptions, TtlAndMinimumAsTheKernelHoldsThem) {
  for (const auto& l : kLoops) {
    SCOPED_TRACE(l.address);
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.open(l.protocol);
    boost::system::error_code ec;
    ApplySocketOptions(s, {.ttl = 255, .minTtl = 254}, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(GetInt(s.native_handle(), l.level, l.ttlName), 255);
    EXPECT_EQ(GetInt(s.native_handle(), l.level, l.minName), 254);
  }
}

TEST(SocketOptions, Md5KeysOutsideTheKernelsBoundsAreRefused) {
  asio::io_context io;
  AsioTransport transport(io);
  for (std::size_t size : {std::size_t(0), kMaxMd5Key + 1}) {
    SocketOptions o{.md5 = SocketOptions::Md5{base::ParseIP("127.0.0.1"), std::string(size, 'k')}};
    auto r = transport.Dial({base::ParseIP("127.0.0.1"), 9}, o, [](Outcome) { ADD_FAILURE(); });
    ASSERT_FALSE(r) << size;
    EXPECT_EQ(r.error().message(), "Invalid argument");
  }
}

// A listener with its own options, and dials towards it with others.
struct Rig {
  asio::io_context io;
  AsioTransport transport{io};
  asio::ip::tcp::acceptor acceptor{io};
  Endpoint peer;

  // Listens on `bind` (the loop's address by default) and dials `dial` (the same).
  Rig(const Loop& l, const SocketOptions& listening, const char* bind = nullptr,
      const char* dial = nullptr) {
    acceptor.open(l.protocol);
    boost::system::error_code ec;
    if (l.protocol == asio::ip::tcp::v6()) acceptor.set_option(asio::ip::v6_only(false));
    ApplySocketOptions(acceptor, listening, ec);
    EXPECT_FALSE(ec) << ec.message();
    acceptor.bind({asio::ip::make_address(bind ? bind : l.address), 0});
    acceptor.listen();
    peer = {base::ParseIP(dial ? dial : l.address), acceptor.local_endpoint().port()};
  }
  // Whether a dial with these options connects within half a second (a SYN the kernel drops
  // is first sent again after a second).
  bool Connects(const SocketOptions& options) {
    std::optional<Outcome> got;
    auto pending = transport.Dial(peer, options, [&](Outcome r) { got = std::move(r); });
    EXPECT_TRUE(pending) << pending.error().message();
    io.restart();
    auto until = std::chrono::steady_clock::now() + 500ms;
    while (!got && std::chrono::steady_clock::now() < until) io.run_one_for(20ms);
    return got && *got;
  }
};

SocketOptions::Md5 Key(const char* address, const char* key) {
  return {base::ParseIP(address), key};
}

TEST(SocketOptions, Md5SignedConnectsNeedTheSameKeyOnBothEnds) {
  for (const auto& l : kLoops) {
    SCOPED_TRACE(l.address);
    Rig r(l, {.md5 = Key(l.address, "s3cret")});
    EXPECT_TRUE(r.Connects({.md5 = Key(l.address, "s3cret")}));
    EXPECT_FALSE(r.Connects({.md5 = Key(l.address, "other")}));
    EXPECT_FALSE(r.Connects({}));
    // A key for another address does not sign towards this one.
    EXPECT_FALSE(r.Connects({.md5 = Key(l.other, "s3cret")}));

    // A listener with a key for another peer still takes unsigned connects from us.
    Rig other(l, {.md5 = Key(l.other, "s3cret")});
    EXPECT_TRUE(other.Connects({}));
  }
}

// The listener of a peer without a configured local address is one IPv6 socket on [::] that
// also takes IPv4: an IPv4 peer's key must reach it under the peer's mapped address.
TEST(SocketOptions, Md5OnADualStackListenerSignsAnIPv4Peer) {
  const Loop& v6 = kLoops[1];
  Rig r(v6, {.md5 = Key("127.0.0.1", "s3cret")}, "::", "127.0.0.1");
  EXPECT_TRUE(r.Connects({.md5 = Key("127.0.0.1", "s3cret")}));
  EXPECT_FALSE(r.Connects({.md5 = Key("127.0.0.1", "other")}));
  EXPECT_FALSE(r.Connects({}));
}

// Loopback does not decrease the TTL, so what is sent is what arrives.
TEST(SocketOptions, GtsmDropsSegmentsBelowTheMinimumEitherWay) {
  for (const auto& l : kLoops) {
    SCOPED_TRACE(l.address);
    {
      Rig r(l, {.minTtl = 255});  // the listener drops our SYN unless it carries 255
      EXPECT_FALSE(r.Connects({.ttl = 254}));
      EXPECT_TRUE(r.Connects({.ttl = 255}));
    }
    {
      Rig r(l, {.ttl = 64});  // our dial drops the SYN-ACK unless it carries 255
      EXPECT_FALSE(r.Connects({.ttl = 255, .minTtl = 255}));
      EXPECT_TRUE(r.Connects({.ttl = 255, .minTtl = 64}));
    }
  }
}

}  // namespace
}  // namespace speaker
