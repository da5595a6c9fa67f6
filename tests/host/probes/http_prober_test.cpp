// HTTP and HTTPS checks against a real server (Python's http.server, with a test CA) in a
// private network namespace: answers of every kind give the reasons an operator acts on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "controller/probes/network_prober.h"
#include "network_check.h"

namespace {

using namespace std::chrono_literals;
using controller::CheckResult;

constexpr int kPort = 18080;  // the namespace is the test's own

class Server {
 public:
  Server() {
    char tmpl[] = "/tmp/vipagent-http-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("python3", "python3", CHECK_SERVER, dir_.c_str(), std::to_string(kPort).c_str(),
               nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 600 && !std::filesystem::exists(dir_ + "/ready"); ++i)
      std::this_thread::sleep_for(50ms);
  }
  ~Server() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  bool Ready() const { return std::filesystem::exists(dir_ + "/ready"); }
  std::string Ca() const { return dir_ + "/ca.pem"; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

CheckResult Probe(controller::NetworkProber& p, const std::string& text) {
  return netchecktest::Probe(p, controller::ParseHttpCheck, text);
}

TEST(HttpProber, AnswersGiveTheirReasons) {
  Server srv;
  ASSERT_TRUE(srv.Ready());
  controller::NetworkProber p;
  const std::string http = "http://127.0.0.1:" + std::to_string(kPort);
  const std::string https = "https://127.0.0.1:" + std::to_string(kPort + 1);
  const std::string self = "https://127.0.0.1:" + std::to_string(kPort + 2);
  struct Case {
    std::string text;
    bool pass;
    std::string reason;
  } cases[] = {
      {http + "/ok", true, http + "/ok answered 200"},
      {http + "/bad", false, http + "/bad answered 503"},
      {http + "/bad#status=500-599", true, http + "/bad answered 503"},
      {http + "/redirect", false, http + "/redirect answered 301"},
      {http + "/redirect#status=200-299,301", true, http + "/redirect answered 301"},
      {http + "/ok#body=good", true, http + "/ok answered 200"},
      {http + "/ok#body=bad", false,
       http + "/ok answered 200 without \"bad\" in the first 64 kB of its body"},
      {http + "/big#body=needle", false,
       http + "/big answered 200 without \"needle\" in the first 64 kB of its body"},
      {http + "/big-early#body=needle", true, http + "/big-early answered 200"},
      {http + "/chunked#body=needle", true, http + "/chunked answered 200"},
      {http + "/chunked#body=absent", false,
       http + "/chunked answered 200 without \"absent\" in the first 64 kB of its body"},
      {http + "/unframed#body=needle", true, http + "/unframed answered 200"},
      {http + "/host#body=host=www.example.test&host=www.example.test", true,
       http + "/host answered 200"},
      {http + "/slow#timeout=300ms", false, "no answer within 300ms"},
      {"http://127.0.0.1:1/ok", false, "connection refused"},
      {http + "/garbage", false, http + "/garbage gave a bad answer: bad version"},
      {http + "/close", false, http + "/close gave a bad answer: end of stream"},
      {https + "/ok#ca=" + srv.Ca(), true, https + "/ok answered 200"},
      {https + "/ok#ca=" + srv.Ca() + "&host=www.example.test", true, https + "/ok answered 200"},
      {https + "/ok#ca=" + srv.Ca() + "&host=other.example.test", false,
       "TLS: certificate verify failed (hostname mismatch)"},
      {https + "/ok", false,
       "TLS: certificate verify failed (unable to get local issuer certificate)"},
      {self + "/ok#ca=" + srv.Ca(), false,
       "TLS: certificate verify failed (self-signed certificate)"},
      {self + "/ok#insecure", true, self + "/ok answered 200"},
      {https + "/ok#ca=/nonexistent/ca.pem", false,
       "TLS: cannot read the CA file /nonexistent/ca.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Probe(p, c.text);
    EXPECT_EQ(r.pass, c.pass) << r.reason;
    EXPECT_EQ(r.reason, c.reason);
  }
}

// New connections to `port` have their SYN dropped in this namespace while it lives.
class SynsDropped {
 public:
  explicit SynsDropped(int port)
      : rule_("INPUT -p tcp --syn --dport " + std::to_string(port) + " -j DROP") {
    ok_ = std::system(("iptables -A " + rule_).c_str()) == 0;
  }
  ~SynsDropped() { Lift(); }
  bool Ok() const { return ok_; }
  void Lift() {
    if (std::exchange(ok_, false)) std::system(("iptables -D " + rule_).c_str());
  }

 private:
  std::string rule_;
  bool ok_ = false;
};

// A handshake not done within connect's own call (as it is to a server on this host): the
// check waits for it and then writes; one never done times out with the usual reason.
TEST(HttpProber, HandshakeLaterThanConnect) {
  Server srv;
  ASSERT_TRUE(srv.Ready());
  controller::NetworkProber p(1);
  const std::string http = "http://127.0.0.1:" + std::to_string(kPort);
  SynsDropped drop(kPort);
  ASSERT_TRUE(drop.Ok());
  EXPECT_EQ(Probe(p, http + "/ok#timeout=300ms").reason, "no answer within 300ms");
  // The first SYN is dropped; the one sent again about a second later gets through.
  auto check = controller::ParseHttpCheck(http + "/ok");
  ASSERT_TRUE(check);
  std::promise<CheckResult> got;
  auto f = got.get_future();
  p.Start(*check, 60s, [&got](CheckResult r) { got.set_value(std::move(r)); });
  std::this_thread::sleep_for(300ms);
  drop.Lift();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(f.get().reason, http + "/ok answered 200");
}

// Shutdown ends checks in progress at once and refuses later ones.
TEST(HttpProber, CancelAllStopsChecksInProgress) {
  Server srv;
  ASSERT_TRUE(srv.Ready());
  controller::NetworkProber p;
  auto check = controller::ParseHttpCheck("http://127.0.0.1:" + std::to_string(kPort) + "/slow");
  ASSERT_TRUE(check);
  std::vector<std::promise<CheckResult>> got(20);
  for (auto& g : got) p.Start(*check, 60s, [&g](CheckResult r) { g.set_value(std::move(r)); });
  std::this_thread::sleep_for(200ms);  // let them connect; the server holds every answer
  p.CancelAll();
  for (auto& g : got) {
    auto f = g.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(f.get().reason, "stopped: the agent is shutting down");
  }
  EXPECT_EQ(Probe(p, "http://127.0.0.1:" + std::to_string(kPort) + "/ok").reason,
            "stopped: the agent is shutting down");
}

// The connections to or from `port` in TIME_WAIT in this namespace, by their addresses.
std::set<std::string> TimeWaits(int port) {
  std::set<std::string> out;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    auto portOf = [](const std::string& a) {
      return std::stoi(a.substr(a.find(':') + 1), nullptr, 16);
    };
    if (state == "06" && (portOf(local) == port || portOf(remote) == port))
      out.insert(local + " " + remote);
  }
  return out;
}

// Checks of one loop share its deadline timer: a later check with an earlier deadline is
// timed out by its own, a check ended before its deadline holds nothing up (neither the others
// nor the prober's end), and a server on this host is left no connection in TIME_WAIT.
TEST(HttpProber, ChecksOfOneLoopKeepTheirOwnDeadlines) {
  Server srv;
  ASSERT_TRUE(srv.Ready());
  const std::string http = "http://127.0.0.1:" + std::to_string(kPort);
  auto before = TimeWaits(kPort);
  auto p = std::make_unique<controller::NetworkProber>(1);
  auto start = [&](const std::string& text, std::chrono::nanoseconds limit) {
    auto check = controller::ParseHttpCheck(text);
    auto got = std::make_shared<std::promise<CheckResult>>();
    auto f = got->get_future();
    if (!check) return f;
    p->Start(*check, limit, [got](CheckResult r) { got->set_value(std::move(r)); });
    return f;
  };
  auto late = start(http + "/slow#timeout=1h", 5s);
  auto early = start(http + "/slow#timeout=300ms", 5s);
  ASSERT_EQ(early.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(early.get().reason, "no answer within 300ms");
  EXPECT_EQ(late.wait_for(0s), std::future_status::timeout);
  p->CancelAll();
  ASSERT_EQ(late.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(late.get().reason, "stopped: the agent is shutting down");

  p = std::make_unique<controller::NetworkProber>(1);
  for (int i = 0; i < 10; ++i) {
    auto ok = start(http + "/ok", 1h);
    ASSERT_EQ(ok.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(ok.get().reason, http + "/ok answered 200");
  }
  auto end = std::async(std::launch::async, [&p] { p.reset(); });
  EXPECT_EQ(end.wait_for(60s), std::future_status::ready) << "the prober waits on a deadline";
  for (const auto& tw : TimeWaits(kPort)) EXPECT_TRUE(before.count(tw)) << tw;
}

}  // namespace
