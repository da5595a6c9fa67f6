#pragma once
// One established TCP connection to a peer, the real MessageStream: frames the byte stream
// into messages and queues writes. It lives on the serve loop; after CloseAfterFlush its own
// pending operations keep it alive until the queue is written or the grace time is over.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <utility>  // before Boost 1.74, which uses std::exchange without including it

#include <boost/asio.hpp>

#include "speaker/transport.h"
#include "speaker/wire/message.h"

namespace speaker {

class Connection : public MessageStream, public std::enable_shared_from_this<Connection> {
 public:
  // How long a closing connection may take to write what is queued.
  static constexpr std::chrono::milliseconds kFlushGrace{1000};

  explicit Connection(boost::asio::ip::tcp::socket socket);
  ~Connection() override;

  void Start(Handlers handlers) override;
  void Send(std::vector<std::uint8_t> message) override;
  // Drops the handlers, writes what is queued (for at most kFlushGrace) and closes.
  void CloseAfterFlush() override;
  std::string LocalAddress() const override;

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
