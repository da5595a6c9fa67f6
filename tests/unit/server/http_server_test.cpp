// The transport and router over real loopback connections: exact paths, redirects, the error
// form, every method, keep-alive, a blocked handler beside a live one, and the drain.
#include "server/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/stop_signal.h"
#include "test_client.h"

namespace server {
namespace {

using testing::Client;
using testing::Fetch;
using testing::Reply;
using namespace std::chrono_literals;

const char* Name(Endpoint e) {
  switch (e) {
    case Endpoint::Register:
      return "register";
    case Endpoint::Unregister:
      return "unregister";
    case Endpoint::Info:
      return "info";
    case Endpoint::Peers:
      return "peers";
  }
  return "?";
}

// Echoes the endpoint and its query pairs; "/unregister?block" waits for `release`.
struct EchoDispatch {
  base::StopSignal release;
  std::atomic<int> blocked{0};
  Response operator()(Endpoint e, const Query& q) {
    if (e == Endpoint::Unregister && q.Has("block")) {
      ++blocked;
      release.WaitFor(20s);
    }
    Response r;
    r.body = Name(e);
    for (const auto& [k, v] : q.Pairs()) r.body += " " + k + "=" + v;
    return r;
  }
};

// A transport serving on an ephemeral loopback port in its own thread.
class Running {
 public:
  Running() : http_([this](Endpoint e, const Query& q) { return echo_(e, q); }) {
    auto ep = http_.Listen("127.0.0.1:0");
    EXPECT_TRUE(ep.has_value()) << ep.error().message();
    if (ep) port_ = ep->port();
    serving_ = std::async(std::launch::async, [this] { return http_.Serve(); });
  }
  ~Running() {
    echo_.release.Give();
    (void)http_.Shutdown();
    if (serving_.valid()) serving_.wait();
  }
  std::uint16_t port() const { return port_; }
  HttpServer& http() { return http_; }
  EchoDispatch& echo() { return echo_; }
  std::future<base::Result<void>>& serving() { return serving_; }

 private:
  EchoDispatch echo_;
  HttpServer http_;
  std::uint16_t port_ = 0;
  std::future<base::Result<void>> serving_;
};

void ExpectErrorForm(const Reply& r, unsigned status, const std::string& body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body, body);
}

TEST(HttpServer, Routing) {
  Running srv;
  struct Case {
    std::string target;
    unsigned status;
    std::string body;      // for 200: the echo; for 404/400: the error body
    std::string location;  // for 301
  };
  const std::vector<Case> cases = {
      {"/register?name=web", 200, "register name=web", ""},
      {"/unregister?name=web", 200, "unregister name=web", ""},
      {"/info", 200, "info", ""},
      {"/reg%69ster", 200, "register", ""},
      {"http://vht.example/info?a=1", 200, "info a=1", ""},
      {"/register/", 404, "404 page not found\n", ""},
      {"/Register", 404, "404 page not found\n", ""},
      {"/", 404, "404 page not found\n", ""},
      {"/info/x", 404, "404 page not found\n", ""},
      {"/debug/requests", 404, "404 page not found\n", ""},
      {"/./info", 301, "", "/info"},
      {"//info", 301, "", "/info"},
      {"/x/../register?name=a&vip=10.0.0.1/32", 301, "", "/register?name=a&vip=10.0.0.1/32"},
      {"/register/./", 301, "", "/register/"},
      {"/%zz", 400, "400 Bad Request\n", ""},
  };
  for (const auto& c : cases) {
    auto r = Fetch(srv.port(), "GET", c.target);
    ASSERT_TRUE(r.has_value()) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    if (c.status == 404 || c.status == 400) {
      ExpectErrorForm(*r, c.status, c.body);
    } else if (c.status == 301) {
      EXPECT_EQ(r->Header("Location"), c.location) << c.target;
    } else {
      EXPECT_EQ(r->body, c.body) << c.target;
    }
  }
}

TEST(HttpServer, EveryMethodReachesTheSameHandler) {
  Running srv;
  for (std::string method : {"GET", "POST", "DELETE", "PUT", "PATCH", "OPTIONS", "VHTMETHOD"}) {
    auto r = Fetch(srv.port(), method, "/register?name=a&nat=tcp:80&nat=tcp:81");
    ASSERT_TRUE(r.has_value()) << method;
    EXPECT_EQ(r->status, 200u) << method;
    EXPECT_EQ(r->body, "register name=a nat=tcp:80 nat=tcp:81") << method;
  }
  Client c(srv.port());
  auto head = c.Request("HEAD", "/info");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->Header("Content-Length"), "4");
  // The connection is still in step after a body-less answer.
  auto next = c.Request("GET", "/info");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "info");
}

TEST(HttpServer, BodyIsNeverReadAsParameters) {
  Running srv;
  Client c(srv.port());
  auto r = c.Request("POST", "/register?vip=x",
                     "Content-Type: application/x-www-form-urlencoded\r\n", "name=web&vip=y");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "register vip=x");
  // The body was skipped, so the next request on the connection is read correctly.
  auto again = c.Request("GET", "/info?n=2");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body, "info n=2");
}

