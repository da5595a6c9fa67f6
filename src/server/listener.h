#pragma once
// The listening socket of the control API, TCP or Unix, behind one generic stream acceptor.
// A Unix socket is created with mode 0660 and, when a group is named, that group; a stale
// socket file is replaced (a live one or any other kind of file is refused) and the file is
// removed when the listener goes, unless something else has taken the path meanwhile.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace server {

using Stream = boost::asio::generic::stream_protocol;
using Acceptor = boost::asio::basic_socket_acceptor<Stream>;

// Where a listener is bound: the TCP endpoint, or the Unix socket's path.
struct BoundAddress {
  std::optional<boost::asio::ip::tcp::endpoint> tcp;
  std::string unixPath;
  // With a group: the first directory above the socket its members cannot search (its mode
  // and group said), so the socket's 0660 does not let them in; empty when they can.
  std::string closedToGroup;
};

// The first directory above `path` that members of `gid` cannot search ("DIR (mode 0700,
// group 0)"), or nothing. A directory that cannot be read is passed over.
std::optional<std::string> DirectoryClosedToGroup(const std::string& path, gid_t gid);

// Removes the socket file it names at destruction when it is still the one bound.
class UnixSocketFile {
 public:
  UnixSocketFile() = default;
  UnixSocketFile(std::string path, dev_t dev, ino_t ino)
      : path_(std::move(path)), dev_(dev), ino_(ino) {}
  UnixSocketFile(UnixSocketFile&& o) noexcept { *this = std::move(o); }
  UnixSocketFile& operator=(UnixSocketFile&& o) noexcept;
  ~UnixSocketFile() { Remove(); }
  void Remove();

 private:
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// A system error's message with a lower-case first letter, as messages here read.
std::string ErrorText(const boost::system::error_code& ec);

// How long a TCP port found in use is tried again before the listener gives up.
inline constexpr std::chrono::milliseconds kPortBusyWait{1000};

// Opens, binds and listens on `addr` ("host:port" or "unix:/path"). The errors read like
// "listen tcp 127.0.0.1:80: bind: address already in use" or "listen unix /run/x.sock: ...".
base::Result<BoundAddress> OpenListener(Acceptor& acceptor, const std::string& addr,
                                        const std::string& group, UnixSocketFile& file);

// Takes over a listening socket an earlier process of the agent bound for `addr` (a restart in
// place): no new bind. A Unix socket's file is removed when the listener goes, as if bound
// here (the socket was bound under a temporary name and renamed: the path comes from `addr`).
base::Result<BoundAddress> AdoptListener(Acceptor& acceptor, int fd, const std::string& addr,
                                         UnixSocketFile& file);

}  // namespace server
