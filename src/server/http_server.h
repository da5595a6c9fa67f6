#pragma once
// The HTTP/1.1 transport of the control API: one thread per connection with blocking reads
// and writes, so a handler that waits (a Remove behind a long check) never stalls another
// connection; routing before dispatch; a graceful shutdown that stops listening, closes idle
// keep-alive connections and waits, with no deadline, for the requests in progress.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "server/response.h"
#include "server/router.h"

namespace server {

// Called on the connection's thread for every request that reached an endpoint.
using Dispatch = std::function<Response(Endpoint, const Query&)>;

class HttpServer {
 public:
  explicit HttpServer(Dispatch dispatch);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens. The error reads like "listen tcp 127.0.0.1:80: bind: address already
  // in use".
  base::Result<boost::asio::ip::tcp::endpoint> Listen(const std::string& addr);
  // Accepts and serves on the calling thread until Shutdown closes the listener (success) or
  // the listener fails (its error). Returns at once when Shutdown came first.
  base::Result<void> Serve();
  // Stops listening, closes idle connections (and new ones silent for 5 s) and waits until
  // every connection has ended. Safe from any thread, before, during or after Serve.
  base::Result<void> Shutdown();

 private:
  enum class ConnState { New, Active, Idle };
  struct Conn {
    boost::asio::ip::tcp::socket sock;
    ConnState state = ConnState::New;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    bool closedByServer = false;
    explicit Conn(boost::asio::ip::tcp::socket s) : sock(std::move(s)) {}
  };

  void StartAccept();
  void OnAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket s);
  void StartConnection(boost::asio::ip::tcp::socket s);
  void RunConnection(std::uint64_t id, std::shared_ptr<Conn> c);
  // Under mu_: joins the threads of connections that have ended.
  std::vector<std::thread> TakeFinishedLocked();
  Response Answer(std::string_view target);

  Dispatch dispatch_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::chrono::milliseconds retryDelay_{0};
  std::optional<boost::system::error_code> acceptFailure_;

  std::mutex mu_;
  std::condition_variable changed_;
  bool shuttingDown_ = false;
  bool serving_ = false;
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns_;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> finished_;
};

}  // namespace server