TEST(HttpServer, QueryParsingThroughTheWire) {
  Running srv;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/register?name=a&name=b", "register name=a name=b"},
      {"/register?name=web+app&vip=%31%30.0.0.1%2F32", "register name=web app vip=10.0.0.1/32"},
      {"/register?name;x=1&vip=v", "register vip=v"},
      {"/register?name=%zz&vip=v", "register vip=v"},
      {"/unregister?name", "unregister name="},
      {"/register?vip_communities=65000:1,,65000:2", "register vip_communities=65000:1,,65000:2"},
  };
  for (const auto& [target, want] : cases) {
    auto r = Fetch(srv.port(), "GET", target);
    ASSERT_TRUE(r.has_value()) << target;
    EXPECT_EQ(r->body, want) << target;
  }
}

TEST(HttpServer, KeepAliveAndPipelining) {
  Running srv;
  Client c(srv.port());
  ASSERT_TRUE(c.Write(
      "GET /info?n=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /info?n=2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto a = c.Read();
  auto b = c.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "info n=1");
  EXPECT_EQ(b->body, "info n=2");
  EXPECT_TRUE(b->keepAlive);
  // HTTP/1.0 without keep-alive: answered, then closed.
  Client old(srv.port());
  ASSERT_TRUE(old.Write("GET /info HTTP/1.0\r\n\r\n"));
  auto r = old.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "info");
  EXPECT_TRUE(old.WaitClosed());
}

TEST(HttpServer, MalformedRequestIsAnsweredAndClosed) {
  Running srv;
  Client c(srv.port());
  ASSERT_TRUE(c.Write("NOT A REQUEST\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  ExpectErrorForm(*r, 400, "400 Bad Request\n");
  EXPECT_TRUE(c.WaitClosed());
}

TEST(HttpServer, BlockedHandlerDoesNotStallOtherConnections) {
  Running srv;
  auto slow =
      std::async(std::launch::async, [&] { return Fetch(srv.port(), "GET", "/unregister?block"); });
  for (int i = 0; i < 200 && srv.echo().blocked.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(srv.echo().blocked.load(), 1);
  auto info = Fetch(srv.port(), "GET", "/info");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->body, "info");
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  srv.echo().release.Give();
  auto done = slow.get();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->body, "unregister block=");
}

TEST(HttpServer, ShutdownAnswersRequestsInProgressAndClosesIdleOnes) {
  Running srv;
  Client idle(srv.port());
  ASSERT_TRUE(idle.Request("GET", "/info").has_value());  // now an idle keep-alive connection
  Client busy(srv.port());
  ASSERT_TRUE(busy.Write("GET /unregister?block HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 200 && srv.echo().blocked.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(srv.echo().blocked.load(), 1);

  auto shutdown = std::async(std::launch::async, [&] { return srv.http().Shutdown(); });
  EXPECT_TRUE(idle.WaitClosed());
  // The listener is gone while the busy request still runs.
  for (int i = 0; i < 200; ++i) {
    if (!Client(srv.port()).Connected()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(Client(srv.port()).Connected());
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(srv.serving().wait_for(0s), std::future_status::ready);

  srv.echo().release.Give();
  auto r = busy.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "unregister block=");
  EXPECT_FALSE(r->keepAlive);
  EXPECT_TRUE(busy.WaitClosed());
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(shutdown.get().has_value());
  EXPECT_TRUE(srv.serving().get().has_value());
}

// A client that stops in the middle of its request header cannot hold the drain forever:
// such a connection is closed like a silent new one, while a request whose header came
// whole is still answered.
TEST(HttpServer, ShutdownClosesAConnectionStalledInItsHeader) {
  Running srv;
  Client stalled(srv.port());
  ASSERT_TRUE(stalled.Write("GET /info HTTP/1.1\r\nHo"));
  Client busy(srv.port());
  ASSERT_TRUE(busy.Write("GET /unregister?block HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 200 && srv.echo().blocked.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(srv.echo().blocked.load(), 1);

  auto shutdown = std::async(std::launch::async, [&] { return srv.http().Shutdown(); });
  EXPECT_TRUE(stalled.WaitClosed());
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);
  srv.echo().release.Give();
  auto r = busy.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "unregister block=");
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(shutdown.get().has_value());
}

TEST(HttpServer, ShutdownBeforeServeAndTakenPort) {
  HttpServer first([](Endpoint, const Query&) { return Response{}; });
  auto ep = first.Listen("127.0.0.1:0");
  ASSERT_TRUE(ep.has_value());
  HttpServer second([](Endpoint, const Query&) { return Response{}; });
  std::string addr = "127.0.0.1:" + std::to_string(ep->port());
  auto taken = second.Listen(addr);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_TRUE(first.Shutdown().has_value());
  EXPECT_TRUE(first.Serve().has_value());  // returns at once: already shut down
}

}  // namespace
}  // namespace server
