/*
 * Runs one HTTP connection as a chain of asynchronous steps on the socket's strand. AwaitRequest
 * waits for bytes, the header and body are parsed, the owner produces the answer, and Reply writes
 * it whole or piece by piece; Replied then starts over or closes. Each pending handler holds a
 * shared pointer to the connection, which therefore lives until its last handler is gone. `phase_`
 * tells Drain and late handlers what the connection is doing, and Arm replaces the single deadline
 * whose expiry closes it.
 */
#include "server/connection.h"

#include <array>
#include <ctime>
#include <exception>

#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>

#include "logging/logging.h"

namespace server {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
// Bodies are never read as parameters, only skipped; the bound keeps 256 connections small.
constexpr std::size_t kBodyLimit = 64 * 1024;
// An asynchronous write keeps only a pointer to these bytes, so they must have static storage.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills a local struct, since several I/O threads may format a date at once.
  gmtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Errors after which nobody is left to answer: the peer has gone, or our own Close aborted the
// read. OnReadError closes silently on these instead of sending a 400.
bool PeerEnded(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == http::error::partial_message;
}

// The next piece of a streamed body: whether more follow, or nothing when rendering failed
// (logged; the answer is then cut short, so the client sees it incomplete, never a wrong end).
// Until it yields bytes or ends, since an empty chunk would end the body early.
std::optional<bool> NextPiece(const std::function<bool(std::string&)>& next, std::string& out) {
  try {
    bool more = true;
    while (more && out.empty()) more = next(out);
    return more;
  } catch (const std::exception& e) {
    LOG_ERROR("http: rendering an answer failed: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace

Connection::Connection(ConnectionOwner& owner, Socket sock, std::uint64_t id)
    : owner_(owner), sock_(std::move(sock)), timer_(sock_.get_executor()), id_(id) {}

// Runs when the last handler lets go, not at Close, and on whichever thread that happens. The
// owner must outlive its connections.
Connection::~Connection() {
  owner_.Forget(id_);
}

// Separate from the constructor because shared_from_this works only once a shared_ptr owns the
// object. The header deadline counts from construction, so time spent queued for the strand is
// included.
void Connection::Start() {
  asio::dispatch(sock_.get_executor(), [self = shared_from_this()] {
    self->Arm(self->began_ + self->owner_.limits().headerTimeout);
    self->AwaitRequest();
  });
}

void Connection::Drain() {
  asio::dispatch(sock_.get_executor(), [self = shared_from_this()] {
    switch (self->phase_) {
      case Phase::Idle:
        return self->Close();
      case Phase::New:
      case Phase::Header: {
        // Until its header is whole a request is not in progress: a silent or stalled client
        // cannot hold the drain beyond the grace.
        auto end = self->began_ + self->owner_.limits().drainGrace;
        if (Clock::now() >= end) return self->Close();
        // The deadline is only ever brought forward. With the default 5 s grace, a connection 3 s
        // into its header gets 2 s more, and one 7 s in was closed above.
        if (!self->deadline_ || end < *self->deadline_) self->Arm(end);
        return;
      }
      // An answer in progress is left to finish; Reply and Replied then see ShuttingDown and
      // close.
      case Phase::Active:
      case Phase::Closed:
        return;
    }
  });
}

void Connection::Arm(Clock::time_point deadline) {
  deadline_ = deadline;
  // Cancelling a timer cannot recall a handler that is already queued with success, so each wait
  // remembers its number and acts only while that is the latest.
  std::uint64_t generation = ++timerGeneration_;
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
    // A deadline moved or dropped since this wait began is no longer this one.
    if (!ec && generation == self->timerGeneration_) self->Close();
  });
}

void Connection::Disarm() {
  deadline_.reset();
  ++timerGeneration_;
  timer_.cancel();
}

void Connection::AwaitRequest() {
  if (phase_ == Phase::Closed) return;
  if (buf_.size() > 0) return BeginHeader();  // pipelined: the next request is here already
  // Reading raw bytes first, not a header at once, shows when a request begins, so that
  // BeginHeader can swap the idle deadline for the header one.
  sock_.async_read_some(buf_.prepare(4096),
                        [self = shared_from_this()](const error_code& ec, std::size_t n) {
                          if (ec) return self->Close();
                          self->buf_.commit(n);
                          self->BeginHeader();
                        });
}

void Connection::BeginHeader() {
  if (phase_ == Phase::Closed) return;
  // Only a later request restarts the clock here. In phase New the deadline from the accept
  // stands, so sending a first byte late gains no time.
  if (phase_ == Phase::Idle) {
    phase_ = Phase::Header;
    began_ = Clock::now();
    Arm(began_ + owner_.limits().headerTimeout);
  }
  ReadHeader();
}

void Connection::ReadHeader() {
  // A Beast parser handles a single message, so each request gets a new one. Bytes beyond the
  // current request stay in `buf_` for the next.
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyLimit);
  http::async_read_header(
      sock_, buf_, *parser_,
      [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnHeader(ec); });
}

void Connection::OnHeader(const error_code& ec) {
  if (phase_ == Phase::Closed) return;
  if (ec) return OnReadError(ec);
  phase_ = Phase::Active;
  if (parser_->is_done()) return OnRequest();
  // Replaces the header deadline with one that covers both the 100 Continue and the whole body.
  Arm(Clock::now() + owner_.limits().writeTimeout);
  // Such a client may hold its body back until it sees the interim answer, so that goes out before
  // the body is read.
  if (boost::beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
    asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](const error_code& wec, std::size_t) {
                        if (wec) return self->Close();
                        self->ReadBody();
                      });
    return;
  }
  ReadBody();
}

