/*
 * Accepts connections on one strand, hands each to a Connection with its own strand, and turns
 * parsed requests into responses. Control starts in Serve, which builds the threads and posts the
 * first StartAccept; from then on every accept round arms the next wait or the retry timer until
 * an error or a shutdown ends the chain. Connections call back through Answer for a response and
 * Forget when they end. The flags, the connection table and the accept failure are shared under
 * mu_, and changed_ wakes Serve and Shutdown, which wait there for different conditions.
 */
#include "server/http_server.h"

#include <sys/socket.h>

#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "logging/logging.h"

namespace server {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kLogEvery = std::chrono::seconds(10);
constexpr auto kFirstRetry = std::chrono::milliseconds(5);
// The delays run 5, 10, 20, 40, 80, 160 and then 250 ms, not 320.
constexpr auto kMaxRetry = std::chrono::milliseconds(250);
constexpr int kAcceptBatch = 64;

bool TemporaryAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
    case EAGAIN:
      // The numbers are errno values, so they count only in the system category; the same number
      // in another category is a different error.
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

Response RouteAnswer(const RouteDecision& d) {
  switch (d.kind) {
    case RouteDecision::Kind::Redirect: {
      Response r;
      r.status = 301;
      r.headers = {{"Location", d.location}};
      return r;
    }
    case RouteDecision::Kind::BadRequest: {
      Response r = ErrorResponse(400, "400 Bad Request");
      r.close = true;
      return r;
    }
    case RouteDecision::Kind::Handle:
    case RouteDecision::Kind::NotFound:
      break;
  }
  return NotFoundResponse();
}

// Tells an absent field (nothing) from one present with an empty value. The view points into the
// request and must not outlive it.
std::optional<std::string_view> Field(const Request& req, http::field f) {
  auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

RequestFacts FactsOf(const Request& req) {
  RequestFacts f;
  auto [from, to] = req.equal_range(http::field::authorization);
  for (auto it = from; it != to; ++it)
    f.authorization.emplace_back(it->value().data(), it->value().size());
  f.host = Field(req, http::field::host);
  if (req.count(http::field::host) > 1) f.host = "";  // names no one: refused
  f.hasOrigin = req.count(http::field::origin) > 0;
  auto site = req.find("Sec-Fetch-Site");
  if (site != req.end())
    f.secFetchSite = std::string_view(site->value().data(), site->value().size());
  return f;
}

}  // namespace

// The time moves only when a line is due, so a steady stream of events still logs. With events at
// 0, 3, 7 and 11 s, the first and last are due and the last finds 2 counted; the caller resets the
// count when it logs.
bool HttpServer::RateLimitedLog::Due() {
  auto now = Clock::now();
  if (last && now - *last < kLogEvery) {
    ++unlogged;
    return false;
  }
  last = now;
  return true;
}

HttpServer::HttpServer(Dispatch dispatch, HttpOptions options)
    : dispatch_(std::move(dispatch)),
      options_(std::move(options)),
      listen_(asio::make_strand(ioc_)),
      acceptor_(listen_),
      retry_(listen_) {}

HttpServer::~HttpServer() {
  (void)Shutdown();
}

base::Result<BoundAddress> HttpServer::Listen(const std::string& addr) {
  std::lock_guard listening(listenMu_);
  // Tested with listenMu_ held: Shutdown sets its flag before taking that mutex, so either the
  // flag is seen here or Shutdown waits and closes the listener opened here.
  if (ShuttingDown()) return base::Fail("http: shutting down");
  options_.access.listenAddr = addr;
  auto bound = OpenListener(acceptor_, addr, options_.unixGroup, unixFile_);
  return Listening(std::move(bound));
}

base::Result<BoundAddress> HttpServer::Adopt(int fd, const std::string& addr) {
  std::lock_guard listening(listenMu_);
  if (ShuttingDown()) return base::Fail("http: shutting down");
  options_.access.listenAddr = addr;
  return Listening(AdoptListener(acceptor_, fd, addr, unixFile_));
}

int HttpServer::ListenerFd() {
  std::lock_guard listening(listenMu_);
  return acceptor_.is_open() ? acceptor_.native_handle() : -1;
}

base::Result<BoundAddress> HttpServer::Listening(base::Result<BoundAddress> bound) {
  if (!bound) return bound;
  protocol_ =
      bound->tcp ? Stream(bound->tcp->protocol().family(), IPPROTO_TCP) : Stream(AF_UNIX, 0);
  // Accepts are tried until they would block; the wait for the next one is asynchronous.
  error_code ec;
  acceptor_.non_blocking(true, ec);
  if (ec) return base::Fail("listen: {}", ErrorText(ec));
  return bound;
}

bool HttpServer::ShuttingDown() const {
  // mu_ is not recursive, so this must not be called with it held.
  std::lock_guard lock(mu_);
  return shuttingDown_;
}

base::Result<void> HttpServer::Serve() {
  std::unique_lock lock(mu_);
  if (shuttingDown_) return base::Ok();
  if (!acceptor_.is_open()) return base::Fail("http: Serve called without a listener");
  if (serving_) return base::Fail("http: Serve called twice");
  serving_ = true;
  {
    // mu_ stays held from the flag test until the wait below, so a Shutdown that sees serving_
    // finds the pool and the threads complete. The order is mu_, then stopMu_; Shutdown lets go of
    // mu_ before it takes stopMu_.
    std::lock_guard stop(stopMu_);
    pool_ = std::make_unique<base::WorkerPool>(int(std::max(1u, options_.limits.changeThreads)),
                                               base::WorkerPool::AtStop::Run);
    // Keeps run() from returning while nothing is pending, for instance when the only request in
    // progress is on a worker.
    work_.emplace(asio::make_work_guard(ioc_));
    for (unsigned i = 0; i < std::max(1u, options_.limits.ioThreads); ++i) {
      io_.emplace_back([this] {
        // An exception from a handler leaves run() without stopping the context, so the thread can
        // enter it again; escaping the thread, it would end the process.
        for (;;) {
          try {
            ioc_.run();
            return;
          } catch (const std::exception& e) {
            LOG_ERROR("http: {}", e.what());
          }
        }
      });
    }
  }
  asio::post(listen_, [this] { StartAccept(); });
  changed_.wait(lock, [&] { return shuttingDown_ || acceptFailure_; });
  if (acceptFailure_ && !shuttingDown_) return base::Fail("accept: {}", ErrorText(*acceptFailure_));
  return base::Ok();
}

void HttpServer::StartAccept() {
  acceptor_.async_wait(Acceptor::wait_read, [this](const error_code& ec) {
    // Closing the acceptor aborts a pending wait. A wait that had already completed arrives
    // without that error, hence the second test.
    if (ec == asio::error::operation_aborted || ShuttingDown()) return;
    if (ec) return OnAcceptError(ec);
    // Several at a time, so a burst of connections costs one wake-up.
    for (int i = 0; i < kAcceptBatch; ++i) {
      // With SOCK_CLOEXEC from the start, no probe or host command spawned meanwhile inherits
      // the connection (and holds it open after the agent closed it).
      int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return OnAcceptError(error_code(errno, boost::system::system_category()));
      }
      retryDelay_ = std::chrono::milliseconds(0);
      Admit(fd);
      if (ShuttingDown()) return;
    }
    // Reached when the queue is empty or the batch is used up. With 100 connections waiting, one
    // round takes 64 and the next 36, and other work on the strand, such as the close by Shutdown,
    // can run in between.
    StartAccept();
  });
}

