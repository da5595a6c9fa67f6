// The real transport on loopback: the dial's outcomes, and the connection's write queue when
// the peer goes away in the middle of a long write.
#include "speaker/connection.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "speaker/asio_transport.h"

namespace speaker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Connection, PeerClosingDuringAPendingWrite) {
  // How the peer leaves while our write is stuck on a full socket buffer.
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "half-close");
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket server = acceptor.accept();

    auto conn = std::make_shared<Connection>(std::move(client));
    int closed = 0;
    conn->Start({{}, {}, [&](const std::string&) { ++closed; }});
    // Far more than the socket buffers hold, so the write is still pending below.
    conn->Send(std::vector<std::uint8_t>(32 << 20, 0xff));
    conn->Send(std::vector<std::uint8_t>(19, 0xff));
    io.run_for(100ms);
    ASSERT_EQ(closed, 0);

    if (reset) {
      linger l{1, 0};
      ::setsockopt(server.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      server.close();
    } else {
      server.shutdown(asio::ip::tcp::socket::shutdown_send);
    }
    io.run_for(500ms);
    EXPECT_EQ(closed, 1);
    // Sending after the failure is a no-op, and the loop has nothing left to do.
    conn->Send(std::vector<std::uint8_t>(19, 0xff));
    conn.reset();
    io.restart();
    io.run_for(500ms);
    EXPECT_TRUE(io.stopped());
  }
}

TEST(AsioTransport, DialOutcomes) {
  asio::io_context io;
  AsioTransport transport(io);
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  Endpoint peer{base::ParseIP("127.0.0.1"), acceptor.local_endpoint().port()};
  using Outcome = base::Result<std::shared_ptr<MessageStream>>;
  auto dial = [&](const SocketOptions& options) {
    std::optional<Outcome> got;
    auto pending = transport.Dial(peer, options, [&](Outcome r) { got = std::move(r); });
    EXPECT_TRUE(pending);
    io.restart();
    for (int i = 0; i < 100 && !got; ++i) io.run_one_for(20ms);
    return got;
  };

  auto connected = dial({.ttl = 64});
  ASSERT_TRUE(connected && *connected);
  EXPECT_EQ((**connected)->LocalAddress(), "127.0.0.1");

  // A socket that cannot be set up fails at once, without a callback.
  auto bad = transport.Dial(peer, {.ttl = 256}, [](Outcome) { ADD_FAILURE() << "called"; });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid argument");

  // An abandoned attempt reports nothing, though the connect completes in the kernel.
  auto abandoned = transport.Dial(peer, {}, [](Outcome) { ADD_FAILURE() << "called"; });
  ASSERT_TRUE(abandoned);
  abandoned->reset();
  io.restart();
  io.run_for(100ms);

  acceptor.close();
  auto refused = dial({});
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().message(), "Connection refused");
}

}  // namespace
}  // namespace speaker
