#include "server/listener.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/errno_text.h"
#include "base/fd.h"
#include "server/listen_addr.h"

namespace server {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

UnixSocketFile& UnixSocketFile::operator=(UnixSocketFile&& o) noexcept {
  if (this != &o) {
    Remove();
    path_ = std::exchange(o.path_, {});
    dev_ = o.dev_;
    ino_ = o.ino_;
  }
  return *this;
}

void UnixSocketFile::Remove() {
  if (path_.empty()) return;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
      st.st_ino == ino_)
    ::unlink(path_.c_str());
  path_.clear();
}

std::string ErrorText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

namespace {

base::Result<gid_t> GroupId(const std::string& name) {
  group gr{};
  group* found = nullptr;
  std::array<char, 4096> buf{};
  int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
  if (rc != 0) return base::Fail("group {}: {}", name, base::ErrnoText(rc));
  if (!found) return base::Fail("group {}: unknown group", name);
  return found->gr_gid;
}

}  // namespace

std::optional<std::string> DirectoryClosedToGroup(const std::string& path, gid_t gid) {
  std::string dir = path;
  while (true) {
    auto slash = dir.find_last_of('/');
    if (slash == std::string::npos) return std::nullopt;
    dir.resize(slash == 0 ? 1 : slash);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 &&
        !((st.st_mode & S_IXOTH) || ((st.st_mode & S_IXGRP) && st.st_gid == gid)))
      return fmt::format("{} (mode {:04o}, group {})", dir, st.st_mode & 07777, st.st_gid);
    if (dir == "/") return std::nullopt;
  }
}

namespace {

// Opens the acceptor on a socket that no child process inherits: probes and host commands are
// spawned while the agent listens, and one holding the listener would keep the port taken.
void OpenCloseOnExec(Acceptor& acceptor, const Stream& protocol, error_code& ec) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec = error_code(errno, boost::system::system_category());
    return;
  }
  acceptor.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

