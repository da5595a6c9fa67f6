// The transport and router over real loopback connections: exact paths, redirects, the error
// form, every method, keep-alive, a blocked handler beside a live one, the drain, the access
// checks on the wire, the connection limit, the header and idle deadlines, Unix sockets.
#include "server/http_server.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "base/stop_signal.h"
#include "server/listener.h"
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
    case Endpoint::Status:
      return "status";
    case Endpoint::Metrics:
      return "metrics";
    case Endpoint::Drain:
      return "drain";
    case Endpoint::Undrain:
      return "undrain";
    case Endpoint::Restart:
      return "restart";
  }
  return "?";
}

// Echoes the endpoint and its query pairs; "/unregister?block" and "/register?block" wait
// for `release`.
struct EchoDispatch {
  base::StopSignal release;
  std::atomic<int> blocked{0};
  std::atomic<int> handled{0};
  Response operator()(Endpoint e, const Query& q) {
    ++handled;
    if (e != Endpoint::Info && q.Has("block")) {
      ++blocked;
      release.WaitFor(20s);
    }
    Response r;
    r.body = Name(e);
    for (const auto& [k, v] : q.Pairs()) r.body += " " + k + "=" + v;
    return r;
  }
};

// A transport serving on an ephemeral loopback port (or `addr`) in its own thread.
class Running {
 public:
  explicit Running(HttpOptions options = {}, const std::string& addr = "127.0.0.1:0")
      : http_([this](Endpoint e, const Query& q) { return echo_(e, q); }, std::move(options)) {
    auto bound = http_.Listen(addr);
    EXPECT_TRUE(bound.has_value()) << bound.error().message();
    if (bound && bound->tcp) port_ = bound->tcp->port();
    if (bound) address_ = *bound;
    serving_ = std::async(std::launch::async, [this] { return http_.Serve(); });
  }
  ~Running() {
    echo_.release.Give();
    (void)http_.Shutdown();
    if (serving_.valid()) serving_.wait();
  }
  std::uint16_t port() const { return port_; }
  const BoundAddress& address() const { return address_; }
  HttpServer& http() { return http_; }
  EchoDispatch& echo() { return echo_; }
  std::future<base::Result<void>>& serving() { return serving_; }

 private:
  EchoDispatch echo_;
  HttpServer http_;
  std::uint16_t port_ = 0;
  BoundAddress address_;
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
  // A body beyond 64 KiB is refused and the connection closed.
  Client big(srv.port());
  auto refused = big.Request("POST", "/register?name=a", "", std::string(65 * 1024, 'x'));
  ASSERT_TRUE(refused.has_value());
  ExpectErrorForm(*refused, 413, "413 Request Entity Too Large\n");
  EXPECT_TRUE(big.WaitClosed());
  EXPECT_EQ(srv.echo().handled.load(), 2);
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
  ASSERT_TRUE(
      c.Write("GET /info?n=1 HTTP/1.1\r\nHost: localhost\r\n\r\nGET /info?n=2 HTTP/1.1\r\nHost: "
              "localhost\r\n\r\n"));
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
  // Another state-changing request runs beside the blocked one.
  auto reg = Fetch(srv.port(), "GET", "/register?name=b");
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->body, "register name=b");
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
  ASSERT_TRUE(busy.Write("GET /unregister?block HTTP/1.1\r\nHost: localhost\r\n\r\n"));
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
  HttpOptions o;
  o.limits.drainGrace = 300ms;
  Running srv(o);
  Client stalled(srv.port());
  ASSERT_TRUE(stalled.Write("GET /info HTTP/1.1\r\nHo"));
  Client busy(srv.port());
  ASSERT_TRUE(busy.Write("GET /unregister?block HTTP/1.1\r\nHost: localhost\r\n\r\n"));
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

