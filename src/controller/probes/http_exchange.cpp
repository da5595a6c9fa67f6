#include "controller/probes/network_exchange.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "base/quote.h"

namespace controller::netcheck {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// The answer's header may not exceed this; a health answer needs far less.
constexpr std::uint32_t kMaxHeader = 16 * 1024;

tcp::endpoint EndpointOf(const HttpCheck& c) {
  return {AsioAddress(c.addr), c.port};
}

bool IsLoopback(const base::IPAddr& a) {
  if (auto v4 = a.To4()) return (*v4)[0] == 127;
  auto b = a.To16();
  return std::all_of(b.begin(), b.begin() + 15, [](auto x) { return x == 0; }) && b[15] == 1;
}

// Reads an answer keeping only what a check looks at: the status, and the first 64 kB of the
// body (read only for a check with a body text). The header's fields are parsed and let go:
// a parser that kept them would allocate each.
class AnswerParser final : public http::basic_parser<false> {
 public:
  int status = 0;
  std::string body;
  bool Full() const { return body.size() >= kHttpBodyWindow; }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override {
    status = code;
  }
  void on_field_impl(http::field, beast::string_view, beast::string_view,
                     beast::error_code&) override {}
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view s, beast::error_code& ec) override {
    body.append(s.data(), std::min(s.size(), kHttpBodyWindow - body.size()));
    if (Full()) ec = http::error::body_limit;  // the rest is not read
    return s.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view s,
                                 beast::error_code& ec) override {
    return on_body_impl(s, ec);
  }
  void on_finish_impl(beast::error_code&) override {}
};

// One check: connect, (handshake,) request, the answer's header and, with a body text, up to
// 64 kB of its body. Every step's handler holds the check alive; the deadline closes the
// socket, which ends whatever step is waiting.
class HttpExchange final : public Exchange, public std::enable_shared_from_this<HttpExchange> {
 public:
  HttpExchange(Owner& owner, std::uint64_t id, std::shared_ptr<const HttpCheck> check,
               std::chrono::nanoseconds limit, ProbeDone done)
      : Exchange(owner, id, limit, std::move(done)), check_(std::move(check)), sock_(owner.io) {}

