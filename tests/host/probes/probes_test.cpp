// The port probe against real sockets and the exec probe against real shells, each test in a
// fresh network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/subprocess.h"
#include "controller/probes/port_probe_pool.h"
#include "controller/probes/probes.h"
#include "logging/logging.h"

namespace controller {
namespace {

using namespace std::chrono_literals;

std::string Sh(const std::string& cmd) {
  auto out = base::RunCommand({"bash", {"-c", cmd}, true, std::chrono::milliseconds(10000)});
  EXPECT_TRUE(out) << cmd << ": " << (out ? "" : out.error().message());
  return out ? *out : "";
}

class Probes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only ever touch a namespace of our own.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET) needs root";
    Sh("ip link set lo up");
  }
};

// A socket bound to addr:port; a listener for TCP. `reuse` sets SO_REUSEADDR as servers do.
base::UniqueFd Hold(int type, const char* addr, int port, bool v6only = false, bool reuse = false) {
  sockaddr_storage ss{};
  socklen_t len;
  int family;
  if (std::string_view(addr).find(':') != std::string_view::npos) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = family = AF_INET6;
    s6->sin6_port = htons(port);
    inet_pton(AF_INET6, addr, &s6->sin6_addr);
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = family = AF_INET;
    s4->sin_port = htons(port);
    inet_pton(AF_INET, addr, &s4->sin_addr);
    len = sizeof *s4;
  }
  base::UniqueFd fd(::socket(family, type, 0));
  int on = 1;
  if (family == AF_INET6 && v6only)
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (reuse) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << addr << ":" << port;
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd.get(), 8), 0);
  }
  return fd;
}

TEST_F(Probes, TcpListenerOnOneAddressCountsAsTaken) {
  struct Case {
    const char* addr;
    bool v6only;
  } cases[] = {{"127.0.0.1", false}, {"0.0.0.0", false}, {"::1", true}, {"::", false}};
  for (const auto& c : cases) {
    EXPECT_FALSE(portMonitor("tcp", "8080")) << c.addr;
    {
      auto held = Hold(SOCK_STREAM, c.addr, 8080, c.v6only);
      EXPECT_TRUE(portMonitor("tcp", "8080")) << c.addr;
      EXPECT_TRUE(portMonitor("tcp", "+8080")) << c.addr;
      EXPECT_TRUE(portMonitor("tcp", "http-alt")) << c.addr;  // service name of 8080/tcp
      EXPECT_FALSE(portMonitor("udp", "8080")) << c.addr;
      EXPECT_FALSE(portMonitor("tcp", "8081")) << c.addr;
    }
    EXPECT_FALSE(portMonitor("tcp", "8080")) << c.addr;
  }
}

