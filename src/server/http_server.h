#pragma once
// The HTTP/1.1 transport of the control API on a fixed number of threads, whatever the number
// of connections: a few I/O threads run every connection's asynchronous reads and writes,
// read-only handlers run on them directly and state-changing ones on a small worker pool, so a
// handler that waits (a Remove behind a long check) never stalls another connection. Limits:
// open connections (more are answered 503 and closed), time to send a header, idle keep-alive
// time. Routing and the access checks come before dispatch. A graceful shutdown stops
// listening, closes idle connections and waits, with no deadline, for the requests in progress.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "base/worker_pool.h"
#include "server/access.h"
#include "server/connection.h"
#include "server/listener.h"
#include "server/response.h"
#include "server/router.h"

namespace server {

// Called for every request that reached an endpoint and passed its access checks: on an I/O
// thread for read-only endpoints, on a worker for those that change state.
using Dispatch = std::function<Response(Endpoint, const Query&)>;

struct HttpOptions {
  Limits limits;
  // Its listen address is set by Listen.
  AccessPolicy access;
  // The group of a Unix socket; empty: the agent's own.
  std::string unixGroup;
};

class HttpServer : private ConnectionOwner {
 public:
  explicit HttpServer(Dispatch dispatch, HttpOptions options = {});
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens. The error reads like "listen tcp 127.0.0.1:80: bind: address already
  // in use".
  base::Result<BoundAddress> Listen(const std::string& addr);
  // Instead of Listen: serves on a listening socket an earlier process of the agent bound for
  // `addr` (a restart in place).
  base::Result<BoundAddress> Adopt(int fd, const std::string& addr);
  // The listening socket's descriptor, -1 without one (the restart hands it over).
  int ListenerFd();
  // Starts the threads and accepts until Shutdown begins (success) or the listener fails (its
  // error); connections go on being served until Shutdown. Returns at once when Shutdown came
  // first.
  base::Result<void> Serve();
  // Stops listening, closes idle connections (and those without a whole header after the
  // drain grace), waits until every connection has ended, stops the threads and removes a Unix
  // socket file. Safe from any thread but the server's own, before, during or after Serve.
  base::Result<void> Shutdown();

 private:
  struct RateLimitedLog {
    std::optional<std::chrono::steady_clock::time_point> last;
    std::uint64_t unlogged = 0;
    // True when a line is due (the first, or 10 s after the last); counts the others.
    bool Due();
  };

  const Limits& limits() const override { return options_.limits; }
  bool ShuttingDown() const override;
  void Answer(const Request& req, std::function<void(Response)> done) override;
  void Forget(std::uint64_t id) override;

  // The protocol and non-blocking mode of a listener just opened or adopted (listenMu_ held).
  base::Result<BoundAddress> Listening(base::Result<BoundAddress> bound);
  void StartAccept();
  void OnAcceptError(const boost::system::error_code& ec);
  // Serves the accepted descriptor, or answers 503 beyond the connection limit.
  void Admit(int fd);
  void Refuse(Connection::Socket& s);
  void CloseListener();

  Dispatch dispatch_;
  HttpOptions options_;
  boost::asio::io_context ioc_;
  // The listener, its retry timer and their handlers run on this strand only: the I/O
  // threads would otherwise close the listener on one thread while another starts a wait.
  boost::asio::strand<boost::asio::io_context::executor_type> listen_;
  Acceptor acceptor_;
  std::optional<Stream> protocol_;  // that of the listener, for the accepted sockets
  boost::asio::steady_timer retry_;
  UnixSocketFile unixFile_;
  std::chrono::milliseconds retryDelay_{0};
  RateLimitedLog acceptLog_;
  RateLimitedLog refuseLog_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool shuttingDown_ = false;
  bool serving_ = false;
  std::optional<boost::system::error_code> acceptFailure_;
  std::uint64_t nextId_ = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> conns_;

  std::mutex stopMu_;  // held while the threads are stopped, so a second Shutdown waits too
  // Before Serve, Listen (tried again while an address is in use) and Shutdown use the
  // listener from different threads: this keeps them apart. Once serving, the listener
  // belongs to its strand.
  std::mutex listenMu_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> io_;
  std::unique_ptr<base::WorkerPool> pool_;
};

}  // namespace server
