#include "speaker/asio_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <map>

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
    state_->done = nullptr;
    error_code ec;
    state_->socket.close(ec);
  }

 private:
  std::shared_ptr<DialState> state_;
};

// An accepted connection's peer, IPv4 for an IPv4-mapped address.
base::IPAddr PeerOf(const asio::ip::tcp::endpoint& e) {
  auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return base::ParseIP(a.to_string());
}

class AsioListener : public Listener, public std::enable_shared_from_this<AsioListener> {
 public:
  AsioListener(asio::io_context& io, Transport::Accepted accepted)
      : acceptor_(io), accepted_(std::move(accepted)) {}

  base::Result<void> Open(const Endpoint& local) {
    error_code ec;
    asio::ip::tcp::endpoint at;
    if (local.address.IsSet()) {
      at = {asio::ip::make_address(local.address.String()), local.port};
    } else {
      at = {asio::ip::tcp::v6(), local.port};
    }
    acceptor_.open(at.protocol(), ec);
    // The wildcard takes IPv4 too; a host without IPv6 listens on IPv4 alone.
    if (ec && !local.address.IsSet()) {
      at = {asio::ip::tcp::v4(), local.port};
      acceptor_.open(at.protocol(), ec);
    }
    if (!ec && at.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Fail("listen on port {}: {}", local.port, ec.message());
    return base::Ok();
  }

  void Start() { AcceptNext(); }
  void Close() {
    closed_ = true;
    error_code ec;
    acceptor_.close(ec);
  }

  // The listening socket takes each peer's TCP-MD5 key (and TTL settings) before that peer's
  // SYN arrives; the accepted socket gets the peer's options again.
  base::Result<void> Allow(const base::IPAddr& peer, const SocketOptions& options) override {
    error_code ec;
    ApplySocketOptions(acceptor_, options, ec);
    if (ec) return base::Fail("{}", ec.message());
    peers_[peer] = options;
    return base::Ok();
  }

 private:
  void AcceptNext() {
    acceptor_.async_accept([self = shared_from_this()](error_code ec, asio::ip::tcp::socket s) {
      if (self->closed_) return;
      if (!ec) {
        error_code remoteEc;
        auto remote = s.remote_endpoint(remoteEc);
        if (!remoteEc) {
          const base::IPAddr peer = PeerOf(remote);
          error_code optEc;
          if (auto it = self->peers_.find(peer); it != self->peers_.end())
            ApplySocketOptions(s, it->second, optEc);
          self->accepted_(std::make_shared<Connection>(std::move(s)), peer);
        }
      }
      if (!self->closed_) self->AcceptNext();
    });
  }

  asio::ip::tcp::acceptor acceptor_;
  Transport::Accepted accepted_;
  std::map<base::IPAddr, SocketOptions> peers_;
  bool closed_ = false;
};

// The owner's handle: the accept loop keeps the listener alive until it is closed.
class ListenerHandle : public Listener {
 public:
  explicit ListenerHandle(std::shared_ptr<AsioListener> l) : l_(std::move(l)) {}
  ~ListenerHandle() override { l_->Close(); }
  base::Result<void> Allow(const base::IPAddr& peer, const SocketOptions& options) override {
    return l_->Allow(peer, options);
  }

 private:
  std::shared_ptr<AsioListener> l_;
};

}  // namespace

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
  if (rc != 0) return error_code(errno, boost::system::system_category());
  return {};
}

error_code Apply(int fd, const SocketOptions& options) {
  int domain = 0;
  socklen_t len = sizeof domain;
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
  if (!ec) ApplySocketOptions(state->socket, options, ec);
  if (ec) return base::Fail("{}", ec.message());
  state->socket.async_connect(to, [state](error_code ec) {
    if (state->abandoned) return;
    auto done = std::move(state->done);
    if (ec) return done(base::Fail("{}", ec.message()));
    done(std::make_shared<Connection>(std::move(state->socket)));
  });
  return std::make_unique<AsioDial>(state);
}

base::Result<std::unique_ptr<Listener>> AsioTransport::Listen(const Endpoint& local,
                                                              Accepted accepted) {
  auto l = std::make_shared<AsioListener>(io_, std::move(accepted));
  if (auto ok = l->Open(local); !ok) return base::Fail(ok.error());
  l->Start();
  return std::make_unique<ListenerHandle>(l);
}

}  // namespace speaker
