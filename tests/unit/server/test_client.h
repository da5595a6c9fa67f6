#pragma once
// A small HTTP/1.1 client for the server tests: a blocking loopback socket whose every read
// and write is bounded by a socket time-out, and Beast's parser for the answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "base/fd.h"

namespace server::testing {

struct Reply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keepAlive = false;

  // The value of a header (name compared without letter case), or nothing.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (boost::beast::iequals(k, boost::beast::string_view(name.data(), name.size()))) return v;
    return std::nullopt;
  }
};

// Requests carry "Host: 127.0.0.1:<port>" (or "localhost" on a Unix socket), as curl sends it,
// unless SetHost changes or drops it.
class Client {
 public:
  explicit Client(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10))
      : host_("127.0.0.1:" + std::to_string(port)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Connect(AF_INET, reinterpret_cast<sockaddr*>(&sa), sizeof sa, limit);
  }
  explicit Client(const std::string& unixPath,
                  std::chrono::milliseconds limit = std::chrono::seconds(10))
      : host_("localhost") {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, unixPath.data(), std::min(unixPath.size(), sizeof sa.sun_path - 1));
    Connect(AF_UNIX, reinterpret_cast<sockaddr*>(&sa), sizeof sa, limit);
  }
  bool Connected() const { return connected_; }
  void SetHost(std::optional<std::string> host) { host_ = std::move(host); }

  bool Write(std::string_view raw) {
    while (!raw.empty()) {
      ssize_t n = ::send(fd_.get(), raw.data(), raw.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      raw.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one answer; nothing on time-out, close or a malformed answer.
  std::optional<Reply> Read(bool toHead = false) {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.skip(toHead);
    parser.eager(true);
    for (;;) {
      if (!pending_.empty()) {
        boost::beast::error_code ec;
        std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (ec && ec != boost::beast::http::error::need_more) return std::nullopt;
        if (parser.is_done()) break;
        if (used > 0 && !pending_.empty()) continue;
      }
      char buf[4096];
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n < 0) return std::nullopt;
      if (n == 0) {
        boost::beast::error_code ec;
        parser.put_eof(ec);
        if (ec || !parser.is_done()) return std::nullopt;
        break;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    const auto& msg = parser.get();
    Reply r;
    r.status = msg.result_int();
    for (const auto& f : msg)
      r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = msg.body();
    r.keepAlive = msg.keep_alive();
    return r;
  }

  std::optional<Reply> Request(std::string_view method, std::string_view target,
                               std::string_view extraHeaders = "", std::string_view body = "") {
    std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    if (host_) raw += "Host: " + *host_ + "\r\n";
    raw += std::string(extraHeaders);
    if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n";
    raw += body;
    if (!Write(raw)) return std::nullopt;
    return Read(method == "HEAD");
  }

  // True when the server closed the connection (end of stream or reset) within the socket
  // time-out; false when data arrived or the time-out passed.
  bool WaitClosed() {
    if (!pending_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_.get(), &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  void Connect(int family, const sockaddr* sa, socklen_t len, std::chrono::milliseconds limit) {
    fd_.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_.get(), sa, len) == 0;
  }

  base::UniqueFd fd_;
  std::optional<std::string> host_;
  bool connected_ = false;
  std::string pending_;
};

// A single request on a fresh connection.
template <class Address>
std::optional<Reply> Fetch(const Address& addr, std::string_view method, std::string_view target,
                           std::string_view extraHeaders = "") {
  Client c(addr);
  if (!c.Connected()) return std::nullopt;
  return c.Request(method, target, extraHeaders);
}

}  // namespace server::testing