void HttpServer::OnAcceptError(const error_code& ec) {
  if (!TemporaryAcceptError(ec)) {
    {
      std::lock_guard lock(mu_);
      // Stored under mu_ before the wake-up, so that Serve finds it when it tests its condition.
      // No retry is armed: accepting ends here, while open connections carry on.
      acceptFailure_ = ec;
    }
    changed_.notify_all();
    CloseListener();
    return;
  }
  // Out of descriptors and the like: never fatal. Pause (5 ms doubling to 250 ms) and try
  // again; one line per 10 s at most, since the condition may last.
  retryDelay_ = retryDelay_.count() == 0 ? kFirstRetry : std::min(retryDelay_ * 2, kMaxRetry);
  if (acceptLog_.Due()) {
    LOG_ERROR("http: Accept error: {}; retrying in {}ms ({} more since the last line)",
              ErrorText(ec), retryDelay_.count(), std::exchange(acceptLog_.unlogged, 0));
  }
  retry_.expires_after(retryDelay_);
  retry_.async_wait([this](const error_code& wec) {
    // An error means CloseListener cancelled the timer, so the chain must not start again.
    if (!wec) StartAccept();
  });
}

void HttpServer::Admit(int fd) {
  Connection::Socket s(asio::make_strand(ioc_));
  error_code ec;
  // Until this succeeds the descriptor is closed by hand; afterwards the socket owns it and closes
  // it on every return.
  s.assign(*protocol_, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  // Answers are small and often back to back (pipelined requests): without this, Nagle holds
  // the second answer until the client's delayed ACK of the first, some 40 ms later. A Unix
  // socket refuses the option, which does not matter.
  s.set_option(asio::ip::tcp::no_delay(true), ec);
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(mu_);
    // The flag and the insertion share one lock, so the table cannot grow once shutdown has begun
    // and Shutdown can rely on it becoming empty.
    if (shuttingDown_) return;
    if (conns_.size() < options_.limits.maxConnections) {
      std::uint64_t id = nextId_++;
      c = std::make_shared<Connection>(static_cast<ConnectionOwner&>(*this), std::move(s), id);
      conns_.emplace(id, c);
    }
  }
  if (c) {
    // Called without mu_, which the connection's callbacks lock. The table holds only a weak
    // pointer and does not keep the connection alive.
    c->Start();
  } else {
    Refuse(s);
  }
}

