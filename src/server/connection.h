#pragma once
// One connection of the control API: HTTP/1.1 with keep-alive and pipelining, asynchronous
// reads and writes on the connection's strand, and one deadline at a time: the header's
// (from the accept or the request's first byte), the idle keep-alive one, or the write's.
// A request in progress (its header whole, its answer not yet written) has no deadline.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "server/listener.h"
#include "server/response.h"

namespace server {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

struct Limits {
  std::size_t maxConnections = 256;
  // From the accept (or from the first byte of a later request) to the end of its header.
  std::chrono::milliseconds headerTimeout{10'000};
  // Between an answer and the first byte of the next request.
  std::chrono::milliseconds idleTimeout{60'000};
  // To write an answer, and to read a body after its header.
  std::chrono::milliseconds writeTimeout{10'000};
  // At shutdown, a connection that has been this long without a whole header is closed.
  std::chrono::milliseconds drainGrace{5'000};
  unsigned ioThreads = 4;
  unsigned changeThreads = 4;
};

// What a connection needs of the server that accepted it.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  virtual const Limits& limits() const = 0;
  virtual bool ShuttingDown() const = 0;
  // Answers a request; `done` may be called later, on another thread.
  virtual void Answer(const Request& req, std::function<void(Response)> done) = 0;
  // The connection with this id has ended.
  virtual void Forget(std::uint64_t id) = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Executor = boost::asio::strand<boost::asio::io_context::executor_type>;
  using Socket = boost::asio::basic_stream_socket<Stream, Executor>;

  Connection(ConnectionOwner& owner, Socket sock, std::uint64_t id);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Begins reading the first request. Any thread.
  void Start();
  // At shutdown: closes the connection when idle, or when it has been without a whole header
  // for the drain grace (at once or when the grace ends). Any thread.
  void Drain();

 private:
  using Clock = std::chrono::steady_clock;
  enum class Phase { New, Header, Active, Idle, Closed };

  void AwaitRequest();
  void BeginHeader();
  void ReadHeader();
  void OnHeader(const boost::system::error_code& ec);
  void ReadBody();
  void OnRequest();
  void Reply(Response res, bool keepAlive);
  // A streamed answer: the header, then one piece of the body per write.
  void ReplyStreamed(Response res, std::string first, bool keepAlive, unsigned version, bool head);
  void WritePiece(bool keepAlive);
  // After the whole answer is written: the next request, or the close.
  void Replied(const boost::system::error_code& ec, bool keepAlive);
  void OnReadError(const boost::system::error_code& ec);
  void Arm(Clock::time_point deadline);
  void Disarm();
  void Close();

  ConnectionOwner& owner_;
  Socket sock_;
  boost::asio::steady_timer timer_;
  std::uint64_t id_;
  std::uint64_t timerGeneration_ = 0;
  std::optional<Clock::time_point> deadline_;
  Phase phase_ = Phase::New;
  Clock::time_point began_ = Clock::now();
  boost::beast::flat_buffer buf_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::shared_ptr<boost::beast::http::response<boost::beast::http::string_body>> out_;
  struct Streamed;
  std::shared_ptr<Streamed> streamed_;
};

}  // namespace server