  void Run() {
    if (check_->tls) {
      std::string error;
      auto* ctx = owner_.tls.For(*check_, error);
      if (!ctx) return Finish(CheckResult::Fail(error));
      tls_.emplace(std::move(sock_), *ctx);
      SSL* h = tls_->native_handle();
      if (!check_->host.empty()) {
        SSL_set_tlsext_host_name(h, check_->host.c_str());
        if (!check_->insecure) SSL_set1_host(h, check_->host.c_str());
      } else if (!check_->insecure) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), check_->addr.String().c_str());
      }
    }
    if (!tls_) return ConnectAndSend();
    Socket().async_connect(EndpointOf(*check_), [self = shared_from_this()](beast::error_code ec) {
      self->Connected(ec);
    });
  }

  // One deadline for every step of the check: the socket closes, which ends whatever step is
  // waiting.
  void Expire() override {
    timedOut_ = true;
    beast::error_code ignored;
    Socket().close(ignored);
  }

  // Shutdown: the socket closes and the waiting step ends with the stopped text.
  void Cancel() override {
    stopped_ = true;
    beast::error_code ignored;
    Socket().close(ignored);
  }

 private:
  tcp::socket& Socket() { return tls_ ? tls_->next_layer() : sock_; }
  // Runs `f` with the stream the check speaks over: the socket, or TLS over it.
  template <class F>
  void WithStream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(sock_);
    }
  }

  // TLS only: plain HTTP connects in ConnectAndSend.
  void Connected(beast::error_code ec) {
    if (ec) return Failed(ec);
    tls_->async_handshake(ssl::stream_base::client,
                          [self = shared_from_this()](beast::error_code ec) {
                            if (ec) return self->Failed(ec);
                            self->Send();
                          });
  }

  void FormatRequest() {
    fmt::format_to(
        std::back_inserter(request_),
        "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: vipagent-check\r\nConnection: close\r\n\r\n",
        check_->target, check_->HostHeader());
  }

  void Send() {
    FormatRequest();
    SendFrom(0);
  }

  // Writes the request from byte `sent` on, through the loop.
  void SendFrom(std::size_t sent) {
    WithStream([this, sent](auto& stream) {
      asio::async_write(stream, asio::buffer(request_.data() + sent, request_.size() - sent),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return self->Failed(ec);
                          self->ReadHeader();
                        });
    });
  }

  // Plain HTTP without the loop's round trips for the connection: the socket is connected
  // and the request written at once. To a server on this host the handshake completes within
  // connect's own call, so the write goes through and the loop only waits for the answer: no
  // wait for writability, no poll or SO_ERROR read. Where the handshake is still under way the
  // write finds it so (EAGAIN) and the loop waits for the socket to become writable, then
  // writes again; a failed connection's error comes back from that write as from SO_ERROR.
  // The socket is opened by asio (a descriptor it made is closed without an epoll_ctl DEL,
  // one it was handed is not) and set non-blocking once, before connect.
  void ConnectAndSend() {
    auto to = EndpointOf(*check_);
    beast::error_code ec;
    sock_.open(to.protocol(), ec);  // its one epoll ADD
    if (!ec) sock_.non_blocking(true, ec);
    if (ec) return Failed(ec);
    if (::connect(sock_.native_handle(), to.data(), to.size()) != 0 && errno != EINPROGRESS)
      return Failed(LastError());
    FormatRequest();
    TrySend();
  }

  void TrySend() {
    ssize_t n = ::send(sock_.native_handle(), request_.data(), request_.size(), MSG_NOSIGNAL);
    if (n == ssize_t(request_.size())) return ReadHeader();
    if (n >= 0) return SendFrom(std::size_t(n));  // a part: the rest through the loop
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Failed(LastError());
    sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Failed(ec);
      self->TrySend();
    });
  }

  static beast::error_code LastError() { return {errno, asio::error::get_system_category()}; }

  void ReadHeader() {
    parser_.header_limit(kMaxHeader);
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());  // only 64 kB are read
    auto read = [this] {
      WithStream([this](auto& stream) {
        http::async_read_header(stream, buf_, parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                  if (ec) return self->Failed(ec);
                                  self->HeaderRead();
                                });
      });
    };
    if (tls_) return read();
    // The answer is not there yet: waiting for it first spares the read that would find the
    // socket empty (a system call per check).
    sock_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this(), read](beast::error_code ec) {
                       if (ec) return self->Failed(ec);
                       read();
                     });
  }

  void HeaderRead() {
    status_ = parser_.status;
    if (!check_->StatusPasses(status_) || !check_->body)
      return Finish(
          {check_->StatusPasses(status_), fmt::format("{} answered {}", check_->Url(), status_)});
    parser_.body.reserve(4096);
    WithStream([this](auto& stream) {
      http::async_read(stream, buf_, parser_,
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         // A body cut at 64 kB or by the closing connection is searched as it came.
                         if (ec && !self->parser_.Full() && ec != http::error::end_of_stream &&
                             ec != asio::error::eof)
                           return self->Failed(ec);
                         self->BodyRead();
                       });
    });
  }

  void BodyRead() {
    if (parser_.body.find(*check_->body) != std::string::npos)
      return Finish(CheckResult::Pass(fmt::format("{} answered {}", check_->Url(), status_)));
    Finish(CheckResult::Fail(fmt::format("{} answered {} without {} in the first 64 kB of its body",
                                         check_->Url(), status_, base::GoQuote(*check_->body))));
  }

  void Failed(beast::error_code ec) {
    if (stopped_) return Finish(CheckResult::Fail(kStopped));
    if (timedOut_) return Finish(CheckResult::Fail(NoAnswerWithin(limit_)));
    if (ec.category() == asio::error::get_ssl_category() ||
        ec.category() == ssl::error::get_stream_category()) {
      long verify = tls_ ? SSL_get_verify_result(tls_->native_handle()) : X509_V_OK;
      if (verify != X509_V_OK)
        return Finish(CheckResult::Fail(fmt::format("TLS: certificate verify failed ({})",
                                                    X509_verify_cert_error_string(verify))));
      return Finish(CheckResult::Fail(fmt::format("TLS: {}", Lower(ec.message()))));
    }
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category())
      return Finish(CheckResult::Fail(
          fmt::format("{} gave a bad answer: {}", check_->Url(), Lower(ec.message()))));
    Finish(CheckResult::Fail(Lower(ec.message())));
  }

  void Finish(CheckResult r) {
    if (Ended()) return;
    beast::error_code ignored;
    // To a server on this host the connection ends with a reset: neither side then keeps it
    // in TIME_WAIT (tens of thousands of sockets at thousands of checks a second), and the
    // closing handshake's segments are not sent. Elsewhere it closes as clients do.
    if (loopback_ && Socket().is_open())
      Socket().set_option(asio::socket_base::linger(true, 0), ignored);
    Socket().close(ignored);
    Report(std::move(r));
  }

  std::shared_ptr<const HttpCheck> check_;
  const bool loopback_ = IsLoopback(check_->addr);
  tcp::socket sock_;
  std::optional<ssl::stream<tcp::socket>> tls_;
  // The request, in the check's own memory (no allocation unless it is unusually long).
  fmt::basic_memory_buffer<char, 192> request_;
  beast::flat_buffer buf_;
  AnswerParser parser_;
  int status_ = 0;
  bool stopped_ = false;
  bool timedOut_ = false;
};

}  // namespace

ssl::context* TlsContexts::For(const HttpCheck& c, std::string& error) {
  std::string key = c.insecure ? std::string("\0insecure", 9) : c.caFile;
  struct stat sb {};
  std::int64_t mtime = 0;
  if (!c.caFile.empty()) {
    if (::stat(c.caFile.c_str(), &sb) != 0) {
      error = fmt::format("TLS: cannot read the CA file {}", c.caFile);
      return nullptr;
    }
    mtime = std::int64_t(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec;
  }
  auto it = contexts_.find(key);
  if (it != contexts_.end() && it->second.mtime == mtime) return it->second.ctx.get();
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  if (c.insecure) {
    ctx->set_verify_mode(ssl::verify_none);
  } else {
    ctx->set_verify_mode(ssl::verify_peer);
    if (c.caFile.empty()) {
      ctx->set_default_verify_paths(ec);
    } else {
      ctx->load_verify_file(c.caFile, ec);
    }
    if (ec) {
      error = fmt::format("TLS: cannot load {}: {}",
                          c.caFile.empty() ? std::string("the system's CA certificates") : c.caFile,
                          ec.message());
      return nullptr;
    }
  }
  auto* out = ctx.get();
  contexts_[key] = {std::move(ctx), mtime};
  return out;
}

void StartHttp(Owner& owner, std::uint64_t id, std::shared_ptr<const HttpCheck> check,
               std::chrono::nanoseconds limit, ProbeDone done) {
  auto x =
      std::allocate_shared<HttpExchange>(std::pmr::polymorphic_allocator<HttpExchange>(&owner.pool),
                                         owner, id, std::move(check), limit, std::move(done));
  owner.Track(x);
  x->Run();
}

}  // namespace controller::netcheck