void Connection::ReadBody() {
  http::async_read(sock_, buf_, *parser_,
                   [self = shared_from_this()](const error_code& ec, std::size_t) {
                     if (self->phase_ == Phase::Closed) return;
                     if (ec) return self->OnReadError(ec);
                     self->OnRequest();
                   });
}

void Connection::OnReadError(const error_code& ec) {
  if (PeerEnded(ec)) return Close();
  // Active keeps Drain from closing the connection while the error answer is being written.
  phase_ = Phase::Active;
  Response bad =
      ec == http::error::header_limit ? ErrorResponse(431, "431 Request Header Fields Too Large")
      : ec == http::error::body_limit ? ErrorResponse(413, "413 Request Entity Too Large")
                                      : ErrorResponse(400, "400 Bad Request");
  // Without a parser, Reply falls back to HTTP/1.1 and a method other than HEAD. Keep-alive is
  // off, since the start of the next request in the stream is unknown.
  parser_.reset();
  Reply(std::move(bad), false);
}

void Connection::OnRequest() {
  Disarm();
  const Request& req = parser_->get();
  bool keepAlive = req.keep_alive();
  // The request stays valid while the owner works, because `parser_` is replaced only after the
  // reply. `done` may run on another thread, hence the dispatch back to the strand.
  owner_.Answer(req, [self = shared_from_this(), keepAlive](Response res) {
    asio::dispatch(self->sock_.get_executor(), [self, keepAlive, res = std::move(res)]() mutable {
      self->Reply(std::move(res), keepAlive);
    });
  });
}

void Connection::Reply(Response res, bool keepAlive) {
  if (phase_ == Phase::Closed) return;
  keepAlive = keepAlive && !res.close && !owner_.ShuttingDown();
  unsigned version = parser_ ? parser_->get().version() : 11;
  bool head = parser_ && parser_->get().method() == http::verb::head;
  if (res.stream) {
    // An answer that fits one piece goes out whole, with its length.
    std::string first;
    auto more = NextPiece(res.stream, first);
    // Nothing has been sent yet, so a failure in the first piece can still become a proper 500;
    // later ones can only cut the answer short.
    if (!more) {
      res = ErrorResponse(500, "500 Internal Server Error");
      keepAlive = false;
    } else if (*more) {
      return ReplyStreamed(std::move(res), std::move(first), keepAlive, version, head);
    } else {
      res.body = std::move(first);
    }
  }
  out_ = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(res.status),
                                                             version);
  // Set before the answer's own headers, so a Date among those replaces this one.
  out_->set(http::field::date, HttpDate());
  for (const auto& [k, v] : res.headers) out_->set(k, v);
  out_->body() = std::move(res.body);
  out_->keep_alive(keepAlive);
  out_->prepare_payload();
  if (head) out_->body().clear();  // Content-Length stays that of the full answer
  Arm(Clock::now() + owner_.limits().writeTimeout);
  http::async_write(sock_, *out_,
                    [self = shared_from_this(), keepAlive](const error_code& ec, std::size_t) {
                      self->out_.reset();
                      self->Replied(ec, keepAlive);
                    });
}