// A port held for a moment (a port monitor of the API's own port probing it as the server
// starts) gives way: the listener tries again for a while instead of failing at once.
TEST(HttpServer, PortHeldForAMomentIsTakenOnceFree) {
  auto held = std::make_unique<HttpServer>([](Endpoint, const Query&) { return Response{}; });
  auto ep = held->Listen("127.0.0.1:0");
  ASSERT_TRUE(ep.has_value() && ep->tcp);
  std::string addr = "127.0.0.1:" + std::to_string(ep->tcp->port());
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    held.reset();
  });
  HttpServer second([](Endpoint, const Query&) { return Response{}; });
  auto taken = second.Listen(addr);
  release.join();
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  EXPECT_TRUE(second.Shutdown().has_value());
}

TEST(HttpServer, ShutdownBeforeServeAndTakenPort) {
  HttpServer first([](Endpoint, const Query&) { return Response{}; });
  auto ep = first.Listen("127.0.0.1:0");
  ASSERT_TRUE(ep.has_value() && ep->tcp);
  HttpServer second([](Endpoint, const Query&) { return Response{}; });
  std::string addr = "127.0.0.1:" + std::to_string(ep->tcp->port());
  auto taken = second.Listen(addr);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_TRUE(first.Shutdown().has_value());
  EXPECT_TRUE(first.Serve().has_value());  // returns at once: already shut down
}

// The token and the browser checks as a client meets them: which requests reach a handler,
// which get 401 (with its challenge) or 403.
TEST(HttpServer, AccessChecksOnTheWire) {
  const std::string auth = "Authorization: Bearer s3cret-token\r\n";
  struct Case {
    bool tokenForReads;
    std::string target;
    std::string headers;
    std::optional<std::string> host;  // nothing: no Host header
    unsigned status;
  };
  const std::string local = "127.0.0.1";
  const std::vector<Case> cases = {
      {false, "/register?name=a", "", local, 401},
      {false, "/register?name=a", "Authorization: Bearer wrong\r\n", local, 401},
      {false, "/register?name=a", "Authorization: Basic czNjcmV0LXRva2Vu\r\n", local, 401},
      {false, "/register?name=a", auth + auth, local, 401},
      {false, "/register?name=a", auth, local, 200},
      {false, "/unregister?name=a", "Authorization: bearer   s3cret-token \r\n", local, 200},
      {false, "/unregister?name=a", "", local, 401},
      {false, "/info", "", local, 200},
      {true, "/info", "", local, 401},
      {true, "/info", "Authorization: Bearer s3cret-tokenX\r\n", local, 401},
      {true, "/info", auth, local, 200},
      {true, "/register?name=a", auth, local, 200},
      // What a browser sends is refused before the token is looked at.
      {false, "/register?name=a", auth + "Origin: http://evil.example\r\n", local, 403},
      {false, "/register?name=a", auth + "Origin: null\r\n", local, 403},
      {false, "/register?name=a", auth + "Sec-Fetch-Site: cross-site\r\n", local, 403},
      {false, "/register?name=a", auth + "Sec-Fetch-Site: none\r\n", local, 200},
      {false, "/register?name=a", auth, "evil.example", 403},
      {false, "/register?name=a", auth, "rebind.example:8080", 403},
      {false, "/register?name=a", auth, "localhost", 200},
      {false, "/register?name=a", auth, "[::1]:9", 200},
      {false, "/register?name=a", auth, std::nullopt, 200},
      // Read-only endpoints stay open to browsers (nothing changes).
      {false, "/info", "Origin: http://evil.example\r\n", "evil.example", 200},
  };
  for (bool reads : {false, true}) {
    HttpOptions o;
    o.access.token = "s3cret-token";
    o.access.tokenForReads = reads;
    Running srv(o);
    for (const auto& c : cases) {
      if (c.tokenForReads != reads) continue;
      Client cl(srv.port());
      if (c.host)
        cl.SetHost(*c.host == local ? local + ":" + std::to_string(srv.port()) : *c.host);
      else
        cl.SetHost(std::nullopt);
      int handledBefore = srv.echo().handled.load();
      auto r = cl.Request("GET", c.target, c.headers);
      std::string what = c.target + " [" + c.headers + "] host " + c.host.value_or("-");
      ASSERT_TRUE(r.has_value()) << what;
      EXPECT_EQ(r->status, c.status) << what << ": " << r->body;
      if (c.status == 401) {
        ExpectErrorForm(*r, 401, "401 Unauthorized\n");
        EXPECT_EQ(r->Header("WWW-Authenticate"), "Bearer") << what;
      }
      if (c.status == 403) {
        EXPECT_EQ(r->body.rfind("403 Forbidden: ", 0), 0u) << what;
      }
      // Only what was let through reached the handler.
      EXPECT_EQ(srv.echo().handled.load() - handledBefore, c.status == 200 ? 1 : 0) << what;
    }
  }
}