// True when something accepts connections on the socket file at `path`.
bool SocketIsLive(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  return fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// Binds under a temporary name beside the path, sets mode and group there, and renames it
// into place: the socket is never reachable with looser permissions, and a stale file is
// replaced in one step.
base::Result<BoundAddress> OpenUnix(Acceptor& acceptor, const std::string& path,
                                    const std::string& group, UnixSocketFile& file) {
  auto fail = [&](std::string_view why) { return base::Fail("listen unix {}: {}", path, why); };
  const std::string temp = path + "~";
  if (path.empty() || path.front() != '/') return fail("the path must be absolute");
  if (temp.size() >= sizeof(sockaddr_un::sun_path)) return fail("the path is too long");
  std::optional<gid_t> gid;
  if (!group.empty()) {
    auto g = GroupId(group);
    if (!g) return fail(g.error().message());
    gid = *g;
  }
  // Only a socket file is ever replaced or removed: a regular file or a symbolic link at the
  // path (or at the temporary name) is someone's, and is reported instead.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return fail("the path is a symbolic link, not a socket");
    if (!S_ISSOCK(st.st_mode)) return fail("the path exists and is not a socket");
    if (SocketIsLive(path)) return fail("bind: address already in use");
  }
  if (::lstat(temp.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(fmt::format("{} exists and is not a socket", temp));
    ::unlink(temp.c_str());
  }
  error_code ec;
  OpenCloseOnExec(acceptor, Stream(AF_UNIX, 0), ec);
  if (ec) return fail("socket: " + ErrorText(ec));
  auto close = [&] {
    error_code ignored;
    acceptor.close(ignored);
  };
  acceptor.bind(Stream::endpoint(asio::local::stream_protocol::endpoint(temp)), ec);
  if (ec) {
    close();  // a later attempt opens a fresh socket
    return fail("bind: " + ErrorText(ec));
  }
  auto undo = [&](std::string why) {
    ::unlink(temp.c_str());
    close();
    return fail(why);
  };
  if (::chmod(temp.c_str(), 0660) != 0) return undo("chmod: " + base::ErrnoText(errno));
  if (gid && ::chown(temp.c_str(), static_cast<uid_t>(-1), *gid) != 0)
    return undo("chown: " + base::ErrnoText(errno));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return undo("listen: " + ErrorText(ec));
  if (::rename(temp.c_str(), path.c_str()) != 0) return undo("rename: " + base::ErrnoText(errno));
  if (::lstat(path.c_str(), &st) == 0) file = UnixSocketFile(path, st.st_dev, st.st_ino);
  BoundAddress out{std::nullopt, path, {}};
  if (gid) out.closedToGroup = DirectoryClosedToGroup(path, *gid).value_or("");
  return out;
}

base::Result<BoundAddress> OpenTcp(Acceptor& acceptor, const std::string& addr) {
  auto target = ResolveListenAddr(addr);
  if (!target) return base::Fail("listen tcp: {}", target.error());
  const std::string shown = addr.empty() ? ":80" : addr;
  error_code ec;
  tcp::endpoint ep;
  const char* op = "socket";
  // One attempt: a fresh socket, bound and listening; `op` names the step that failed.
  auto attempt = [&] {
    ec.clear();
    op = "socket";
    ep = target->endpoint;
    auto open = [&] { OpenCloseOnExec(acceptor, Stream(ep.protocol().family(), IPPROTO_TCP), ec); };
    open();
    if (ec && target->wildcard) {
      // No IPv6 on this host: every IPv4 interface instead.
      ep = tcp::endpoint(asio::ip::address_v4::any(), ep.port());
      ec.clear();
      open();
    }
    if (ec) return;
    if (target->wildcard && ep.protocol() == tcp::v6()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
      ec.clear();
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    ec.clear();
    op = "bind";
    acceptor.bind(Stream::endpoint(ep), ec);
    if (!ec) {
      op = "listen";
      acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
    }
  };
  // A port held for a moment gives way: a port monitor of this very port takes it for the
  // length of a probe, and the first checks run as the server starts. A port held for good
  // fails after kPortBusyWait.
  constexpr auto kRetry = std::chrono::milliseconds(50);
  constexpr int kAttempts = 1 + int(kPortBusyWait / kRetry);
  for (int i = 0; i < kAttempts; ++i) {
    attempt();
    if (ec != asio::error::address_in_use) break;
    if (i + 1 < kAttempts) std::this_thread::sleep_for(kRetry);
  }
  if (ec && std::string_view(op) == "socket")
    return base::Fail("listen tcp {}: socket: {}", shown, ErrorText(ec));
  Stream::endpoint local;
  if (!ec) {
    op = "getsockname";
    local = acceptor.local_endpoint(ec);
  }
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return base::Fail("listen tcp {}: {}: {}", shown, op, ErrorText(ec));
  }
  tcp::endpoint bound;
  std::memcpy(bound.data(), local.data(), std::min<std::size_t>(local.size(), bound.capacity()));
  bound.resize(local.size());
  return BoundAddress{bound, {}, {}};
}

}  // namespace

base::Result<BoundAddress> OpenListener(Acceptor& acceptor, const std::string& addr,
                                        const std::string& group, UnixSocketFile& file) {
  if (auto path = UnixSocketPath(addr)) return OpenUnix(acceptor, *path, group, file);
  return OpenTcp(acceptor, addr);
}

base::Result<BoundAddress> AdoptListener(Acceptor& acceptor, int fd, const std::string& addr,
                                         UnixSocketFile& file) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return base::Fail("adopt listener {}: getsockname: {}", fd, base::ErrnoText(errno));
  int accepting = 0;
  socklen_t alen = sizeof(accepting);
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &alen) != 0 || accepting != 1)
    return base::Fail("adopt listener {}: not a listening socket", fd);
  base::SetCloseOnExec(fd);
  error_code ec;
  BoundAddress bound;
  if (ss.ss_family == AF_UNIX) {
    auto path = UnixSocketPath(addr);
    if (!path) return base::Fail("adopt listener {}: a Unix socket for {}", fd, addr);
    acceptor.assign(Stream(AF_UNIX, 0), fd, ec);
    bound.unixPath = *path;
    struct stat st {};
    if (!ec && ::lstat(path->c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
      file = UnixSocketFile(*path, st.st_dev, st.st_ino);
  } else if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) {
    acceptor.assign(Stream(ss.ss_family, IPPROTO_TCP), fd, ec);
    tcp::endpoint ep;
    std::memcpy(ep.data(), &ss, std::min<std::size_t>(len, ep.capacity()));
    ep.resize(len);
    bound.tcp = ep;
  } else {
    return base::Fail("adopt listener {}: address family {} is not TCP or Unix", fd, ss.ss_family);
  }
  if (ec) return base::Fail("adopt listener {}: {}", fd, ErrorText(ec));
  return bound;
}

}  // namespace server
