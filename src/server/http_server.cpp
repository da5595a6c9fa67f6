#include "server/http_server.h"

#include <sys/socket.h>

#include <cctype>
#include <ctime>
#include <exception>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/fd.h"
#include "logging/logging.h"
#include "server/listen_addr.h"

namespace server {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kBodyLimit = 1024 * 1024;  // bodies are never read, only skipped
// A connection that has not sent its first request this long counts as idle at shutdown.
constexpr auto kNewConnGrace = std::chrono::seconds(5);
constexpr auto kShutdownPoll = std::chrono::milliseconds(50);

std::string Reason(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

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
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

}  // namespace

HttpServer::HttpServer(Dispatch dispatch)
    : dispatch_(std::move(dispatch)), acceptor_(ioc_), retry_(ioc_) {}

HttpServer::~HttpServer() {
  (void)Shutdown();
  std::map<std::uint64_t, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& [id, t] : threads) t.join();
}

base::Result<tcp::endpoint> HttpServer::Listen(const std::string& addr) {
  auto target = ResolveListenAddr(addr);
  if (!target) return base::Fail("listen tcp: {}", target.error());
  const std::string shown = addr.empty() ? ":80" : addr;
  error_code ec;
  tcp::endpoint ep = target->endpoint;
  acceptor_.open(ep.protocol(), ec);
  if (ec && target->wildcard) {
    // No IPv6 on this host: every IPv4 interface instead.
    ep = tcp::endpoint(asio::ip::address_v4::any(), ep.port());
    ec.clear();
    acceptor_.open(ep.protocol(), ec);
  }
  if (ec) return base::Fail("listen tcp {}: socket: {}", shown, Reason(ec));
  base::SetCloseOnExec(acceptor_.native_handle());
  if (target->wildcard && ep.protocol() == tcp::v6()) {
    acceptor_.set_option(asio::ip::v6_only(false), ec);
    ec.clear();
  }
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  ec.clear();
  const char* op = "bind";
  acceptor_.bind(ep, ec);
  if (!ec) {
    op = "listen";
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  }
  tcp::endpoint local;
  if (!ec) {
    op = "getsockname";
    local = acceptor_.local_endpoint(ec);
  }
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
    return base::Fail("listen tcp {}: {}: {}", shown, op, Reason(ec));
  }
  return local;
}

base::Result<void> HttpServer::Serve() {
  {
    std::lock_guard lock(mu_);
    if (shuttingDown_) return base::Ok();
    if (!acceptor_.is_open()) return base::Fail("http: Serve called without a listener");
    serving_ = true;
  }
  StartAccept();
  ioc_.run();
  std::vector<std::thread> done;
  std::optional<error_code> failure;
  {
    std::lock_guard lock(mu_);
    serving_ = false;
    failure = acceptFailure_;
    done = TakeFinishedLocked();
  }
  changed_.notify_all();
  for (auto& t : done) t.join();
  error_code ignored;
  acceptor_.close(ignored);
  if (failure) return base::Fail("accept tcp: {}", Reason(*failure));
  return base::Ok();
}

void HttpServer::StartAccept() {
  acceptor_.async_accept(
      [this](const error_code& ec, tcp::socket s) { OnAccept(ec, std::move(s)); });
}

void HttpServer::OnAccept(const error_code& ec, tcp::socket s) {
  if (ec == asio::error::operation_aborted) return;
  {
    std::lock_guard lock(mu_);
    if (shuttingDown_) return;
  }
  if (ec) {
    if (!TemporaryAcceptError(ec)) {
      std::lock_guard lock(mu_);
      acceptFailure_ = ec;
      error_code ignored;
      acceptor_.close(ignored);
      return;
    }
    // Out of descriptors and the like: back off (5 ms doubling to 1 s) and try again.
    retryDelay_ = retryDelay_.count() == 0
                      ? std::chrono::milliseconds(5)
                      : std::min(retryDelay_ * 2, std::chrono::milliseconds(1000));
    LOG_ERROR("http: Accept error: {}; retrying in {}ms", Reason(ec), retryDelay_.count());
    retry_.expires_after(retryDelay_);
    retry_.async_wait([this](const error_code& wec) {
      if (!wec) StartAccept();
    });
    return;
  }
  retryDelay_ = std::chrono::milliseconds(0);
  base::SetCloseOnExec(s.native_handle());
  // Answers are small and often back to back (pipelined requests): without this, Nagle holds
  // the second answer until the client's delayed ACK of the first, some 40 ms later.
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  StartConnection(std::move(s));
  StartAccept();
}

