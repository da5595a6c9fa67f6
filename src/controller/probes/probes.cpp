#include "controller/probes/probes.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>

#include "base/duration.h"
#include "base/errno_text.h"
#include "base/fd.h"
#include "base/quote.h"
#include "base/subprocess.h"
#include "logging/logging.h"

namespace controller {
namespace {

// The port a listener on ":"+text would get: a decimal number (an optional sign, empty means
// 0) or a service name the host's service database knows for `proto`. Nothing when the text
// names no port in 0..65535.
std::optional<std::uint16_t> ResolvePort(const std::string& text, const char* proto) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  bool numeric = true;
  for (char c : s) numeric = numeric && c >= '0' && c <= '9';
  if (numeric) {
    std::uint64_t n = 0;
    for (char c : s) {
      n = n * 10 + std::uint64_t(c - '0');
      if (n > 0xFFFF) return std::nullopt;
    }
    if (negative && n != 0) return std::nullopt;
    return std::uint16_t(n);
  }
  // Service names: as written, then in lower case as the service database holds them.
  for (int pass = 0; pass < 2; ++pass) {
    std::string name = text;
    if (pass == 1)
      for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    servent entry{};
    servent* found = nullptr;
    char buf[1024];
    if (::getservbyname_r(name.c_str(), proto, &entry, buf, sizeof buf, &found) == 0 && found)
      return ntohs(std::uint16_t(found->s_port));
  }
  return std::nullopt;
}

// Whether a socket of `type` can take `port` on the wildcard address, dual-stack where the
// host allows it, else IPv4 only: true when the bind (and listen, for streams) succeeded,
// false when it failed. A socket that cannot be opened or set up says nothing about the port
// (descriptors or memory ran out): that is the error, with its errno.
}  // namespace

std::expected<bool, int> takePort(int type, std::uint16_t port) {
  const bool stream = type == SOCK_STREAM;
  auto finish = [&](const base::UniqueFd& fd, const sockaddr* sa,
                    socklen_t len) -> std::expected<bool, int> {
    if (stream) {
      int on = 1;
      if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return std::unexpected(errno);
    }
    if (::bind(fd.get(), sa, len) != 0) return false;
    return !stream || ::listen(fd.get(), SOMAXCONN) == 0;
  };

  base::UniqueFd fd6(::socket(AF_INET6, type | SOCK_CLOEXEC, 0));
  int off = 0;
  if (fd6 && ::setsockopt(fd6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(port);
    return finish(fd6, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  // Only a host without IPv6 (or without dual-stack sockets) goes on to IPv4.
  if (!fd6 && errno != EAFNOSUPPORT) return std::unexpected(errno);
  fd6.reset();
  base::UniqueFd fd4(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd4) return std::unexpected(errno);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(port);
  return finish(fd4, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

namespace {

// "12 ms", "1.5 s": how long a command ran, for reasons.
std::string Took(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 10'000) return fmt::format("{} ms", ms);
  return fmt::format("{:.1f} s", double(ms) / 1000);
}

}  // namespace

std::optional<std::pair<int, std::uint16_t>> portProbeKey(const std::string& protocol,
                                                          const std::string& port) {
  int type = protocol == "tcp" ? SOCK_STREAM : protocol == "udp" ? SOCK_DGRAM : 0;
  if (type == 0) return std::nullopt;
  auto p = ResolvePort(port, protocol.c_str());
  if (!p) return std::nullopt;
  return std::pair{type, *p};
}

CheckResult portResult(const std::string& protocol, const std::string& port,
                       const std::optional<std::expected<bool, int>>& free) {
  if (protocol != "tcp" && protocol != "udp")
    return CheckResult::Fail(
        fmt::format("protocol {} is neither tcp nor udp", base::GoQuote(protocol)));
  if (free) {
    // A probe that could not run has not seen the port held: it fails, not passes.
    if (!*free)
      return CheckResult::Fail(fmt::format("{} port {} could not be probed: {}", protocol, port,
                                           base::ErrnoText(free->error())));
    if (**free)  // nobody serves it
      return CheckResult::Fail(fmt::format("{} port {} is free (nothing listens)", protocol, port));
  }
  if (protocol == "tcp")
    VLOG(4, "Monitor tcp port up");
  else
    VLOG(4, "Monitor udp port up");
  if (!free)
    return CheckResult::Pass(
        fmt::format("{} port {} names no port, so it cannot be bound: counted "
                    "as held",
                    protocol, base::GoQuote(port)));
  return CheckResult::Pass(fmt::format("{} port {} is held", protocol, port));
}

CheckResult portMonitor(const std::string& protocol, const std::string& port) {
  // A port text that names no port cannot be bound, which counts as taken, as does any
  // other bind failure: the probe cannot tell them apart.
  std::optional<std::expected<bool, int>> free;
  if (auto key = portProbeKey(protocol, port)) free = takePort(key->first, key->second);
  return portResult(protocol, port, free);
}

CheckResult execResult(const std::string& cmd, std::chrono::nanoseconds limit,
                       const base::Result<base::ProcessOutcome>& run,
                       std::chrono::steady_clock::duration ran) {
  if (!run) {
    VLOG(2, "Cannot exec cmd: {} : {}", cmd, run.error());
    return CheckResult::Fail(fmt::format("cannot start bash: {}", run.error()));
  }
  if (run->cancelled) return CheckResult::Fail(kProbeStopped);
  if (run->timedOut) {
    LOG_WARNING("Monitor cmd {} still running after its limit of {}, killed", base::GoQuote(cmd),
                base::FormatDuration(limit));
    return CheckResult::Fail(fmt::format("killed at its {} limit", base::FormatDuration(limit)));
  }
  auto took = Took(ran);
  if (!run->Success()) {
    VLOG(4, "Monitor cmd failed");
    if (run->signaled) return CheckResult::Fail(fmt::format("{} after {}", run->ErrorText(), took));
    return CheckResult::Fail(fmt::format("exit status {} after {}", run->exitCode, took));
  }
  return CheckResult::Pass(fmt::format("exit status 0 after {}", took));
}

base::ProcessSpec execSpec(const std::string& cmd, const std::optional<base::Credentials>& runAs,
                           const std::optional<std::vector<std::string>>& environment) {
  base::ProcessSpec req;
  req.program = "bash";
  req.args = {"-c", cmd};
  req.contain = true;
  req.runAs = runAs;
  req.environment = environment;
  return req;
}

CheckResult execMonitor(const std::string& cmd, std::chrono::nanoseconds limit,
                        const std::optional<base::Credentials>& runAs, const ProbeCancel* cancel,
                        const std::optional<std::vector<std::string>>& environment) {
  if (cancel && cancel->Cancelled()) return CheckResult::Fail(kProbeStopped);
  base::ProcessSpec req = execSpec(cmd, runAs, environment);
  if (cancel) req.cancelFd = cancel->fd();
  if (limit > std::chrono::nanoseconds::zero())
    req.timeout = std::chrono::ceil<std::chrono::milliseconds>(limit);

  auto start = std::chrono::steady_clock::now();
  auto run = base::StartAndWait(req);
  return execResult(cmd, limit, run, std::chrono::steady_clock::now() - start);
}

}  // namespace controller