// Without a token the state-changing endpoints are open, but still not to browsers.
TEST(HttpServer, BrowserChecksWithoutAToken) {
  Running srv;
  auto plain = Fetch(srv.port(), "GET", "/register?name=a");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 200u);
  auto browser = Fetch(srv.port(), "POST", "/register?name=a", "Origin: http://x.example\r\n");
  ASSERT_TRUE(browser.has_value());
  EXPECT_EQ(browser->status, 403u);
}

TEST(HttpServer, ConnectionLimit) {
  Running srv;  // the default limit, 256
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 256; ++i) {
    held.push_back(std::make_unique<Client>(srv.port()));
    auto r = held.back()->Request("GET", "/info");
    ASSERT_TRUE(r.has_value()) << i;
    ASSERT_EQ(r->status, 200u) << i;
  }
  Client extra(srv.port());
  ASSERT_TRUE(extra.Connected());
  auto refused = extra.Read();
  ASSERT_TRUE(refused.has_value());
  ExpectErrorForm(*refused, 503, "503 Service Unavailable: too many connections\n");
  EXPECT_FALSE(refused->keepAlive);
  EXPECT_TRUE(extra.WaitClosed());
  // The held ones are still served, and a place that frees up is taken again.
  auto again = held.front()->Request("GET", "/info?n=2");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body, "info n=2");
  held.pop_back();
  std::optional<Reply> next;
  for (int i = 0; i < 100; ++i) {
    next = Fetch(srv.port(), "GET", "/info");
    if (next && next->status == 200) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status, 200u);
}

TEST(HttpServer, HeaderAndIdleDeadlines) {
  HttpOptions o;
  o.limits.headerTimeout = 300ms;
  o.limits.idleTimeout = 600ms;
  Running srv(o);
  Client silent(srv.port(), 5s);
  Client stalled(srv.port(), 5s);
  ASSERT_TRUE(stalled.Write("GET /info HTTP/1.1\r\nHo"));
  Client idle(srv.port(), 5s);
  ASSERT_TRUE(idle.Request("GET", "/info").has_value());
  // A request in progress has no deadline: this handler outlasts both.
  Client busy(srv.port(), 5s);
  ASSERT_TRUE(busy.Write("GET /unregister?block HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  for (int i = 0; i < 200 && srv.echo().blocked.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(srv.echo().blocked.load(), 1);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(stalled.WaitClosed());
  EXPECT_TRUE(idle.WaitClosed());
  // Closed by the deadlines, not by the client's own 5 s time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  std::this_thread::sleep_for(300ms);
  srv.echo().release.Give();
  auto r = busy.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "unregister block=");
  EXPECT_TRUE(r->keepAlive);

  // A header sent within its time, a byte at a time, is answered.
  Client slow(srv.port(), 5s);
  const std::string req = "GET /info HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (char ch : req) {
    ASSERT_TRUE(slow.Write(std::string(1, ch)));
    std::this_thread::sleep_for(2ms);
  }
  auto answered = slow.Read();
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->body, "info");
}

// Probes and host commands are spawned while the agent listens: none may inherit the listener
// or a connection (it would hold the port or keep a closed connection open).
TEST(HttpServer, NoSocketIsInheritedByChildren) {
  Running srv;
  Client c(srv.port());  // the test's own sockets are made with SOCK_CLOEXEC too
  ASSERT_TRUE(c.Request("GET", "/info").has_value());
  int sockets = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || !target.string().starts_with("socket:")) continue;
    int fd = std::stoi(e.path().filename().string());
    ++sockets;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd << " " << target;
  }
  EXPECT_GE(sockets, 3);  // the listener, the accepted connection, the client
}

class UnixSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vht-unix-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/api.sock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  std::string path_;
};

TEST_F(UnixSocketTest, ModeGroupStaleFileAndRemoval) {
  {
    // A stale socket file: bound, then its listener gone without removing it.
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path_.data(), path_.size());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  group* daemon = ::getgrnam("daemon");
  ASSERT_NE(daemon, nullptr);
  gid_t gid = daemon->gr_gid;
  HttpOptions o;
  o.unixGroup = "daemon";
  {
    Running srv(o, "unix:" + path_);
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_FALSE(std::filesystem::exists(path_ + "~"));
    // mkdtemp's folder is 0700: the group's members could not reach the socket.
    EXPECT_EQ(srv.address().closedToGroup,
              fmt::format("{} (mode 0700, group {})", dir_, ::getgid()));
    auto info = Fetch(path_, "GET", "/info");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->body, "info");
    auto reg = Fetch(path_, "GET", "/register?name=u");  // Host: localhost
    ASSERT_TRUE(reg.has_value());
    EXPECT_EQ(reg->body, "register name=u");

    // A second server on the live socket is refused and leaves it alone.
    HttpServer second([](Endpoint, const Query&) { return Response{}; });
    auto taken = second.Listen("unix:" + path_);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().message(), "listen unix " + path_ + ": bind: address already in use");
    ASSERT_TRUE(Fetch(path_, "GET", "/info").has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// A group's members reach the socket only through directories they may search.
TEST_F(UnixSocketTest, DirectoryClosedToTheGroup) {
  const std::string sock = dir_ + "/api.sock";
  const gid_t own = ::getgid(), other = own + 4242;
  struct Case {
    mode_t mode;
    gid_t member;
    bool closed;
  };
  for (const Case& c : {Case{0700, own, true}, Case{0711, other, false}, Case{0710, own, false},
                        Case{0710, other, true}, Case{0750, other, true}}) {
    ASSERT_EQ(::chmod(dir_.c_str(), c.mode), 0);
    auto closed = DirectoryClosedToGroup(sock, c.member);
    if (c.closed)
      EXPECT_EQ(closed, fmt::format("{} (mode {:04o}, group {})", dir_, c.mode, own))
          << std::oct << c.mode;
    else
      EXPECT_EQ(closed, std::nullopt) << std::oct << c.mode << " " << *closed;
  }
}

TEST_F(UnixSocketTest, RefusedPaths) {
  std::ofstream(path_) << "not a socket";
  struct Case {
    std::string addr;
    std::string group;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unix:" + path_, "", "listen unix " + path_ + ": the path exists and is not a socket"},
      {"unix:" + dir_ + "/b.sock", "vht-no-such-group",
       "listen unix " + dir_ + "/b.sock: group vht-no-such-group: unknown group"},
      {"unix:relative.sock", "", "listen unix relative.sock: the path must be absolute"},
      {"unix:/" + std::string(120, 'x'), "",
       "listen unix /" + std::string(120, 'x') + ": the path is too long"},
      {"unix:" + dir_ + "/link.sock", "",
       "listen unix " + dir_ + "/link.sock: the path is a symbolic link, not a socket"},
      {"unix:" + dir_ + "/c.sock", "",
       "listen unix " + dir_ + "/c.sock: " + dir_ + "/c.sock~ exists and is not a socket"},
  };
  // Someone's files at the path and at the temporary name beside it: never removed.
  std::filesystem::create_symlink(path_, dir_ + "/link.sock");
  std::ofstream(dir_ + "/c.sock~") << "not a socket";
  for (const auto& c : cases) {
    HttpOptions o;
    o.unixGroup = c.group;
    HttpServer http([](Endpoint, const Query&) { return Response{}; }, o);
    auto r = http.Listen(c.addr);
    ASSERT_FALSE(r.has_value()) << c.addr;
    EXPECT_EQ(r.error().message(), c.error);
  }
  std::ifstream in(path_);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "not a socket");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/b.sock"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/link.sock"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ + "/c.sock~"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/c.sock"));
}

}  // namespace
}  // namespace server