TEST_F(Probes, TcpPortFreedWithTimeWaitFails) {
  {
    // The kernel lets a TIME_WAIT entry be reused only when its listener allowed reuse, as
    // servers do.
    auto listener = Hold(SOCK_STREAM, "127.0.0.1", 8080, false, true);
    base::UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(8080);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    base::UniqueFd served(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(served);
    // The serving side closes first, so the TIME_WAIT entry sits on port 8080.
    served.reset();
    std::this_thread::sleep_for(50ms);
    client.reset();
    EXPECT_TRUE(portMonitor("tcp", "8080"));
  }
  std::string tw;
  for (int i = 0; i < 50 && tw.find(":8080") == std::string::npos; ++i) {
    tw = Sh("ss -Htan state time-wait");
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(tw.find("127.0.0.1:8080"), std::string::npos) << tw;
  EXPECT_FALSE(portMonitor("tcp", "8080"));
}

TEST_F(Probes, UdpSocketOnOneAddressCountsAsTaken) {
  for (const char* addr : {"127.0.0.1", "::1", "0.0.0.0"}) {
    EXPECT_FALSE(portMonitor("udp", "53")) << addr;
    {
      auto held = Hold(SOCK_DGRAM, addr, 53, true);
      EXPECT_TRUE(portMonitor("udp", "53")) << addr;
      EXPECT_TRUE(portMonitor("udp", "domain")) << addr;
      EXPECT_FALSE(portMonitor("tcp", "53")) << addr;
    }
    EXPECT_FALSE(portMonitor("udp", "53")) << addr;
  }
}

TEST_F(Probes, ProtocolAndPortTexts) {
  auto tcp = Hold(SOCK_STREAM, "0.0.0.0", 8080);
  auto udp = Hold(SOCK_DGRAM, "0.0.0.0", 8080);
  // Only the exact protocol words are probed; everything else fails even with the port held.
  for (const char* proto : {"TCP", "UDP", "sctp", "", "tcp6", " tcp"})
    EXPECT_FALSE(portMonitor(proto, "8080")) << proto;
  // A port text that cannot be bound counts as taken.
  for (const char* port : {"99999", "65536", "notaport", "-1", "80x", "4294967377"}) {
    EXPECT_TRUE(portMonitor("tcp", port)) << port;
    EXPECT_TRUE(portMonitor("udp", port)) << port;
  }
  // The reasons say what the probe saw.
  struct Reason {
    const char *proto, *port;
    bool pass;
    const char* reason;
  } reasons[] = {
      {"tcp", "8080", true, "tcp port 8080 is held"},
      {"udp", "8080", true, "udp port 8080 is held"},
      {"tcp", "8081", false, "tcp port 8081 is free (nothing listens)"},
      {"TCP", "8080", false, "protocol \"TCP\" is neither tcp nor udp"},
      {"tcp", "notaport", true,
       "tcp port \"notaport\" names no port, so it cannot be bound: counted as held"},
  };
  for (const auto& c : reasons) {
    auto r = portMonitor(c.proto, c.port);
    EXPECT_EQ(r.pass, c.pass) << c.proto << ":" << c.port;
    EXPECT_EQ(r.reason, c.reason);
  }
  // Port 0 (also written empty or signed) always binds, so it always fails.
  for (const char* port : {"0", "", "-0", "+0", "000"}) {
    EXPECT_FALSE(portMonitor("tcp", port)) << port;
    EXPECT_FALSE(portMonitor("udp", port)) << port;
  }
}

// With every descriptor in use (a host under a connection flood) the probe cannot open its
// socket: it has not seen the port held, so it fails and says why, for either protocol.
TEST_F(Probes, PortProbeWithoutDescriptorsFails) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<base::UniqueFd> filler;
  for (int i = 0; i < 64; i++) {
    base::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) break;
    filler.push_back(std::move(fd));
  }
  auto tcp = portMonitor("tcp", "8080");
  auto udp = portMonitor("udp", "8080");
  filler.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(tcp);
  EXPECT_EQ(tcp.reason, "tcp port 8080 could not be probed: too many open files");
  EXPECT_FALSE(udp);
  EXPECT_EQ(udp.reason, "udp port 8080 could not be probed: too many open files");
  auto held = Hold(SOCK_STREAM, "0.0.0.0", 8080);
  EXPECT_TRUE(portMonitor("tcp", "8080"));  // descriptors back: the probe runs again
}

// Programs the agent starts copy the descriptor table of the thread that starts them and
// hold it until their exec: a probe's socket copied that way stays open past the probe's
// close, and the next probe of the port finds it and passes. The pool's probes keep their
// sockets out of that table: a free port never passes, however many programs start
// meanwhile; a held port still passes.
// Results of pool probes, waited for (bounded) in the order they were asked.
std::vector<CheckResult> PoolProbes(PortProbePool& pool,
                                    const std::vector<std::pair<std::string, std::string>>& asks) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<CheckResult>> got(asks.size());
  std::size_t left = asks.size();
  for (std::size_t i = 0; i < asks.size(); ++i)
    pool.Probe(asks[i].first, asks[i].second, [&, i](CheckResult r) {
      std::lock_guard lock(mu);
      got[i] = std::move(r);
      --left;
      cv.notify_all();
    });
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return left == 0; }));
  std::vector<CheckResult> out;
  for (auto& g : got) out.push_back(g.value_or(CheckResult::Pass("no result")));
  return out;
}

TEST_F(Probes, ProgramsStartingMeanwhileNeverMakeAFreePortPass) {
  PortProbePool pool;
  ASSERT_TRUE(pool.Isolated());
  std::atomic<bool> stop{false};
  std::vector<std::thread> spawners;
  for (int t = 0; t < 2; t++)
    spawners.emplace_back([&] {
      base::ProcessSpec job;
      job.program = "true";
      while (!stop) (void)base::RunCommand(job);
    });
  // The pool's probes run concurrently: several ports of both protocols at once.
  const std::vector<std::pair<std::string, std::string>> batch = {
      {"tcp", "8080"}, {"udp", "8080"}, {"tcp", "8081"}, {"udp", "8081"},
      {"tcp", "8082"}, {"udp", "8082"}, {"tcp", "8083"}, {"udp", "8083"}};
  int poolPasses = 0, poolProbes = 0;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& r : PoolProbes(pool, batch)) {
      poolProbes++;
      if (r) poolPasses++;
    }
  }
  stop = true;
  for (auto& th : spawners) th.join();
  EXPECT_EQ(poolPasses, 0) << "of " << poolProbes << " pool probes";
  auto held = Hold(SOCK_STREAM, "0.0.0.0", 8080);
  auto heldNow = PoolProbes(pool, {{"tcp", "8080"}, {"tcp", "http-alt"}, {"udp", "8080"}});
  EXPECT_TRUE(heldNow[0]) << heldNow[0].reason;
  EXPECT_TRUE(heldNow[1]) << heldNow[1].reason;
  EXPECT_FALSE(heldNow[2]) << heldNow[2].reason;
}

