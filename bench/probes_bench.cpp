// The cost of one port probe and one exec probe beside their floors, measured in one run:
// the same socket operations written bare, and `bash -c true` spawned directly. Run it in a
// private network namespace (scripts/bench does) so the probed ports belong to nobody else.
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fd.h"
#include "controller/probes/probes.h"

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
    bool up = controller::portMonitor("tcp", port).pass;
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
    bool up = controller::portMonitor("udp", kFreeText).pass;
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
    bool ok = controller::execMonitor("true", limit).pass;
    if (!ok) state.SkipWithError("probe answered wrongly");
    benchmark::DoNotOptimize(ok);
  }
}

// --- paired runs ------------------------------------------------------------------------
// The machine is shared, so its load drifts while a benchmark runs. Here each iteration
// times the probe and its floors back to back, in an order that rotates, and the counters
// report the median of each: drift then touches both sides of every ratio alike.

using Op = std::function<void()>;

double TimeOnce(const Op& op) {
  auto t0 = std::chrono::steady_clock::now();
  op();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ops[0] is the probe; the counters are "<name>_ns" per op and "ratio_<name>" = probe/op.
void RunPaired(benchmark::State& state, const std::vector<std::pair<std::string, Op>>& ops) {
  std::vector<std::vector<double>> samples(ops.size());
  std::size_t turn = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < ops.size(); ++k) {
      std::size_t i = (turn + k) % ops.size();
      samples[i].push_back(TimeOnce(ops[i].second));
    }
    ++turn;
  }
  const double probe = Median(samples[0]);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const double m = Median(samples[i]);
    state.counters[ops[i].first + "_ns"] = m;
    if (i > 0) state.counters["ratio_" + ops[i].first] = probe / m;
  }
}

void BareSocketBindClose(int type, std::uint16_t port) {
  int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
  auto sa = Wildcard(port);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  benchmark::DoNotOptimize(rc);
  ::close(fd);
}

void BareProbeSequence(std::uint16_t port) {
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

void BareSpawn() {
  char arg0[] = "bash", arg1[] = "-c", arg2[] = "true";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "bash", nullptr, nullptr, argv, environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void BM_PairedPortTcp(benchmark::State& state) {
  const auto port = std::uint16_t(state.range(0));
  const std::string& text = port == kFreePort ? kFreeText : kHeldText;
  RunPaired(state,
            {{"probe", [&] { benchmark::DoNotOptimize(controller::portMonitor("tcp", text)); }},
             {"floor", [&] { BareSocketBindClose(SOCK_STREAM, port); }},
             {"same_syscalls", [&] { BareProbeSequence(port); }}});
}

void BM_PairedPortUdp(benchmark::State& state) {
  RunPaired(state, {{"probe",
                     [&] { benchmark::DoNotOptimize(controller::portMonitor("udp", kFreeText)); }},
                    {"floor", [&] { BareSocketBindClose(SOCK_DGRAM, kFreePort); }}});
}

void BM_PairedExec(benchmark::State& state) {
  const auto limit = std::chrono::seconds(state.range(0));
  RunPaired(state,
            {{"probe", [&] { benchmark::DoNotOptimize(controller::execMonitor("true", limit)); }},
             {"floor", [&] { BareSpawn(); }}});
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

BENCHMARK(BM_PairedPortTcp)->Arg(kFreePort)->Arg(kHeldPort)->Iterations(20000);
BENCHMARK(BM_PairedPortUdp)->Iterations(20000);
BENCHMARK(BM_PairedExec)->Arg(1)->Arg(0)->Iterations(200)->UseRealTime();

int main(int argc, char** argv) {
  Held();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
