#pragma once
// One established TCP connection to a peer: frames the byte stream into messages and queues
// writes. It lives on the serve loop; its owner may let go of it at any time with
// CloseAfterFlush, and a queued NOTIFICATION still leaves before the socket closes.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <utility>  // before Boost 1.74, which uses std::exchange without including it

#include <boost/asio.hpp>

#include "speaker/wire/message.h"
#include "speaker/wire/notification.h"

namespace speaker {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Handlers {
    // A whole message whose header passed the checks.
    std::function<void(const wire::Header&, std::span<const std::uint8_t> body)> message;
    // A header that failed the checks; nothing more is read.
    std::function<void(const wire::DecodeError&)> headerError;
    // The peer closed the connection or a read or write failed.
    std::function<void(const std::string& reason)> closed;
  };

  explicit Connection(boost::asio::ip::tcp::socket socket);
  ~Connection();

  void Start(Handlers handlers);
  void Send(std::vector<std::uint8_t> message);
  // Drops the handlers, writes what is queued (for at most `grace`) and closes.
  void CloseAfterFlush(std::chrono::milliseconds grace = std::chrono::milliseconds(1000));

  // The local address of the TCP connection, as text.
  std::string LocalAddress() const;

 private:
  void ReadHeader();
  void ReadBody(wire::Header h);
  void WriteNext();
  void Fail(const std::string& reason);
  void CloseNow();

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer graceTimer_;
  Handlers handlers_;
  std::array<std::uint8_t, wire::kHeaderLength> header_{};
  std::vector<std::uint8_t> body_;
  std::deque<std::vector<std::uint8_t>> queue_;
  bool writing_ = false;
  bool closing_ = false;
  std::string localAddress_;
};

}  // namespace speaker