// Probes of one port never overlap, however many are asked at once, also under two texts of
// the same port: were two to bind together, one would see the other's socket and pass. The
// pool's results carry the texts of portMonitor.
TEST_F(Probes, PoolProbesOfOnePortNeverOverlap) {
  PortProbePool pool(4);
  std::vector<std::pair<std::string, std::string>> asks;
  for (int i = 0; i < 200; ++i) asks.push_back({"tcp", i % 2 ? "8080" : "http-alt"});
  for (int i = 0; i < 100; ++i) asks.push_back({"udp", "8080"});
  auto results = PoolProbes(pool, asks);
  for (std::size_t i = 0; i < results.size(); ++i)
    EXPECT_FALSE(results[i]) << asks[i].first << " " << asks[i].second << ": " << results[i].reason;
  auto texts = PoolProbes(pool, {{"tcp", "8081"}, {"TCP", "8080"}, {"tcp", "notaport"}});
  EXPECT_EQ(texts[0].reason, portMonitor("tcp", "8081").reason);
  EXPECT_EQ(texts[1].reason, "protocol \"TCP\" is neither tcp nor udp");
  EXPECT_EQ(texts[2].reason,
            "tcp port \"notaport\" names no port, so it cannot be bound: counted as held");
}

TEST_F(Probes, ExecExitStatus) {
  constexpr auto limit = std::chrono::seconds(20);
  struct Case {
    const char* cmd;
    bool pass;
    const char* reason;  // the reason up to " after N ms"
  } cases[] = {
      {"true", true, "exit status 0"},
      {"", true, "exit status 0"},
      {"exit 0", true, "exit status 0"},
      {"false", false, "exit status 1"},
      {"exit 3", false, "exit status 3"},
      {"kill -9 $$", false, "signal: killed"},
      {"kill -TERM $$", false, "signal: terminated"},
      {"no-such-command-vap", false, "exit status 127"},
      {"echo out; echo err >&2", true, "exit status 0"},
      {"test -n \"$HOME$PATH\"", true, "exit status 0"},
  };
  for (const auto& c : cases) {
    auto r = execMonitor(c.cmd, limit);
    EXPECT_EQ(r.pass, c.pass) << c.cmd;
    EXPECT_TRUE(r.reason.starts_with(std::string(c.reason) + " after "))
        << c.cmd << ": " << r.reason;
    EXPECT_TRUE(r.reason.ends_with(" ms")) << r.reason;
  }
  EXPECT_TRUE(execMonitor("true", std::chrono::nanoseconds(0)));  // no limit
  EXPECT_FALSE(execMonitor("false", std::chrono::nanoseconds(-1)));
  // The time in the reason is the command's own run time.
  auto slow = execMonitor("sleep 0.3; exit 4", limit).reason;
  int ms = std::atoi(slow.c_str() + std::string("exit status 4 after ").size());
  EXPECT_GE(ms, 300) << slow;
  EXPECT_LT(ms, 10000) << slow;
  // The longest monitor interval is a limit far in the future, not one already past.
  EXPECT_TRUE(execMonitor("sleep 0.2", std::chrono::nanoseconds::max()));
}

TEST_F(Probes, ExecStartFailureFails) {
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent-vap", 1);
  logging::Options o;
  o.logtostderr = true;
  o.v = 2;
  logging::Configure(o);
  testing::internal::CaptureStderr();
  auto r = execMonitor("true", 5s);
  std::string err = testing::internal::GetCapturedStderr();
  ::setenv("PATH", saved.c_str(), 1);
  logging::Configure(logging::Options{});
  EXPECT_FALSE(r.pass);
  EXPECT_TRUE(r.reason.starts_with("cannot start bash: ")) << r.reason;
  EXPECT_NE(err.find("Cannot exec cmd: true : "), std::string::npos) << err;
}

