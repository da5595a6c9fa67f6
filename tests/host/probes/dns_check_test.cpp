// DNS checks against a real server (dnsmasq) in a private network namespace: answers of
// every kind, the fall-back to TCP for a truncated answer, silence and a closed port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "controller/probes/network_prober.h"
#include "network_check.h"

namespace {

using namespace std::chrono_literals;
using controller::CheckResult;

// Three loopback ports stand for a DNS server that replies, a socket that stays silent and a port
// with no listener. The test starts the server as a child process, retries one check until it
// passes, then runs a table of monitor texts through a single prober and compares the verdict and
// the whole reason text. The child lives as long as the object that forked it.
constexpr int kPort = 15353;    // dnsmasq; the namespace is the test's own
constexpr int kSilent = 15354;  // a UDP socket that never answers
constexpr int kClosed = 15355;  // nothing

class Dnsmasq {
 public:
  Dnsmasq() {
    // Staying in the foreground keeps the server in the forked process, so pid_ remains the
    // process to kill. With --local, names under example.test are never forwarded, so an unknown
    // one gets NXDOMAIN from this server.
    std::vector<std::string> args = {"dnsmasq",
                                     "--keep-in-foreground",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--bind-interfaces",
                                     "--listen-address=127.0.0.1",
                                     "--port=" + std::to_string(kPort),
                                     "--local=/example.test/",
                                     "--address=/www.example.test/192.0.2.7",
                                     "--pid-file=",
                                     "--user=root",
                                     "--log-facility=/dev/null"};
    // Enough TXT records that the answer cannot fit a 512-byte datagram.
    for (int i = 0; i < 20; ++i)
      args.push_back("--txt-record=big.example.test,record-" + std::to_string(i) +
                     "-padding-padding-padding-padding");
    // The parent returns at once, without waiting for the server to listen, so callers must poll.
    pid_ = ::fork();
    if (pid_ == 0) {
      // The pointers refer to the child's own copy of args, and execvp needs the closing null.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("dnsmasq", argv.data());
      ::_exit(127);
    }
  }
  // Waiting after the kill reaps the child, so neither a zombie nor a holder of kPort remains.
  ~Dnsmasq() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

CheckResult Probe(controller::NetworkProber& p, const std::string& text) {
  return netchecktest::Probe(p, controller::ParseDnsCheck, text);
}

TEST(DnsCheck, AnswersGiveTheirReasons) {
  Dnsmasq server;
  base::UniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kSilent);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding without ever reading makes the kernel queue the queries instead of refusing them, so
  // the check must run into its timeout.
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  controller::NetworkProber p;
  const std::string at = "dns://127.0.0.1:" + std::to_string(kPort);
  // dnsmasq needs a moment to listen: the first check is retried until it answers.
  CheckResult first;
  // At most 100 tries, each limited to 200 ms plus a 50 ms pause, or about 25 s.
  for (int i = 0; i < 100; ++i) {
    first = Probe(p, at + "/www.example.test#timeout=200ms");
    if (first.pass) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(first.pass) << first.reason;
  // The name big.example.test has only TXT records, so asking for AAAA gives NOERROR without a
  // record, not NXDOMAIN. Its 20 texts of 40 or 41 characters total 810 bytes, over the 512-byte
  // limit.
  struct Case {
    std::string text;
    bool pass;
    std::string reason;
  } cases[] = {
      {at + "/www.example.test", true, at + "/www.example.test answered NOERROR with 1 A record"},
      {at + "/www.example.test#answer=192.0.2.7", true,
       at + "/www.example.test answered NOERROR with 1 A record"},
      {at + "/www.example.test#answer=192.0.2.8", false,
       at + "/www.example.test answered NOERROR without 192.0.2.8 among its A records"},
      {at + "/big.example.test#type=AAAA", false,
       at + "/big.example.test answered NOERROR without an AAAA record"},
      {at + "/nope.example.test", false, at + "/nope.example.test answered NXDOMAIN"},
      {at + "/nope.example.test#rcode=NXDOMAIN", true, at + "/nope.example.test answered NXDOMAIN"},
      {at + "/big.example.test#type=TXT", true,
       at + "/big.example.test answered NOERROR with 20 TXT records"},
      {"dns://127.0.0.1:" + std::to_string(kSilent) + "/www.example.test#timeout=300ms", false,
       "no answer within 300ms"},
      {"dns://127.0.0.1:" + std::to_string(kClosed) + "/www.example.test", false,
       "connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Probe(p, c.text);
    // EXPECT lets the remaining cases run after a mismatch.
    EXPECT_EQ(r.pass, c.pass) << r.reason;
    EXPECT_EQ(r.reason, c.reason);
  }
}

}  // namespace
