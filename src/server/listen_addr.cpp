/*
 * Turns the text of a listen address into an endpoint a TCP socket can bind. ResolveListenAddr
 * splits host from port, makes the port a number and then the host an address, and returns the
 * error of the first step that fails. UnixSocketPath stands apart: OpenListener asks it first and
 * takes the TCP way only when the prefix is absent. No state is kept between calls, but a service
 * or host name makes the caller wait for a system lookup.
 */
#include "server/listen_addr.h"

#include <netdb.h>

#include <array>
#include <charconv>

#include <boost/asio/io_context.hpp>

namespace server {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

base::Result<HostPort> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) { return base::Fail("address {}: {}", addr, why); };
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort hp;
  if (!addr.empty() && addr[0] == '[') {
    std::size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket. In "[::1]:80" the bracket is at 4 and the
    // colon at 5; in "[::1]:80:90" the last colon is at 8, so the address is refused.
    if (end + 1 != colon) {
      if (addr[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    hp.host = std::string(addr.substr(1, end - 1));
    if (hp.host.find('[') != std::string::npos) return fail("unexpected '[' in address");
  } else {
    hp.host = std::string(addr.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
    if (hp.host.find_first_of("[]") != std::string::npos) return fail("unexpected '[' in address");
  }
  hp.port = std::string(addr.substr(colon + 1));
  if (hp.port.find_first_of("[]") != std::string::npos) return fail("unexpected ']' in address");
  return hp;
}

namespace {

base::Result<unsigned short> ResolvePort(const std::string& port) {
  // Port 0 leaves the choice of a free port to the kernel at bind.
  if (port.empty()) return 0;
  bool digits = port.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars reports only what overflows unsigned, so 70000 gets past it and the range check
    // must stop it before the cast.
    if (ec != std::errc() || p != port.data() + port.size() || value > 65535)
      return base::Fail("address {}: invalid port", port);
    return static_cast<unsigned short>(value);
  }
  servent se{};
  servent* found = nullptr;
  std::array<char, 1024> buf{};
  if (getservbyname_r(port.c_str(), "tcp", &se, buf.data(), buf.size(), &found) != 0 || !found)
    return base::Fail("lookup tcp/{}: unknown port", port);
  // The services entry holds its port in network byte order.
  return ntohs(static_cast<unsigned short>(found->s_port));
}

}  // namespace

std::optional<std::string> UnixSocketPath(std::string_view addr) {
  constexpr std::string_view kPrefix = "unix:";
  if (!addr.starts_with(kPrefix)) return std::nullopt;
  return std::string(addr.substr(kPrefix.size()));
}

base::Result<ListenTarget> ResolveListenAddr(std::string_view addr) {
  std::string text = addr.empty() ? ":80" : std::string(addr);
  auto hp = SplitHostPort(text);
  if (!hp) return std::unexpected(hp.error());
  auto port = ResolvePort(hp->port);
  if (!port) return std::unexpected(port.error());
  ListenTarget t;
  if (hp->host.empty()) {
    t.wildcard = true;
    // OpenTcp switches v6-only off for a wildcard, so this one socket takes IPv4 too.
    t.endpoint = tcp::endpoint(asio::ip::address_v6::any(), *port);
    return t;
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->host, ec);
  if (!ec) {
    t.endpoint = tcp::endpoint(ip, *port);
    return t;
  }
  // A host name: the first IPv4 address, else the first of any family.
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  // The "0" is a placeholder service; the real port is set on the chosen endpoint below.
  auto results = resolver.resolve(hp->host, "0", tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return base::Fail("lookup {}: no such host", hp->host);
  t.endpoint = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      t.endpoint = r.endpoint();
      break;
    }
  }
  t.endpoint.port(*port);
  return t;
}

bool IsLoopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

}  // namespace server
