// HTTP and HTTPS checks against a real server (Python's http.server, with a test CA) in a
// private network namespace: answers of every kind give the reasons an operator acts on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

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
      {http + "/host#body=host=www.example.test&host=www.example.test", true,
       http + "/host answered 200"},
      {http + "/slow#timeout=300ms", false, "no answer within 300ms"},
      {"http://127.0.0.1:1/ok", false, "connection refused"},
      {http + "/garbage", false, http + "/garbage gave a bad answer: bad version"},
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

}  // namespace
