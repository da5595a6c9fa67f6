/*
 * Answers where the host would send traffic and which of its own addresses fits that path. gateway
 * and via read the text of the ip tool through a shell pipeline, while globalAddressTowards asks
 * the kernel through a connected UDP socket. localAddress and globalAddressTowards then search the
 * list from interfaceAddresses and take the first entry that fits, so the order of that list
 * decides between several candidates. Nothing is cached: each call looks at the host's state anew.
 */
#include "controller/host/route_lookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/quote.h"
#include "base/subprocess.h"
#include "controller/host/host_tool.h"

namespace controller {
namespace {

// Runs a read-only route lookup through execCmd and returns what it wrote.
base::Result<std::string> RunLookup(const std::string& pipeline) {
  base::ProcessSpec req;
  req.program = execCmd;
  req.args = getCmdList(pipeline);
  req.captureStdout = true;
  req.timeout = kHostCommandLimit;
  req.contain = true;  // in a session of its own, nothing left behind, as RunTool's tools
  auto out = base::RunCommand(req);
  if (!out) return base::Fail("Failed to execute command: {}: {}", pipeline, out.error());
  return out;
}

// The kernel's choice of source address for `dest`: a UDP socket connected to it sends nothing
// but goes through the routing lookup.
base::Result<base::IPAddr> sourceAddressTowards(const base::IPAddr& dest) {
  if (!dest.IsSet()) return base::Fail("no address to route to");
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (auto v4 = dest.To4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    // No datagram is sent, so the port only completes the address and no service there is
    // contacted.
    in->sin_port = htons(9);
    std::memcpy(&in->sin_addr, v4->data(), v4->size());
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(9);
    auto b = dest.To16();
    std::memcpy(&in6->sin6_addr, b.data(), b.size());
    len = sizeof(sockaddr_in6);
  }
  base::UniqueFd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail("socket: {}", std::strerror(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0)
    return base::Fail("no route to {}: {}", dest.String(), std::strerror(errno));
  // The connect above fixed the socket's local address, which getsockname now reads; before it the
  // address would still be the wildcard.
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &localLen) != 0)
    return base::Fail("getsockname: {}", std::strerror(errno));
  if (local.ss_family == AF_INET) {
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(&local)->sin_addr, b.size());
    return base::IPAddr::V4(b);
  }
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr, b.size());
  return base::IPAddr::V6(b);
}

// Command output ends in a newline, which has to go before the text is parsed as an address. Text
// of nothing but whitespace gives an empty view; otherwise the result points into the caller's
// string.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::vector<std::string> getCmdList(const std::string& mainCmd) {
  // bash takes a whole pipeline as one argument after -c, so the pipes are interpreted by the
  // shell and not passed to ip as words.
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
    // Two default routes print two lines, and "default dev ppp0" has a device as its third field;
    // neither parses as one address, so the caller gets an error instead of an arbitrary choice.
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
  auto list = interfaceAddresses();
  if (!list) return base::Fail(list.error());
  for (const auto& a : *list)
    if (a.net.Contains(gw)) return a.net.Addr();
  return base::Fail("Unable to find local address");
}

base::Result<base::IPAddr> globalAddressTowards(AddrFamily family, const base::IPAddr& dest) {
  auto source = sourceAddressTowards(dest);
  if (!source) return base::Fail(source.error());
  auto list = interfaceAddresses();
  if (!list) return base::Fail(list.error());
  std::string device;
  for (const auto& a : *list)
    if (a.net.Addr() == *source) device = a.name;
  // An IPv4 label ("eth0:1") names the device before the colon.
  device = device.substr(0, device.find(':'));
  if (device.empty())
    return base::Fail("no interface holds {}, the source address towards {}", source->String(),
                      dest.String());
  // Names are compared without their label, so an address listed under "eth0:1" counts as one of
  // eth0.
  for (const auto& a : *list) {
    const auto& addr = a.net.Addr();
    if (a.name.substr(0, a.name.find(':')) == device && FamilyOf(addr) == family &&
        IsGlobalUnicast(addr))
      return addr;
  }
  return base::Fail("no global {} address on {}, the interface towards {}", FamilyName(family),
                    device, dest.String());
}

}  // namespace controller