// Buffers passed to an asynchronous write do not own their bytes, so everything in flight is kept
// here until its handler has run.
struct Connection::Streamed {
  http::response<http::empty_body> header;
  std::optional<http::response_serializer<http::empty_body>> serializer;
  std::function<bool(std::string&)> next;
  bool chunked = true;
  bool more = true;
  std::string frame;  // a chunk's size line
  std::string piece;  // the body bytes of the write in flight
  std::string tail;   // the chunk's end, and after the last one the last-chunk
};

void Connection::ReplyStreamed(Response res, std::string first, bool keepAlive, unsigned version,
                               bool head) {
  auto s = std::make_shared<Streamed>();
  s->header = http::response<http::empty_body>(static_cast<http::status>(res.status), version);
  s->header.set(http::field::date, HttpDate());
  for (const auto& [k, v] : res.headers) s->header.set(k, v);
  // HTTP/1.0 has no chunks: the end of the connection is the end of the body.
  s->chunked = version >= 11;
  if (!s->chunked) keepAlive = false;
  s->header.keep_alive(keepAlive);
  if (s->chunked) s->header.chunked(true);
  s->next = std::move(res.stream);
  // For HEAD this ends the answer right after the header, and the piece already rendered is
  // dropped.
  s->more = !head;
  s->piece = std::move(first);
  s->serializer.emplace(s->header);
  s->serializer->split(true);
  streamed_ = s;
  Arm(Clock::now() + owner_.limits().writeTimeout);
  http::async_write_header(
      sock_, *s->serializer,
      [self = shared_from_this(), keepAlive](const error_code& ec, std::size_t) {
        if (ec || !self->streamed_->more) {
          self->streamed_.reset();
          return self->Replied(ec, keepAlive);
        }
        self->WritePiece(keepAlive);
      });
}

void Connection::WritePiece(bool keepAlive) {
  if (phase_ == Phase::Closed) {
    streamed_.reset();
    return;
  }
  Streamed& s = *streamed_;
  // On the first call the piece rendered by Reply is still waiting; later calls find it cleared
  // and ask for another.
  if (s.piece.empty()) {
    auto more = NextPiece(s.next, s.piece);
    if (!more) {
      streamed_.reset();
      // Closing without the last-chunk is what tells a client of a chunked answer that it is
      // incomplete.
      return Close();
    }
    s.more = *more;
  }
  std::array<asio::const_buffer, 3> bufs;
  if (s.chunked) {
    // A 26-byte piece is framed as "1a", the bytes, then a line end. If it is the last, the tail
    // also carries the zero chunk; an empty last piece sends the zero chunk alone.
    s.frame = s.piece.empty() ? "" : fmt::format("{:x}\r\n", s.piece.size());
    s.tail = s.piece.empty() ? "" : "\r\n";
    if (!s.more) s.tail += "0\r\n\r\n";
  }
  bufs = {asio::buffer(s.frame), asio::buffer(s.piece), asio::buffer(s.tail)};
  // Each piece gets its own write timeout, so a long answer may take longer in total as long as
  // the client keeps reading.
  Arm(Clock::now() + owner_.limits().writeTimeout);
  asio::async_write(sock_, bufs,
                    [self = shared_from_this(), keepAlive](const error_code& ec, std::size_t) {
                      if (!ec && self->streamed_ && self->streamed_->more) {
                        self->streamed_->piece.clear();
                        return self->WritePiece(keepAlive);
                      }
                      self->streamed_.reset();
                      self->Replied(ec, keepAlive);
                    });
}

void Connection::Replied(const error_code& ec, bool keepAlive) {
  if (ec || !keepAlive || owner_.ShuttingDown()) return Close();
  // Idle must be set before AwaitRequest, because a pipelined request enters BeginHeader directly
  // and needs it to start its header deadline.
  phase_ = Phase::Idle;
  Arm(Clock::now() + owner_.limits().idleTimeout);
  AwaitRequest();
}

void Connection::Close() {
  // Several paths can end up here, such as the deadline and then the read it aborted; only the
  // first does the work.
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Closed;
  Disarm();
  error_code ignored;
  sock_.shutdown(Socket::shutdown_both, ignored);
  // Closing makes pending reads and writes finish with an error, which releases the references
  // their handlers hold.
  sock_.close(ignored);
}

}  // namespace server
