#include "controller/host/route_lookup.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/subprocess.h"

namespace controller {
namespace {

// Runs a read-only route lookup through execCmd and returns what it wrote.
base::Result<std::string> RunLookup(const std::string& pipeline) {
  base::ProcessSpec req;
  req.program = execCmd;
  req.args = getCmdList(pipeline);
  req.captureStdout = true;
  auto out = base::RunCommand(req);
  if (!out) return base::Fail("Failed to execute command: {}: {}", pipeline, out.error());
  return out;
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// An interface address or mask as an IPAddr; unset for families other than IPv4 and IPv6.
base::IPAddr FromSockaddr(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, b.size());
    return base::IPAddr::V4(b);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, b.size());
    return base::IPAddr::V6(b);
  }
  return {};
}

}  // namespace

std::vector<std::string> getCmdList(const std::string& mainCmd) {
  if (execCmd == "bash") return {"-c", mainCmd};
  return {mainCmd};
}

base::Result<base::IPAddr> gateway() {
  // The IPv4 default route, else the IPv6 one (an IPv6-only host).
  for (const char* family : {"", " -6"}) {
    auto out = RunLookup(fmt::format(R"(ip{} route | grep "^default" | cut -d" " -f3)", family));
    if (!out) return base::Fail(out.error());
    std::string_view text = Trim(*out);
    if (text.empty()) continue;
    base::IPAddr gw = base::ParseIP(text);
    if (!gw.IsSet())
      return base::Fail("the default route names no single gateway address ({}); set bgp.peer_ip",
                        base::GoQuote(std::string(text)));
    return gw;
  }
  return base::Fail(
      "no default route (IPv4 or IPv6) to take the peer address from; set bgp.peer_ip");
}

base::Result<base::IPAddr> via(const base::IPAddr& dest) {
  // Only an address's text form is put into the pipeline.
  auto out = RunLookup(fmt::format(R"(ip route get {} | grep via | cut -d" " -f3)", dest.String()));
  if (!out) return base::Fail(out.error());
  if (out->empty()) return dest;  // directly connected
  return base::ParseIP(Trim(*out));
}

base::Result<base::IPAddr> localAddress(const base::IPAddr& gw) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail("{}", std::strerror(errno));
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    base::IPAddr addr = FromSockaddr(ifa->ifa_addr);
    base::IPAddr mask = FromSockaddr(ifa->ifa_netmask);
    if (!addr.IsSet() || mask.Len() != addr.Len()) continue;
    if (base::IPPrefix(addr, mask).Contains(gw)) return addr;
  }
  return base::Fail("Unable to find local address");
}

}  // namespace controller
