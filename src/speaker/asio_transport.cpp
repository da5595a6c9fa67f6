/*
 * Opens outgoing TCP connections without blocking, with the TTL and TCP-MD5 settings put on the
 * socket first. Dial creates a state shared by the connect handler and the returned AsioDial:
 * success moves the socket into a Connection, and destroying the AsioDial abandons the attempt.
 * Setup errors come back from Dial itself, connect errors through the callback. The shared state
 * has no lock, so the handler and the destruction must not run at the same time.
 */
#include "speaker/asio_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "base/fd.h"
#include "speaker/connection.h"

namespace speaker {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

struct DialState {
  explicit DialState(asio::io_context& io) : socket(io) {}
  asio::ip::tcp::socket socket;
  Transport::Connected done;
  bool abandoned = false;
};

class AsioDial : public PendingDial {
 public:
  explicit AsioDial(std::shared_ptr<DialState> state) : state_(std::move(state)) {}
  ~AsioDial() override {
    // The connect's handler still holds the state; it sees the mark and does nothing.
    state_->abandoned = true;
    // Frees what the callback captured now, not when the cancelled connect completes.
    state_->done = nullptr;
    error_code ec;
    // Ends a connect in progress. After a success the socket has already moved into the
    // Connection, which this close does not touch.
    state_->socket.close(ec);
  }

 private:
  std::shared_ptr<DialState> state_;
};

}  // namespace

// SetMd5 checks a key against kMaxMd5Key and then copies it into the kernel's fixed array, so the
// two sizes must agree.
static_assert(kMaxMd5Key == TCP_MD5SIG_MAXKEYLEN);

namespace {

error_code SetInt(int fd, int level, int name, int value) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0)
    return error_code(errno, boost::system::system_category());
  return {};
}

// The key for one peer address. An IPv6 socket (a dual-stack listener) sees an IPv4 peer
// under its mapped address.
error_code SetMd5(int fd, bool v6, const SocketOptions::Md5& md5) {
  if (md5.key.empty() || md5.key.size() > kMaxMd5Key)
    return make_error_code(boost::system::errc::invalid_argument);
  tcp_md5sig sig{};
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&sig.tcpm_addr);
    a->sin6_family = AF_INET6;
    auto b = md5.peer.To16();
    std::memcpy(&a->sin6_addr, b.data(), b.size());
  } else {
    auto b = md5.peer.To4();
    if (!b) return make_error_code(boost::system::errc::address_family_not_supported);
    auto* a = reinterpret_cast<sockaddr_in*>(&sig.tcpm_addr);
    a->sin_family = AF_INET;
    std::memcpy(&a->sin_addr, b->data(), b->size());
  }
  sig.tcpm_keylen = static_cast<std::uint16_t>(md5.key.size());
  std::memcpy(sig.tcpm_key, md5.key.data(), md5.key.size());
  int rc = setsockopt(fd, IPPROTO_TCP, TCP_MD5SIG, &sig, sizeof sig);
  // The key leaves no copy on the stack.
  explicit_bzero(sig.tcpm_key, sizeof sig.tcpm_key);
  // errno still belongs to setsockopt here; a call added in between must not change it.
  if (rc != 0) return error_code(errno, boost::system::system_category());
  return {};
}

error_code Apply(int fd, const SocketOptions& options) {
  int domain = 0;
  socklen_t len = sizeof domain;
  // The socket's own family picks the option level, not the peer's address: a dual-stack listener
  // needs the IPv6 options even for IPv4 peers.
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0)
    return error_code(errno, boost::system::system_category());
  const bool v6 = domain == AF_INET6;
  error_code ec;
  if (options.ttl) {
    ec = v6 ? SetInt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, *options.ttl)
            : SetInt(fd, IPPROTO_IP, IP_TTL, *options.ttl);
  }
  if (!ec && options.minTtl) {
    ec = v6 ? SetInt(fd, IPPROTO_IPV6, IPV6_MINHOPCOUNT, *options.minTtl)
            : SetInt(fd, IPPROTO_IP, IP_MINTTL, *options.minTtl);
  }
  if (!ec && options.md5) ec = SetMd5(fd, v6, *options.md5);
  return ec;
}

}  // namespace

void ApplySocketOptions(asio::ip::tcp::socket& socket, const SocketOptions& options,
                        error_code& ec) {
  ec = Apply(socket.native_handle(), options);
}

void ApplySocketOptions(asio::ip::tcp::acceptor& acceptor, const SocketOptions& options,
                        error_code& ec) {
  ec = Apply(acceptor.native_handle(), options);
}

base::Result<std::unique_ptr<PendingDial>> AsioTransport::Dial(const Endpoint& peer,
                                                               const SocketOptions& options,
                                                               Connected done) {
  asio::ip::tcp::endpoint to(asio::ip::make_address(peer.address.String()), peer.port);
  auto state = std::make_shared<DialState>(io_);
  state->done = std::move(done);
  error_code ec;
  state->socket.open(to.protocol(), ec);
  // No program the agent starts inherits the session.
  if (!ec) base::SetCloseOnExec(state->socket.native_handle());
  // The options go on before the connect starts, so the first SYN already carries the TTL and the
  // MD5 signature.
  if (!ec) ApplySocketOptions(state->socket, options, ec);
  if (ec) return base::Fail("{}", ec.message());
  state->socket.async_connect(to, [state](error_code ec) {
    if (state->abandoned) return;
    // The callback is moved out first because it may destroy the AsioDial, whose destructor clears
    // state->done while the call is still running.
    auto done = std::move(state->done);
    if (ec) return done(base::Fail("{}", ec.message()));
    done(std::make_shared<Connection>(std::move(state->socket)));
  });
  return std::make_unique<AsioDial>(state);
}

}  // namespace speaker
