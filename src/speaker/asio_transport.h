#pragma once
// The real transport: TCP connects on the serve loop, each connected socket a Connection.
#include <utility>  // before Boost 1.74, which uses std::exchange without including it

#include <boost/asio.hpp>

#include "speaker/transport.h"

namespace speaker {

// Sets the options on an open socket that has not connected or listened yet. A listener
// takes them once per peer: each call adds that peer's TCP-MD5 key, and the TTL settings are
// the socket's own.
void ApplySocketOptions(boost::asio::ip::tcp::socket& socket, const SocketOptions& options,
                        boost::system::error_code& ec);
void ApplySocketOptions(boost::asio::ip::tcp::acceptor& acceptor, const SocketOptions& options,
                        boost::system::error_code& ec);

class AsioTransport : public Transport {
 public:
  explicit AsioTransport(boost::asio::io_context& io) : io_(io) {}
  base::Result<std::unique_ptr<PendingDial>> Dial(const Endpoint& peer,
                                                  const SocketOptions& options,
                                                  Connected done) override;

 private:
  boost::asio::io_context& io_;
};

}  // namespace speaker
