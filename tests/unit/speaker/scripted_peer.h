#pragma once
// A scripted BGP peer on loopback for session tests: it listens on an ephemeral port, accepts
// the speaker's connection and reads and writes whole messages, every wait bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "peer_messages.h"

namespace speaker::test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class ScriptedPeer {
 public:
  // Binds 127.0.0.1 or ::1 on an ephemeral port; listens at once unless told not to, so
  // that connects are refused until Listen().
  explicit ScriptedPeer(bool v6 = false, bool listen = true) : v6_(v6) {
    lfd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    if (listen) Listen();
  }
  ~ScriptedPeer() {
    CloseConnection();
    if (lfd_ >= 0) ::close(lfd_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return v6_ ? "::1" : "127.0.0.1"; }
  void Listen() { ::listen(lfd_, 4); }

  // Accepts one connection; false when none arrives in time.
  bool Accept(milliseconds timeout) {
    if (!Wait(lfd_, timeout)) return false;
    CloseConnection();
    fd_ = ::accept(lfd_, nullptr, nullptr);
    buf_.clear();
    return fd_ >= 0;
  }

  // Connects to the speaker's listener on 127.0.0.1:`port` from the IPv4 loopback address
  // `from` (any of 127/8), as a router that connects actively; false when refused.
  bool Dial(const char* from, std::uint16_t port) {
    CloseConnection();
    buf_.clear();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
           ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
  }
  // A port nobody listens on right now.
  static std::uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

  void Send(const std::vector<std::uint8_t>& bytes) {
    if (fd_ >= 0) (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // The next whole message; nullopt on timeout or when the connection closed.
  std::optional<Message> Read(milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (true) {
      if (buf_.size() >= wire::kHeaderLength) {
        std::size_t len = std::size_t(buf_[16]) << 8 | buf_[17];
        if (len < wire::kHeaderLength) return std::nullopt;
        if (auto m = Split(buf_)) {
          buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(len));
          return m;
        }
      }
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (fd_ < 0 || left.count() <= 0 || !Wait(fd_, left)) return std::nullopt;
      std::uint8_t chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        closed_ = true;
        return std::nullopt;
      }
      buf_.insert(buf_.end(), chunk, chunk + n);
    }
  }
  // The next message of `type`, skipping KEEPALIVEs unless those are asked for.
  std::optional<Message> ReadType(wire::MessageType type, milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      auto m = Read(left);
      if (!m) return std::nullopt;
      if (m->type == type) return m;
    }
    return std::nullopt;
  }
  // True when the speaker closes the connection within the timeout (messages are drained).
  bool ExpectClosed(milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline && !closed_) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      (void)Read(left);
    }
    return closed_;
  }
  void CloseConnection() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    closed_ = false;
  }

 private:
  static bool Wait(int fd, milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, int(timeout.count())) > 0;
  }

  bool v6_;
  int lfd_ = -1;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool closed_ = false;
  std::vector<std::uint8_t> buf_;
};

}  // namespace speaker::test