TEST_F(Probes, VerboseMessages) {
  auto tcp = Hold(SOCK_STREAM, "127.0.0.1", 8080);
  auto udp = Hold(SOCK_DGRAM, "127.0.0.1", 8080);
  logging::Options o;
  o.logtostderr = true;
  o.v = 4;
  logging::Configure(o);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(portMonitor("tcp", "8080"));
  EXPECT_TRUE(portMonitor("udp", "8080"));
  EXPECT_FALSE(execMonitor("exit 3", 5s));
  EXPECT_FALSE(portMonitor("sctp", "8080"));
  std::string err = testing::internal::GetCapturedStderr();
  logging::Configure(logging::Options{});
  EXPECT_NE(err.find("Monitor tcp port up"), std::string::npos) << err;
  EXPECT_NE(err.find("Monitor udp port up"), std::string::npos) << err;
  EXPECT_NE(err.find("Monitor cmd failed"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;  // sctp fails silently
}

bool Gone(pid_t pid) {
  // Killed children are reaped by whoever adopted them; a zombie counts as gone too.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The background child whose pid the command wrote to `pidFile` is gone (killed with its group).
void ExpectChildGone(const std::filesystem::path& pidFile) {
  std::ifstream in(pidFile);
  pid_t child = 0;
  ASSERT_TRUE(in >> child);
  bool gone = false;
  for (int i = 0; i < 100 && !(gone = Gone(child)); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone) << "background child " << child << " survived";
  if (!gone) ::kill(child, SIGKILL);
}

TEST_F(Probes, ExecPastItsLimitIsKilledWithItsChildren) {
  auto dir = std::filesystem::temp_directory_path() / ("vap-exec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto pidFile = dir / "child.pid";
  std::string cmd = "sleep 60 & echo $! > " + pidFile.string() + "; sleep 60";

  logging::Options o;
  o.logtostderr = true;
  logging::Configure(o);
  testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  auto r = execMonitor(cmd, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  std::string err = testing::internal::GetCapturedStderr();
  logging::Configure(logging::Options{});

  EXPECT_FALSE(r.pass);
  EXPECT_EQ(r.reason, "killed at its 300ms limit");
  EXPECT_LT(took, 30s);
  EXPECT_NE(err.find("W"), std::string::npos);
  EXPECT_NE(err.find(cmd), std::string::npos) << err;
  EXPECT_NE(err.find("300ms"), std::string::npos) << err;

  ExpectChildGone(pidFile);
  std::filesystem::remove_all(dir);
}

namespace controller {
namespace {

// Shutdown stops a command in progress with its whole group, long before its limit, and every
// later probe fails without starting one.
TEST_F(Probes, CancelStopsTheCommandAndItsChildrenAtOnce) {
  auto dir = std::filesystem::temp_directory_path() / ("vap-cancel-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto pidFile = dir / "child.pid";
  std::string cmd = "sleep 60 & echo $! > " + pidFile.string() + "; sleep 60";
  ProbeCancel cancel;
  std::thread canceller([&] {
    for (int i = 0; i < 200 && !std::filesystem::exists(pidFile); ++i)
      std::this_thread::sleep_for(10ms);
    cancel.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = execMonitor(cmd, 30s, std::nullopt, &cancel);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_FALSE(r.pass);
  EXPECT_EQ(r.reason, "stopped: the agent is shutting down");
  EXPECT_LT(took, 20s);  // not the 30 s limit nor the 60 s command

  ExpectChildGone(pidFile);

  std::filesystem::remove(pidFile);
  auto later = execMonitor("touch " + pidFile.string(), 30s, std::nullopt, &cancel);
  EXPECT_EQ(later.reason, "stopped: the agent is shutting down");
  EXPECT_FALSE(std::filesystem::exists(pidFile));  // never started
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace controller

// At shutdown the queued probes are dropped: each still completes exactly once, as stopped,
// so nothing waits for it; a probe asked afterwards completes as stopped without running.
// One thread and one port: far more probes are queued than it takes before CancelAll.
TEST_F(Probes, CancelAllCompletesQueuedProbesOnceAsStopped) {
  PortProbePool pool(1);
  constexpr std::size_t kQueued = 20000;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> calls(kQueued + 1, 0);
  std::size_t done = 0, stopped = 0;
  auto ask = [&](std::size_t i) {
    pool.Probe("tcp", "8080", [&, i](CheckResult r) {
      std::lock_guard lock(mu);
      ++calls[i];
      ++done;
      if (r.reason == kProbeStopped) {
        ++stopped;
        EXPECT_FALSE(r);
      } else {
        EXPECT_EQ(r.reason, "tcp port 8080 is free (nothing listens)");
      }
      cv.notify_all();
    });
  };
  for (std::size_t i = 0; i < kQueued; ++i) ask(i);
  pool.CancelAll();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return done == kQueued; }));
  EXPECT_GT(stopped, 0u);
  const std::size_t stoppedQueued = stopped;
  lock.unlock();
  ask(kQueued);
  lock.lock();
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return done == kQueued + 1; }));
  EXPECT_EQ(stopped, stoppedQueued + 1);
  EXPECT_TRUE(std::ranges::all_of(calls, [](int c) { return c == 1; }));
}

}  // namespace
}  // namespace controller
