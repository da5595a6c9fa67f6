#include "controller/system.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/subprocess.h"

namespace controller {
namespace {

// Every outside text (app name, protocol, ports) reaches the tools as an argument word of its
// own, never through a shell, so it cannot change what the command does.
base::Result<std::string> RunTool(const std::string& tool, const std::vector<std::string>& args) {
  base::ProcessSpec req;
  req.program = tool;
  req.args = args;
  return base::RunCommand(req);
}

std::string CommandText(const std::string& tool, const std::vector<std::string>& args) {
  if (args.empty()) return tool;
  return fmt::format("{} {}", tool, fmt::join(args, " "));
}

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

std::string PrefixArg(const base::IPPrefix& p) {
  return fmt::format("{}/{}", p.Addr().String(), p.PrefixLen());
}

}  // namespace

std::vector<std::string> getCmdList(const std::string& mainCmd) {
  if (execCmd == "bash") return {"-c", mainCmd};
  return {mainCmd};
}

base::Result<base::IPAddr> gateway() {
  auto out = RunLookup(R"(ip route | grep "^default" | cut -d" " -f3)");
  if (!out) return base::Fail(out.error());
  return base::ParseIP(Trim(*out));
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

std::string loopbackLabel(const std::string& name) {
  std::string label = "lo:" + name;
  if (label.size() > 15) label.resize(15);  // bytes, so a multi-byte character may be cut
  return label;
}

base::Result<void> addLoopback(const std::string& name, const base::IPPrefix& addr) {
  // Clears an earlier binding of the prefix under whatever label it had.
  (void)deleteLoopback(addr);
  std::vector<std::string> args = {"address", "add",   PrefixArg(addr),    "dev",
                                   "lo",      "label", loopbackLabel(name)};
  auto r = RunTool("ip", args);
  if (!r)
    return base::Fail("Failed to Add loopback command: {}: {}", CommandText("ip", args), r.error());
  return base::Ok();
}

base::Result<void> deleteLoopback(const base::IPPrefix& addr) {
  std::vector<std::string> args = {"address", "delete", PrefixArg(addr), "dev", "lo"};
  auto r = RunTool("ip", args);
  if (!r)
    return base::Fail("Failed to delete loopback command: {}: {}", CommandText("ip", args),
                      r.error());
  return base::Ok();
}

base::Result<void> natRule(const std::string& op, const base::IPAddr& vip,
                           const base::IPAddr& localAddr, const std::string& protocol,
                           const std::string& lport, const std::string& dport) {
  auto argsFor = [&](const std::string& o) {
    return std::vector<std::string>{"-t",
                                    "nat",
                                    "-" + o,
                                    "PREROUTING",
                                    "-p",
                                    protocol,
                                    "-d",
                                    vip.String(),
                                    "--dport",
                                    lport,
                                    "-j",
                                    "DNAT",
                                    "--to-destination",
                                    fmt::format("{}:{}", localAddr.String(), dport)};
  };
  // Appending only when the check finds no identical rule keeps one copy however often the
  // app is announced, so one deletion leaves none. Any answer but "present" goes on to the
  // append, which then reports what the tool refused.
  if (op == "A" && RunTool("iptables", argsFor("C"))) return base::Ok();
  auto args = argsFor(op);
  auto r = RunTool("iptables", args);
  if (!r)
    return base::Fail("Failed to {} nat rule: {}: {}", op, CommandText("iptables", args),
                      r.error());
  return base::Ok();
}

}  // namespace controller