// Beyond the limit: a fixed 503 written without waiting (it fits any socket buffer), after
// reading what the client has sent so far so that closing sends a FIN, not a reset.
void HttpServer::Refuse(Connection::Socket& s) {
  static constexpr std::string_view kBody = "503 Service Unavailable: too many connections\n";
  static const std::string kAnswer = fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      kBody.size(), kBody);
  int fd = s.native_handle();
  char scratch[4096];
  // At most 16 reads of 4096 bytes, 64 KiB in all, so a client that keeps sending cannot hold up
  // the accept strand.
  for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
  (void)!::send(fd, kAnswer.data(), kAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  error_code ignored;
  s.close(ignored);
  if (refuseLog_.Due()) {
    LOG_WARNING(
        "http: {} connections open, the limit (agent.api_max_connections); refusing "
        "new ones ({} more since the last line)",
        options_.limits.maxConnections, std::exchange(refuseLog_.unlogged, 0));
  }
}

// Routing comes first, then access, then the handler; each outcome goes to `done`, which for a
// state-changing endpoint is called on a worker thread, after this has returned or even before.
void HttpServer::Answer(const Request& req, std::function<void(Response)> done) {
  std::string_view target(req.target().data(), req.target().size());
  RouteDecision d = Decide(target);
  if (d.kind != RouteDecision::Kind::Handle) return done(RouteAnswer(d));
  if (auto refused = CheckAccess(options_.access, d.access, FactsOf(req)))
    return done(std::move(*refused));
  // The target is copied because a worker may run this after the request is gone.
  auto run = [this, endpoint = d.endpoint, query = std::move(d.query),
              target = std::string(target)]() -> Response {
    try {
      // A std::exception becomes a 500, so `done` is still called and the connection can finish;
      // Shutdown waits for it.
      return dispatch_(endpoint, query);
    } catch (const std::exception& e) {
      LOG_ERROR("http: handler for {} failed: {}", target, e.what());
      Response res = ErrorResponse(500, "500 Internal Server Error");
      res.close = true;
      return res;
    }
  };
  if (d.access == Access::Change) {
    pool_->Post([run = std::move(run), done = std::move(done)] { done(run()); });
  } else {
    done(run());
  }
}

void HttpServer::Forget(std::uint64_t id) {
  bool empty;
  {
    std::lock_guard lock(mu_);
    conns_.erase(id);
    empty = conns_.empty();
  }
  if (empty) changed_.notify_all();
}

// Runs on the strand while serving, or under listenMu_ before that. It may run twice, as after a
// fatal accept error followed by Shutdown.
void HttpServer::CloseListener() {
  error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
}

base::Result<void> HttpServer::Shutdown() {
  bool running;
  {
    std::lock_guard lock(mu_);
    shuttingDown_ = true;
    running = serving_;
  }
  changed_.notify_all();
  // No thread runs the context yet, so a posted close would never execute; the listener is closed
  // directly.
  if (!running) {
    std::lock_guard listening(listenMu_);
    CloseListener();
    unixFile_.Remove();
    return base::Ok();
  }
  asio::post(listen_, [this] {
    CloseListener();
    std::vector<std::shared_ptr<Connection>> open;
    {
      // Strong pointers are collected under the lock and drained after it, since a connection that
      // ends calls Forget, which takes mu_.
      std::lock_guard lock(mu_);
      for (auto& [id, weak] : conns_)
        if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    for (auto& c : open) c->Drain();
  });
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return conns_.empty(); });
  }
  std::lock_guard stop(stopMu_);
  // Without the guard, run() returns once the remaining handlers, the posted close among them, are
  // done. The pool goes after the I/O threads because they post to it, and the cleared vector
  // leaves a second Shutdown nothing to join.
  work_.reset();
  for (auto& t : io_) t.join();
  io_.clear();
  pool_.reset();
  unixFile_.Remove();
  return base::Ok();
}

}  // namespace server
