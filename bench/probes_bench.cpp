// The cost of one port probe and one exec probe beside their floors, measured in one run:
// the same socket operations written bare, and `bash -c true` spawned directly. Run it in a
// private network namespace (scripts/bench does) so the probed ports belong to nobody else.
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "base/fd.h"
#include "controller/probes.h"

extern char** environ;

namespace {

// Ports this binary alone uses inside its namespace: one left free, one held by a listener.
constexpr std::uint16_t kFreePort = 41001;
constexpr std::uint16_t kHeldPort = 41002;
const std::string kFreeText = std::to_string(kFreePort);
const std::string kHeldText = std::to_string(kHeldPort);

sockaddr_in6 Wildcard(std::uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_any;
  sa.sin6_port = htons(port);
  return sa;
}

// Holds kHeldPort for the whole run, as a serving process would.
struct HeldListener {
  base::UniqueFd fd;
  HeldListener() {
    fd.reset(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int off = 0, on = 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto sa = Wildcard(kHeldPort);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd.get(), 16) != 0) {
      std::abort();  // the namespace is private: the port must be ours
    }
  }
};
const HeldListener& Held() {
  static HeldListener h;
  return h;
}

// --- port probe -------------------------------------------------------------------------

// The floor named by the goal: socket, bind, close of the same port.
void BM_BarePort_SocketBindClose(benchmark::State& state) {
  const auto port = std::uint16_t(state.range(0));
  for (auto _ : state) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto sa = Wildcard(port);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    benchmark::DoNotOptimize(rc);
    ::close(fd);
  }
}

// The floor plus listen(2): the probe must take the port as a listener (a bound socket that
// is not listening does not keep another from binding with address reuse).
void BM_BarePort_SocketBindListenClose(benchmark::State& state) {
  const auto port = std::uint16_t(state.range(0));
  for (auto _ : state) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto sa = Wildcard(port);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (rc == 0) rc = ::listen(fd, SOMAXCONN);
    benchmark::DoNotOptimize(rc);
    ::close(fd);
  }
}

// The probe's own sequence written bare: dual-stack socket, address reuse, bind, listen,
// close. The gap between this and the floor above is the price of the probe's semantics
// (listening socket, reuse, IPv4 and IPv6 at once), not of our code.
void BM_BarePort_ProbeSequence(benchmark::State& state) {
  const auto port = std::uint16_t(state.range(0));
  for (auto _ : state) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0, on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto sa = Wildcard(port);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (rc == 0) rc = ::listen(fd, SOMAXCONN);
    benchmark::DoNotOptimize(rc);
    ::close(fd);
  }
}

void BM_PortProbe(benchmark::State& state) {
  const std::string& port = state.range(0) == kFreePort ? kFreeText : kHeldText;
  bool expect = state.range(0) == kHeldPort;
  for (auto _ : state) {
    bool up = controller::portMonitor("tcp", port);
    if (up != expect) state.SkipWithError("probe answered wrongly");
    benchmark::DoNotOptimize(up);
  }
}

void BM_BarePortUdp_SocketBindClose(benchmark::State& state) {
  for (auto _ : state) {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto sa = Wildcard(kFreePort);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    benchmark::DoNotOptimize(rc);
    ::close(fd);
  }
}

void BM_PortProbeUdp(benchmark::State& state) {
  for (auto _ : state) {
    bool up = controller::portMonitor("udp", kFreeText);
    if (up) state.SkipWithError("probe answered wrongly");
    benchmark::DoNotOptimize(up);
  }
}

// --- exec probe -------------------------------------------------------------------------

// The floor: posix_spawnp of `bash -c true` and waitpid, nothing else.
void BM_BareSpawn_BashTrue(benchmark::State& state) {
  char arg0[] = "bash", arg1[] = "-c", arg2[] = "true";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "bash", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawnp failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}

// The probe with the time limit the agent gives it (the monitor interval) and without one.
void BM_ExecProbe(benchmark::State& state) {
  const auto limit = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    bool ok = controller::execMonitor("true", limit);
    if (!ok) state.SkipWithError("probe answered wrongly");
    benchmark::DoNotOptimize(ok);
  }
}

}  // namespace

BENCHMARK(BM_BarePort_SocketBindClose)->Arg(kFreePort)->Arg(kHeldPort);
BENCHMARK(BM_BarePort_SocketBindListenClose)->Arg(kFreePort);
BENCHMARK(BM_BarePort_ProbeSequence)->Arg(kFreePort)->Arg(kHeldPort);
BENCHMARK(BM_PortProbe)->Arg(kFreePort)->Arg(kHeldPort);
BENCHMARK(BM_BarePortUdp_SocketBindClose);
BENCHMARK(BM_PortProbeUdp);
BENCHMARK(BM_BareSpawn_BashTrue)->UseRealTime();
BENCHMARK(BM_ExecProbe)->Arg(0)->Arg(1)->UseRealTime();

int main(int argc, char** argv) {
  Held();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
