#include "speaker/asio_transport.h"

#include "speaker/connection.h"

namespace speaker {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

struct DialState {
  explicit DialState(asio::io_context& io) : socket(io) {}
  asio::ip::tcp::socket socket;
  Transport::Connected done;
  bool abandoned = false;
};

class AsioDial : public PendingDial {
 public:
  explicit AsioDial(std::shared_ptr<DialState> state) : state_(std::move(state)) {}
  ~AsioDial() override {
    // The connect's handler still holds the state; it sees the mark and does nothing.
    state_->abandoned = true;
    state_->done = nullptr;
    error_code ec;
    state_->socket.close(ec);
  }

 private:
  std::shared_ptr<DialState> state_;
};

}  // namespace

void ApplySocketOptions(asio::ip::tcp::socket& socket, const SocketOptions& options,
                        error_code& ec) {
  if (options.ttl) socket.set_option(asio::ip::unicast::hops(*options.ttl), ec);
}

base::Result<std::unique_ptr<PendingDial>> AsioTransport::Dial(const Endpoint& peer,
                                                               const SocketOptions& options,
                                                               Connected done) {
  asio::ip::tcp::endpoint to(asio::ip::make_address(peer.address.String()), peer.port);
  auto state = std::make_shared<DialState>(io_);
  state->done = std::move(done);
  error_code ec;
  state->socket.open(to.protocol(), ec);
  if (!ec) ApplySocketOptions(state->socket, options, ec);
  if (ec) return base::Fail("{}", ec.message());
  state->socket.async_connect(to, [state](error_code ec) {
    if (state->abandoned) return;
    auto done = std::move(state->done);
    if (ec) return done(base::Fail("{}", ec.message()));
    done(std::make_shared<Connection>(std::move(state->socket)));
  });
  return std::make_unique<AsioDial>(state);
}

}  // namespace speaker
