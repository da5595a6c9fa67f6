/*
 * Serves canned HTTP/1.1 answers over plain sockets or OpenSSL and builds the JSON bodies for
 * them. The constructor binds a loopback port and starts one accepting thread, which hands each
 * connection to a thread of its own; that thread reads one GET, asks answerFor for the answer,
 * writes it and closes. The test thread changes answers and reads the recorded requests at the
 * same time, so mu_ guards the tables, the records and the list of threads. Shutdown relies on
 * stop_, which the accept loop and the plain-text reading loop poll and a delayed answer waits on.
 */
#include "fake_consul.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

namespace fakeconsul {
namespace {

using nlohmann::json;

// Waits at most `ms` for `fd` to become readable.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A closed or broken connection also counts as readable, so the caller's next read gets to see
  // the end or the error. A timeout and a failed poll both give false.
  return ::poll(&p, 1, ms) > 0;
}

// send may take only part of the data, hence the loop. When the client has gone, the rest is
// dropped silently.
void writeAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// The X-Consul-Token header of a request head; "" without one.
std::string tokenOf(const std::string& head) {
  // Header names are case-insensitive, so the search runs on a lowered copy. The copy has the same
  // length, so its offsets also fit head, from which the token is cut with its case intact.
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  // The leading line break ties the match to the start of a header line, so the same text inside
  // another header's value is not taken.
  auto at = lower.find("\r\nx-consul-token:");
  if (at == std::string::npos) return "";
  auto begin = at + 18;
  auto end = head.find("\r\n", begin);
  std::string v = head.substr(begin, end - begin);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

}  // namespace

// Defined only here, so the header needs no OpenSSL. The shared_ptr member allows that, because
// its deleter is fixed where the object is made.
struct FakeConsul::TlsContext {
  SSL_CTX* ctx = nullptr;
  ~TlsContext() { SSL_CTX_free(ctx); }
};

FakeConsul::FakeConsul(std::optional<Tls> tls) {
  if (tls) {
    // SSL_write writes without MSG_NOSIGNAL: a client gone early must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    // The holder exists before the context is filled, so a throw below still frees the SSL_CTX.
    tls_ = std::make_shared<TlsContext>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    if (!tls_->ctx || SSL_CTX_use_certificate_chain_file(tls_->ctx, tls->cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_->ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("TLS server certificate");
    if (!tls->clientCa.empty()) {
      if (SSL_CTX_load_verify_locations(tls_->ctx, tls->clientCa.c_str(), nullptr) != 1)
        throw std::runtime_error("TLS client CA");
      // VERIFY_PEER alone would let a client without a certificate through; the second flag turns
      // that into a failed handshake.
      SSL_CTX_set_verify(tls_->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_) throw std::runtime_error("socket");
  // The port stays 0, so the kernel picks a free one and getsockname reads it back. Several fakes
  // can therefore run side by side.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listener_.get(), 64) != 0)
    throw std::runtime_error("bind/listen");
  socklen_t len = sizeof sa;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // Started last, because the loop uses the listener and tls_ at once, and a throw after this
  // point would destroy a running thread object.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeConsul::~FakeConsul() {
  // The order matters: signal the stop, then join the acceptor so that no new connection threads
  // appear, then join those that exist.
  stop_.Give();
  acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    // The threads are moved out so that they are joined without mu_ held. A connection thread
    // takes mu_ in answerFor, and joining it under the lock would deadlock.
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
}

std::string FakeConsul::addr() const {
  return fmt::format("{}://127.0.0.1:{}/v1", tls_ ? "https" : "http", port_);
}

void FakeConsul::requireToken(std::string token) {
  std::lock_guard lock(mu_);
  requiredToken_ = std::move(token);
}

std::vector<std::string> FakeConsul::tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

void FakeConsul::set(const std::string& path, Answer a) {
  std::lock_guard lock(mu_);
  answers_[path] = std::move(a);
}

void FakeConsul::clear(const std::string& path) {
  std::lock_guard lock(mu_);
  answers_.erase(path);
}

std::vector<std::string> FakeConsul::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

void FakeConsul::clearTargets() {
  std::lock_guard lock(mu_);
  targets_.clear();
}

void FakeConsul::acceptLoop() {
  while (!stop_.Given()) {
    // The short wait bounds how long the destructor waits for this loop: stop_ is looked at again
    // about every 20 ms.
    if (!readable(listener_.get(), 20)) continue;
    base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    std::lock_guard lock(mu_);
    // The thread owns the descriptor, which closes when serve returns. The lambda is mutable
    // because a const capture could not be moved from.
    conns_.emplace_back([this, c = std::move(conn)]() mutable { serve(std::move(c)); });
  }
}

Answer FakeConsul::answerFor(const std::string& target, const std::string& token) {
  // Without a query, find gives npos and the whole target is the path. For "/v1/agent/checks?x=1"
  // the path is "/v1/agent/checks", while targets_ keeps the full text.
  std::string path = target.substr(0, target.find('?'));
  std::lock_guard lock(mu_);
  // Recorded before the token check, so refused requests appear in targets() and tokens() too.
  targets_.push_back(target);
  tokens_.push_back(token);
  // Comes before the table, so a bad token gets 403 even for a path that has an answer set.
  if (requiredToken_ && token != *requiredToken_) return {403, "ACL not found"};
  if (auto it = answers_.find(path); it != answers_.end()) return it->second;
  // What a real agent answers for a node or service it does not know.
  if (path.starts_with("/v1/catalog/node/")) return {200, "null"};
  if (path == "/v1/agent/checks") return {200, "{}"};
  if (path.starts_with("/v1/health/checks/")) return {200, "[]"};
  return {404, "404 page not found\n"};
}

void FakeConsul::serve(base::UniqueFd conn) {
  // Bounded: a client that stalls in the handshake is dropped after a few seconds.
  timeval limit{5, 0};
  ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Declared after conn, so the SSL object is freed before its socket is closed.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, &SSL_free);
  if (tls_) {
    ssl.reset(SSL_new(tls_->ctx));
    SSL_set_fd(ssl.get(), conn.get());
    if (SSL_accept(ssl.get()) != 1) return;  // no certificate, or one nobody trusts
  }
  auto recvSome = [&](char* buf, int size) -> ssize_t {
    if (ssl) return SSL_read(ssl.get(), buf, size);
    return ::recv(conn.get(), buf, std::size_t(size), 0);
  };
  std::string req;
  char buf[4096];
  // Bounded: a client that never finishes its request is dropped after a few seconds.
  for (int i = 0; i < 100 && req.find("\r\n\r\n") == std::string::npos; ++i) {
    if (stop_.Given()) return;
    // Plain connections wait 50 ms a round, at most 100 rounds or 5 seconds, and notice a stop in
    // between. TLS skips the poll, because OpenSSL may already hold decrypted bytes that the
    // socket no longer shows; there the receive timeout sets the limit.
    if (!ssl && !readable(conn.get(), 50)) continue;
    ssize_t n = recvSome(buf, sizeof buf);
    if (n <= 0) return;
    req.append(buf, static_cast<std::size_t>(n));
  }
  auto sp1 = req.find(' ');
  auto sp2 = sp1 == std::string::npos ? sp1 : req.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return;
  // Other methods are cut off without an answer and are not recorded.
  if (req.substr(0, sp1) != "GET") return;
  // For "GET /v1/x HTTP/1.1" the spaces are at 3 and 9, so the target is the 5 characters from 4.
  // The + 2 keeps the line break of the last header, which tokenOf looks for as the end of the
  // value.
  Answer a = answerFor(req.substr(sp1 + 1, sp2 - sp1 - 1),
                       tokenOf(req.substr(0, req.find("\r\n\r\n") + 2)));
  // Waiting on stop_ instead of sleeping lets the destructor finish without sitting out a long
  // delay.
  if (a.delay.count() > 0 && stop_.WaitFor(a.delay)) return;
  std::string out = fmt::format(
      "HTTP/1.1 {} X\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      a.status, a.body.size(), a.body);
  if (ssl) {
    SSL_write(ssl.get(), out.data(), int(out.size()));
    SSL_shutdown(ssl.get());
  } else {
    writeAll(conn.get(), out);
  }
}

std::string catalogJson(const std::string& node, const std::vector<Service>& services) {
  // Starts as an object so that an empty service list gives {} and not null. Services are keyed by
  // ID, so of two with the same ID the later one stays.
  json svcs = json::object();
  for (const auto& s : services) {
    svcs[s.id] = {{"ID", s.id},
                  {"Service", s.name},
                  {"Tags", s.tags},
                  {"Address", ""},
                  {"Meta", json::object()},
                  {"Port", 8080},
                  {"Weights", {{"Passing", 1}, {"Warning", 1}}},
                  {"EnableTagOverride", false},
                  {"CreateIndex", 12},
                  {"ModifyIndex", 12}};
  }
  json doc = {{"Node",
               {{"ID", "40e4a748-2192-161a-0510-9bf59fe950b5"},
                {"Node", node},
                {"Address", "10.0.0.5"},
                {"Datacenter", "dc1"},
                {"TaggedAddresses", {{"lan", "10.0.0.5"}}},
                {"Meta", {{"consul-network-segment", ""}}}}},
              {"Services", svcs}};
  return doc.dump();
}

namespace {
// Without an ID of its own a check gets one from its service: "web" gives "service:web".
json checkJson(const Check& c) {
  return {{"Node", c.node},
          {"CheckID", c.checkId.empty() ? "service:" + c.service : c.checkId},
          {"Name", "Service '" + c.service + "' check"},
          {"Status", c.status},
          {"Notes", ""},
          {"Output", "HTTP GET http://localhost:8080/health: 200 OK"},
          {"ServiceID", c.service},
          {"ServiceName", c.service},
          {"ServiceTags", {"enable_beacon"}},
          {"Type", "http"},
          {"Definition", json::object()},
          {"CreateIndex", 20},
          {"ModifyIndex", 21}};
}
}  // namespace

std::string agentChecksJson(const std::vector<Check>& checks) {
  json doc = json::object();
  int i = 0;
  for (const auto& c : checks) {
    // The number keeps several unnamed checks of one service apart as keys. Unnamed web, then "x",
    // then unnamed web become "service:web:1", "x" and "service:web:2", since i grows only for
    // unnamed ones.
    std::string id = c.checkId.empty() ? fmt::format("service:{}:{}", c.service, ++i) : c.checkId;
    json j = checkJson(c);
    // Replaces the unnumbered ID from checkJson so that the member agrees with its key.
    // healthChecksJson keeps the unnumbered form, so a check meant to match in both needs an
    // explicit ID.
    j["CheckID"] = id;
    doc[id] = j;
  }
  return doc.dump();
}

std::string healthChecksJson(const std::vector<Check>& checks) {
  json doc = json::array();
  for (const auto& c : checks) doc.push_back(checkJson(c));
  return doc.dump();
}

}  // namespace fakeconsul