std::vector<std::thread> HttpServer::TakeFinishedLocked() {
  std::vector<std::thread> out;
  for (auto id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
  return out;
}

void HttpServer::StartConnection(tcp::socket s) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done = TakeFinishedLocked();
    if (shuttingDown_) {
      error_code ignored;
      s.close(ignored);
    } else {
      auto c = std::make_shared<Conn>(std::move(s));
      std::uint64_t id = nextId_++;
      conns_.emplace(id, c);
      try {
        threads_.emplace(id, std::thread([this, id, c] { RunConnection(id, c); }));
      } catch (const std::system_error& e) {
        conns_.erase(id);
        error_code ignored;
        c->sock.close(ignored);
        LOG_ERROR("http: cannot start a connection thread: {}", e.what());
      }
    }
  }
  for (auto& t : done) t.join();
}

Response HttpServer::Answer(std::string_view target) {
  RouteDecision d = Route(target);
  switch (d.kind) {
    case RouteDecision::Kind::Handle:
      return dispatch_(d.endpoint, d.query);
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
    case RouteDecision::Kind::NotFound:
      break;
  }
  return NotFoundResponse();
}

void HttpServer::RunConnection(std::uint64_t id, std::shared_ptr<Conn> c) {
  tcp::socket& sock = c->sock;
  boost::beast::flat_buffer buf;
  auto writeAnswer = [&](const Response& res, unsigned version, bool keepAlive, bool head) {
    http::response<http::string_body> msg{static_cast<http::status>(res.status), version};
    msg.set(http::field::date, HttpDate());
    for (const auto& [k, v] : res.headers) msg.set(k, v);
    msg.body() = res.body;
    msg.keep_alive(keepAlive);
    msg.prepare_payload();
    if (head) msg.body().clear();  // Content-Length stays that of the full answer
    error_code ec;
    http::write(sock, msg, ec);
    return !ec;
  };

  for (;;) {
    error_code ec;
    // Idle (or new) until the first byte of the next request arrives.
    if (buf.size() == 0) {
      std::size_t n = sock.read_some(buf.prepare(4096), ec);
      if (ec) break;
      buf.commit(n);
    }
    {
      // Until its header is complete the request is not in progress: a drain closes a
      // connection stuck in a header (a slow or stalled client) like a silent new one.
      std::lock_guard lock(mu_);
      if (c->closedByServer) break;
      c->state = ConnState::New;
      c->since = std::chrono::steady_clock::now();
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    http::read_header(sock, buf, parser, ec);
    {
      std::lock_guard lock(mu_);
      if (c->closedByServer) break;
      c->state = ConnState::Active;
    }
    if (!ec && boost::beast::iequals(parser.get()[http::field::expect], "100-continue") &&
        !parser.is_done()) {
      http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
      http::write(sock, cont, ec);
    }
    if (!ec && !parser.is_done()) http::read(sock, buf, parser, ec);
    if (ec) {
      if (ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset)
        break;
      Response bad = ec == http::error::header_limit
                         ? ErrorResponse(431, "431 Request Header Fields Too Large")
                     : ec == http::error::body_limit
                         ? ErrorResponse(413, "413 Request Entity Too Large")
                         : ErrorResponse(400, "400 Bad Request");
      writeAnswer(bad, 11, false, false);
      break;
    }
    const auto& req = parser.get();
    Response res;
    try {
      res = Answer(std::string_view(req.target().data(), req.target().size()));
    } catch (const std::exception& e) {
      LOG_ERROR("http: handler for {} failed: {}",
                std::string_view(req.target().data(), req.target().size()), e.what());
      res = ErrorResponse(500, "500 Internal Server Error");
      res.close = true;
    }
    bool keepAlive = req.keep_alive() && !res.close;
    {
      std::lock_guard lock(mu_);
      if (shuttingDown_) keepAlive = false;
    }
    if (!writeAnswer(res, req.version(), keepAlive, req.method() == http::verb::head) || !keepAlive)
      break;
    std::lock_guard lock(mu_);
    if (shuttingDown_) break;
    c->state = ConnState::Idle;
    c->since = std::chrono::steady_clock::now();
  }

  {
    std::lock_guard lock(mu_);
    conns_.erase(id);
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    finished_.push_back(id);
  }
  changed_.notify_all();
}

base::Result<void> HttpServer::Shutdown() {
  {
    std::lock_guard lock(mu_);
    shuttingDown_ = true;
  }
  asio::post(ioc_, [this] {
    error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    for (auto& [id, c] : conns_) {
      bool idle = c->state == ConnState::Idle ||
                  (c->state == ConnState::New && now - c->since >= kNewConnGrace);
      if (idle && !c->closedByServer) {
        c->closedByServer = true;
        // Wakes the connection's blocking read; its thread closes the socket.
        ::shutdown(c->sock.native_handle(), SHUT_RDWR);
      }
    }
    if (conns_.empty() && !serving_) break;
    changed_.wait_for(lock, kShutdownPoll);
  }
  std::vector<std::thread> done = TakeFinishedLocked();
  lock.unlock();
  for (auto& t : done) t.join();
  return base::Ok();
}

}  // namespace server
