#pragma once
// The listen address of the control API: "host:port", "[v6-host]:port", ":port" (every
// interface), or the empty text (every interface, port 80). The port may be a service name.
// "unix:/path" names a Unix socket instead.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace server {

struct HostPort {
  std::string host;
  std::string port;
  bool operator==(const HostPort&) const = default;
};

// Splits at the last ":"; a host holding ":" must be bracketed.
base::Result<HostPort> SplitHostPort(std::string_view addr);

struct ListenTarget {
  boost::asio::ip::tcp::endpoint endpoint;
  bool wildcard = false;  // empty host: every interface, IPv4 and IPv6
};

// The socket path of "unix:/path", or nothing for a TCP address.
std::optional<std::string> UnixSocketPath(std::string_view addr);

// Resolves the listen address; the errors read like "address x: missing port in address".
base::Result<ListenTarget> ResolveListenAddr(std::string_view addr);

// True when the address is a loopback address (127.0.0.0/8, ::1, or 127/8 mapped into IPv6).
bool IsLoopback(const boost::asio::ip::address& a);

}  // namespace server
