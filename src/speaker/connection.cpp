/*
 * Turns a TCP socket into a stream of framed messages: ReadHeader and ReadBody start each other in
 * turn, and WriteNext drains the queue one write at a time. The completion handlers hold a
 * shared_ptr, so the object outlives its pending operations. writing_ says that a write is in
 * flight, closing_ mutes the readers, and Fail and CloseAfterFlush both set closing_ before the
 * socket closes.
 */
#include "speaker/connection.h"

namespace speaker {

namespace asio = boost::asio;
using boost::system::error_code;

Connection::Connection(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), graceTimer_(socket_.get_executor()) {
  error_code ec;
  auto local = socket_.local_endpoint(ec);
  if (!ec) {
    auto a = local.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
      a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    localAddress_ = a.to_string();
  }
}

Connection::~Connection() {
  CloseNow();
}

void Connection::Start(Handlers handlers) {
  handlers_ = std::move(handlers);
  ReadHeader();
}

std::string Connection::LocalAddress() const {
  return localAddress_;
}

void Connection::ReadHeader() {
  auto self = shared_from_this();
  asio::async_read(socket_, asio::buffer(header_), [self](error_code ec, std::size_t) {
    if (self->closing_) return;
    if (ec)
      return self->Fail(ec == asio::error::eof ? "connection closed by the peer" : ec.message());
    auto h = wire::DecodeHeader(self->header_);
    if (!h) {
      // A copy: the handler may drop this connection's handlers while it runs.
      if (auto handler = self->handlers_.headerError) handler(h.error());
      return;
    }
    self->ReadBody(*h);
  });
}

void Connection::ReadBody(wire::Header h) {
  // Needs h.length to be at least kHeaderLength. A message that is all header gives an empty body,
  // and its read completes without waiting for bytes.
  body_.resize(h.length - wire::kHeaderLength);
  auto self = shared_from_this();
  asio::async_read(socket_, asio::buffer(body_), [self, h](error_code ec, std::size_t) {
    if (self->closing_) return;
    if (ec)
      return self->Fail(ec == asio::error::eof ? "connection closed by the peer" : ec.message());
    if (auto handler = self->handlers_.message) handler(h, self->body_);
    // The handler may have closed the connection.
    if (!self->closing_) self->ReadHeader();
  });
}

void Connection::Send(std::vector<std::uint8_t> message) {
  if (closing_ && !writing_ && queue_.empty() && !socket_.is_open()) return;
  queue_.push_back(std::move(message));
  if (!writing_) WriteNext();
}

void Connection::WriteNext() {
  if (queue_.empty()) {
    writing_ = false;
    if (closing_) CloseNow();
    return;
  }
  writing_ = true;
  auto self = shared_from_this();
  // The buffer only refers to the front message, so that stays in the queue until this handler
  // pops it; push_back on a deque does not move it.
  asio::async_write(socket_, asio::buffer(queue_.front()), [self](error_code ec, std::size_t) {
    if (!self->queue_.empty()) self->queue_.pop_front();
    if (ec) {
      self->queue_.clear();
      self->writing_ = false;
      if (self->closing_) {
        self->CloseNow();
      } else {
        self->Fail(ec.message());
      }
      return;
    }
    self->WriteNext();
  });
}

void Connection::Fail(const std::string& reason) {
  if (closing_) return;
  // The handler is taken out before handlers_ is cleared and called last, when the socket is
  // already closed, so it runs at most once.
  auto closed = std::move(handlers_.closed);
  handlers_ = {};
  closing_ = true;
  // A write in flight still owns the front buffer until its handler runs.
  queue_.erase(queue_.begin() + (writing_ ? 1 : 0), queue_.end());
  CloseNow();
  if (closed) closed(reason);
}

void Connection::CloseAfterFlush() {
  handlers_ = {};
  if (closing_) return;
  closing_ = true;
  if (!writing_) {
    CloseNow();
    return;
  }
  // The timer's handler holds the connection until the queue is written or the grace is over.
  graceTimer_.expires_after(kFlushGrace);
  graceTimer_.async_wait([self = shared_from_this()](error_code ec) {
    // A cancelled wait arrives with an error set and does nothing; CloseNow cancels it when the
    // queue drained in time.
    if (!ec) self->CloseNow();
  });
}

void Connection::CloseNow() {
  error_code ec;
  graceTimer_.cancel();
  if (socket_.is_open()) {
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
}

}  // namespace speaker
