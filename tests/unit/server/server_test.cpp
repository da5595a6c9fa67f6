// The control API end to end over loopback HTTP: the handlers with real app records against a
// recording registry, the /info document, a slow Remove beside a live /info, the drain on the
// shutdown signal, and the log lines of Serve.
#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "controller/bgp/peer_document.h"
#include "controller/monitor/status_json.h"
#include "logging/logging.h"
#include "server/metrics_page.h"
#include "test_client.h"

#include <nlohmann/json.hpp>

namespace server {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Fetch;
using testing::Reply;

// Stands in for the real registry and records what the handlers ask of it. Handlers call it from
// the server's threads, so the recorded calls and the answers for peers and info are guarded by
// mu_, and the status by statusMu_. Tests either take the lock, as when they change `info` under a
// running server, or stop the server before they read the records.
class FakeRegistry : public controller::AppRegistry {
 public:
  // Refuses remote exec monitors as the monitor manager does, so the server's answer to an
  // invalid app is tested; other outcomes come from `outcomes`.
  controller::AddResult Add(controller::AppPtr app) override {
    std::lock_guard lock(mu_);
    // The check comes before the app is recorded, so a refused exec monitor leaves `added` empty.
    if (auto ok = controller::CheckExecMonitorAllowed(*app, remoteExec); !ok)
      return {controller::AddOutcome::Invalid, ok.error().message()};
    // Recorded whatever the prepared outcome says: an entry in `added` means the app reached the
    // registry, not that it was accepted.
    added.push_back(app);
    if (auto it = outcomes.find(app->Name); it != outcomes.end()) return it->second;
    return {};
  }
  // The lock is held just for the recording. Were it still held during the wait below, GetInfo
  // would block on mu_ and the test of a slow Remove beside a live /info would stall.
  void Remove(const std::string& appName) override {
    {
      std::lock_guard lock(mu_);
      removed.push_back(appName);
    }
    if (appName == "slow") {
      // Counted before the wait, so a test that sees the count rise knows the handler is inside
      // Remove.
      ++removing;
      // The limit lets a test that fails before it gives the signal still come to an end.
      releaseRemove.WaitFor(20s);
    }
  }
  base::Result<std::vector<std::optional<speaker::PeerRecord>>> GetPeers() override {
    std::lock_guard lock(mu_);
    return peers;
  }
  base::Result<std::optional<speaker::PeerRecord>> GetInfo() override {
    std::lock_guard lock(mu_);
    return info;
  }
  std::vector<std::string> ConsulAppsNotListed(const std::vector<std::string>&) override {
    return {};
  }
  controller::StatusPtr Status() const override {
    std::lock_guard lock(statusMu_);
    return status;
  }
  bool Drain(const std::string& name) override { return drainCall(name, true); }
  bool Undrain(const std::string& name) override { return drainCall(name, false); }
  // The call is recorded before the answer is known, so a drain of an unknown app shows up too.
  // "web" is the one name that exists here; others return false, which the server answers with
  // 404.
  bool drainCall(const std::string& name, bool drained) {
    std::lock_guard lock(mu_);
    drains.push_back((drained ? "drain " : "undrain ") + name);
    return name == "web";
  }

  // Mutable because Status() is const and still has to lock.
  mutable std::mutex statusMu_;
  // An empty snapshot, not a null pointer, so /status can be asked in tests that set no status.
  controller::StatusPtr status = std::make_shared<const controller::StatusSnapshot>();
  std::vector<std::string> drains;

  std::mutex mu_;
  std::vector<controller::AppPtr> added;
  std::vector<std::string> removed;
  std::map<std::string, controller::AddResult> outcomes;
  // Three states matter to /info: a record, no record (the start value, answered as null) and a
  // failure (answered as 500).
  base::Result<std::optional<speaker::PeerRecord>> info = std::optional<speaker::PeerRecord>{};
  base::Result<std::vector<std::optional<speaker::PeerRecord>>> peers =
      std::vector<std::optional<speaker::PeerRecord>>{};
  std::atomic<bool> remoteExec{false};
  std::atomic<int> removing{0};
  base::StopSignal releaseRemove;
};

// The handlers log; the lines go to standard error rather than into log files in /tmp.
class LogToStderr : public ::testing::Environment {
 public:
  void SetUp() override {
    logging::Options o;
    o.logtostderr = true;
    logging::Configure(o);
  }
};
// Initialising this constant registers the environment before main runs the tests. GoogleTest
// takes ownership of the object and deletes it.
const auto* const kLogToStderr = ::testing::AddGlobalTestEnvironment(new LogToStderr);

// Standard error redirected into a temporary file while it lives.
class StderrCapture {
 public:
  // Declare a capture before the server it listens to: the server is then destroyed first, and
  // what it logs while stopping still lands in the file.
  StderrCapture() {
    logging::Options o;
    o.logtostderr = true;
    logging::Configure(o);
    // A writable array, because mkstemp puts the chosen name over the X's; path_ is therefore
    // copied only after the call.
    char path[] = "/tmp/vht-stderr-XXXXXX";
    file_.reset(::mkstemp(path));
    path_ = path;
    // Descriptor 2 must be duplicated before it is replaced, or there would be nothing left to
    // restore.
    saved_.reset(::dup(2));
    ::dup2(file_.get(), 2);
  }
  // Standard error is put back before the file's name is removed; the descriptors close afterwards
  // with the members.
  ~StderrCapture() {
    ::dup2(saved_.get(), 2);
    ::unlink(path_.c_str());
  }
  // Gives all that was written since the capture began, and can be called again and again while
  // the server runs: the file is opened anew by name, with a read position of its own, so the
  // writing side is not disturbed.
  std::string Text() const {
    logging::Flush();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  base::UniqueFd file_;
  base::UniqueFd saved_;
  std::string path_;
};

// A Server serving in its own thread until the shutdown signal.
class Running {
 public:
  // Port 0 lets the kernel pick a free port, so tests don't collide with each other or with a
  // service on the host; port() tells which one it was. The options are filled by position, with
  // the address first, the token second and the group fourth.
  explicit Running(FakeRegistry& reg, std::string addr = "127.0.0.1:0")
      : Running(reg, ApiOptions{std::move(addr), std::nullopt, false, {}, {}, {}}) {}
  Running(FakeRegistry& reg, ApiOptions options, std::chrono::milliseconds wait = 10s)
      : srv_(std::move(options), reg) {
    // The thread uses srv_ and shutdown_, both of which are fully built by the time this body
    // runs.
    serving_ = std::async(std::launch::async, [this] { srv_.Serve(shutdown_); });
    // Zero stands for "not listening over TCP": nothing came within `wait`, or the server is on a
    // Unix socket. Tests that need a port assert that it is not 0, and the tests of a taken port
    // pass a wait of 0 ms so that this returns at once.
    port_ = srv_.WaitListening(wait).value_or(0);
  }
  ~Running() { Stop(); }
  // May be called more than once: waiting leaves the future valid, and the destructor calls this
  // again after a test has done so. When it returns, Serve has returned as well, and the
  // registry's records can be read without a lock.
  void Stop() {
    shutdown_.Give();
    if (serving_.valid()) serving_.wait();
  }
  std::uint16_t port() const { return port_; }
  base::StopSignal& shutdown() { return shutdown_; }
  // Lets a test ask, with a time limit, whether Serve has returned.
  std::future<void>& serving() { return serving_; }
  Server& server() { return srv_; }

 private:
  // The order of the members matters. They are destroyed from last to first, so the future, whose
  // destructor waits for the thread, goes before the server and the signal that the thread uses.
  base::StopSignal shutdown_;
  Server srv_;
  std::uint16_t port_ = 0;
  std::future<void> serving_;
};

// The form shared by the server's refusals: plain text, marked against content sniffing. `body` is
// the whole text including its final newline.
void ExpectErrorForm(const Reply& r, unsigned status, const std::string& body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body, body);
}

// POSTs `target`: an empty 200, or the error form with `body`; then stops the server, so what
// the registry recorded is final.
void PostAndExpect(Running& srv, const std::string& target, unsigned status,
                   const std::string& body) {
  auto r = Fetch(srv.port(), "POST", target);
  // The reply is dereferenced below, so a failed request has to end the helper here.
  ASSERT_TRUE(r.has_value()) << target;
  if (status == 200) {
    EXPECT_EQ(r->status, 200u) << target;
    EXPECT_EQ(r->body, "") << target;
  } else {
    ExpectErrorForm(*r, status, body);
  }
  srv.Stop();
}

// Without a name the case is a refusal, and nothing may reach Add. The fields from `name` on have
// defaults so that refusals can stop after the body.
struct RegisterCase {
  std::string method;
  std::string query;
  bool remoteExec;
  unsigned status;
  std::string body;
  // The app handed to Add: name, canonical VIP, communities, monitors, NAT entries.
  std::optional<std::string> name = std::nullopt;
  std::string vip = {};
  std::vector<std::string> communities = {};
  std::vector<std::string> monitors = {};
  std::vector<std::string> nats = {};
  std::vector<std::string> large = {};
};

TEST(Server, Register) {
  const std::string execRefused =
      "Invalid request: exec monitors are refused for apps from source http; set "
      "agent.enable_remote_exec_monitors to true to allow them\n";
  const std::vector<RegisterCase> cases = {
      {"GET", "", false, 400, "Invalid request: Invalid app name\n"},
      {"GET", "name=&vip=192.0.2.1/32", false, 400, "Invalid request: Invalid app name\n"},
      {"GET", "name=web", false, 400, "Invalid request: Invalid VIP specified, need ip/mask\n"},
      {"GET", "name=web&vip=192.0.2.1", false, 400,
       "Invalid request: Invalid VIP specified, need ip/mask\n"},
      {"GET", "name=web&vip=192.0.2.1/32&monitor=port:tcp", false, 400,
       "Invalid request: Invalid port monitor, must specify proto:port\n"},
      {"GET", "name=web&vip=192.0.2.1/32&monitor=port:tcp:80&on_change=/bin/true", false, 400,
       "Invalid request: on_change is accepted only in the configuration file\n"},
      {"GET",
       "name=web&vip=192.0.2.10/32&monitor=port:tcp:80&nat=tcp:80:8080&vip_communities=65000:"
       "100,65000:200",
       false,
       200,
       "",
       "web",
       "192.0.2.10/32",
       {"65000:100", "65000:200"},
       {"port:tcp:80"},
       {"tcp:80:8080"}},
      {"GET", "name=a&name=b&vip=10.1.1.5/24&vip=10.2.0.0/16", false, 200, "", "a", "10.1.1.0/24"},
      {"GET",
       "name=web&vip=192.0.2.1/32&vip_communities=",
       false,
       200,
       "",
       "web",
       "192.0.2.1/32",
       {""}},
      {"GET",
       "name=web&vip=192.0.2.1/32&vip_communities=65000:1,,65000:2&vip_communities=9:9",
       false,
       200,
       "",
       "web",
       "192.0.2.1/32",
       {"65000:1", "", "65000:2"}},
      {"GET",
       "name=web&vip=192.0.2.1/32&large_communities=65000:1:2,4200000000:0:7",
       false,
       200,
       "",
       "web",
       "192.0.2.1/32",
       {},
       {},
       {},
       {"65000:1:2", "4200000000:0:7"}},
      {"GET", "name=web&vip=192.0.2.1/32&large_communities=65000:1:2,65000:1", false, 400,
       "Invalid request: invalid large community \"65000:1\": want GA:LD1:LD2, three decimal "
       "numbers of 0 to 4294967295\n"},
      {"GET", "name=web&vip=192.0.2.1/32&large_communities=", false, 400,
       "Invalid request: invalid large community \"\": want GA:LD1:LD2, three decimal numbers "
       "of 0 to 4294967295\n"},
      {"DELETE",
       "name=web&vip=192.0.2.1/"
       "32&monitor=port:udp:53&monitor=port:tcp:80&nat=tcp:80&nat=udp:53:5353",
       false,
       200,
       "",
       "web",
       "192.0.2.1/32",
       {},
       {"port:udp:53", "port:tcp:80"},
       {"tcp:80", "udp:53:5353"}},
      {"POST", "name=web+app&vip=2001%3Adb8%3A%3A1%2F64", false, 200, "", "web app",
       "2001:db8::/64"},
      // Exec monitors from the API only when the operator allows them.
      {"GET", "name=x&vip=192.0.2.1/32&monitor=exec:true", false, 400, execRefused},
      {"GET", "name=x&vip=192.0.2.1/32&degraded_monitor=exec:true", false, 400, execRefused},
      {"GET",
       "name=x&vip=192.0.2.1/32&monitor=exec:true",
       true,
       200,
       "",
       "x",
       "192.0.2.1/32",
       {},
       {"exec:true"}},
  };
  for (const auto& c : cases) {
    // Each case has its own registry and server, so what is found in `added` comes from this
    // request alone.
    FakeRegistry reg;
    // Set before the server starts, as Add reads it when the request arrives.
    reg.remoteExec = c.remoteExec;
    Running srv(reg);
    ASSERT_NE(srv.port(), 0);
    auto r = Fetch(srv.port(), c.method, "/register?" + c.query);
    ASSERT_TRUE(r.has_value()) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(r->status, 200u) << c.query << ": " << r->body;
      EXPECT_EQ(r->body, "") << c.query;
    } else {
      ExpectErrorForm(*r, c.status, c.body);
    }
    // Stopped first, because `added` is read below without its lock.
    srv.Stop();
    if (!c.name) {
      EXPECT_TRUE(reg.added.empty()) << c.query;
      continue;
    }
    // A fatal check, since the first element is used next.
    ASSERT_EQ(reg.added.size(), 1u) << c.query;
    const auto& app = *reg.added[0];
    EXPECT_EQ(app.Name, *c.name) << c.query;
    EXPECT_EQ(app.VipText(), c.vip) << c.query;
    EXPECT_EQ(app.VipConfig->BgpCommunities, c.communities) << c.query;
    std::vector<std::string> mons;
    for (const auto& m : app.Monitors) mons.push_back(m->String());
    EXPECT_EQ(mons, c.monitors) << c.query;
    EXPECT_EQ(app.Nats, c.nats) << c.query;
    EXPECT_EQ(app.VipConfig->LargeCommunities, c.large) << c.query;
    // Large communities exist twice: as the text given, compared above, and parsed on the route.
    // For the parsed ones the count is enough to show that none was lost.
    EXPECT_EQ(app.Vip->LargeCommunities.size(), c.large.size()) << c.query;
    // The source is what the refusal of exec monitors names, so an app from the API must carry
    // "http".
    EXPECT_EQ(app.Source, "http") << c.query;
  }
}

// Route attributes per state from the query (up, degraded_ and down_ keys, down=withdraw) and
// degraded monitors; a bad value is refused with its reason.
TEST(Server, RegisterTakesRouteAttributes) {
  // The refused values sit just outside the accepted range, such as 33 prepends where 32 is the
  // most, or contradict each other, as down=withdraw does with down_med: a withdrawn route has no
  // attributes to carry.
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"med=10&as_path_prepend=2&local_pref=5", 200, ""},
      {"med=-1", 400, "Invalid request: med must be a whole number from 0 to 4294967295\n"},
      {"as_path_prepend=33", 400,
       "Invalid request: as_path_prepend must be a whole number from 0 to 32\n"},
      {"down=keep", 400, "Invalid request: down must be withdraw or announce\n"},
      {"degraded_large_communities=1:2", 400,
       "Invalid request: degraded_large_communities: invalid large community \"1:2\": want "
       "GA:LD1:LD2, three decimal numbers of 0 to 4294967295\n"},
      {"down=withdraw&down_med=9", 400,
       "Invalid request: down_med keeps a down route announced: it cannot go with down=withdraw\n"},
      {"degraded_monitor=port:tcp", 400,
       "Invalid request: degraded monitor: Invalid port monitor, must specify proto:port\n"},
      {"down=withdraw", 200, ""},
      {"degraded_med=100&degraded_large_communities=65000:1:2&down_as_path_prepend=3&"
       "degraded_monitor=port:tcp:8080",
       200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    FakeRegistry reg;
    Running srv(reg);
    auto r = Fetch(srv.port(), "GET", "/register?name=web&vip=192.0.2.1/32&" + c.query);
    ASSERT_TRUE(r.has_value());
    srv.Stop();
    if (c.status != 200) {
      ExpectErrorForm(*r, c.status, c.body);
      EXPECT_TRUE(reg.added.empty());
      continue;
    }
    EXPECT_EQ(r->status, 200u) << r->body;
    ASSERT_EQ(reg.added.size(), 1u);
    const auto& app = *reg.added[0];
    const auto& policy = *app.Vip->Policy;
    // From here the expectations are picked by the text of the query. A new accepted case needs a
    // branch of its own, or it falls through to the values of the first case: med 10, two prepends
    // and local preference 5.
    if (c.query == "down=withdraw") {
      EXPECT_EQ(policy.Down, config::DownAction::Withdraw);
      continue;
    }
    if (c.query.starts_with("degraded_med")) {
      ASSERT_TRUE(policy.Degraded);
      EXPECT_EQ(policy.Degraded->Med, 100u);
      EXPECT_EQ(policy.Degraded->LargeCommunities,
                (std::vector<base::LargeCommunity>{{65000, 1, 2}}));
      // The query never says down=announce; giving down_as_path_prepend is enough to keep the
      // route announced while the app is down.
      EXPECT_EQ(policy.Down, config::DownAction::Announce);
      EXPECT_EQ(policy.DownAttrs.AsPathPrepend, 3);
      ASSERT_EQ(app.DegradedMonitors.size(), 1u);
      EXPECT_EQ(app.DegradedMonitors[0]->String(), "port:tcp:8080");
      continue;
    }
    ASSERT_TRUE(policy.Up);
    EXPECT_EQ(policy.Up->Med, 10u);
    EXPECT_EQ(policy.Up->AsPathPrepend, 2);
    EXPECT_EQ(policy.Up->LocalPref, 5u);
  }
}

TEST(Server, RegisterAnswersFollowTheRegistry) {
  FakeRegistry reg;
  // How each outcome is answered: a VIP held by another app is a 409, an app that already exists
  // counts as success with an empty 200, so repeating a registration is harmless, and a refusal
  // during shutdown is a 503 without the "Invalid request" prefix.
  reg.outcomes["clash"] = {controller::AddOutcome::VipClash,
                           "VIP 192.0.2.1/32 is already held by app web"};
  reg.outcomes["same"] = {controller::AddOutcome::AlreadyExists, "app same already registered"};
  reg.outcomes["late"] = {controller::AddOutcome::Refused, "Shutting down, app late not added"};
  Running srv(reg);
  auto clash = Fetch(srv.port(), "GET", "/register?name=clash&vip=192.0.2.1/32");
  ASSERT_TRUE(clash.has_value());
  ExpectErrorForm(*clash, 409, "Invalid request: VIP 192.0.2.1/32 is already held by app web\n");
  auto same = Fetch(srv.port(), "GET", "/register?name=same&vip=192.0.2.2/32");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->status, 200u);
  EXPECT_EQ(same->body, "");
  auto late = Fetch(srv.port(), "GET", "/register?name=late&vip=192.0.2.3/32");
  ASSERT_TRUE(late.has_value());
  ExpectErrorForm(*late, 503, "Shutting down, app late not added\n");
  // Parameters only in a form body count as absent.
  Client c(srv.port());
  auto body = c.Request("POST", "/register", "Content-Type: application/x-www-form-urlencoded\r\n",
                        "name=web&vip=192.0.2.9/32");
  ASSERT_TRUE(body.has_value());
  ExpectErrorForm(*body, 400, "Invalid request: Invalid app name\n");
}

TEST(Server, Unregister) {
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
    std::optional<std::string> removed;
  };
  // What counts is whether the key is there: "?name" without a value passes the check and removes
  // the app called "", while a missing or misspelt key is a 400 and leaves the registry alone. An
  // unknown app such as "ghost" still gets 200, since Remove returns nothing to tell it by.
  const std::vector<Case> cases = {
      {"/unregister", 400, "Invalid request, need app name specified\n", std::nullopt},
      {"/unregister?nam=web", 400, "Invalid request, need app name specified\n", std::nullopt},
      {"/unregister?name", 200, "", ""},
      {"/unregister?name=web&name=other", 200, "", "web"},
      {"/unregister?name=ghost", 200, "", "ghost"},
  };
  for (const auto& c : cases) {
    FakeRegistry reg;
    Running srv(reg);
    PostAndExpect(srv, c.target, c.status, c.body);
    if (c.removed) {
      EXPECT_EQ(reg.removed, std::vector<std::string>{*c.removed}) << c.target;
    } else {
      EXPECT_TRUE(reg.removed.empty()) << c.target;
    }
  }
}

// The downtime is a constant, not the clock, so each call gives an equal record. The tests depend
// on that: one call fills the registry and another builds the expected document.
speaker::PeerRecord SampleRecord() {
  speaker::PeerRecord rec;
  rec.localAs = 65001;
  rec.peerAs = 65000;
  rec.external = true;
  rec.neighborAddress = "192.0.2.1";
  rec.sessionState = speaker::SessionState::Active;
  rec.downtime = 1700000000;
  rec.localAddress = "0.0.0.0";
  rec.afiSafis.push_back({speaker::kIPv4Unicast, true, 0, 0, 0});
  return rec;
}

TEST(Server, Info) {
  FakeRegistry reg;
  Running srv(reg);
  auto none = Fetch(srv.port(), "GET", "/info");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->status, 200u);
  EXPECT_EQ(none->Header("Content-Type"), "application/json");
  EXPECT_EQ(none->body, "null\n");

  {
    // The server is running and its handlers read `info` from another thread, so the change needs
    // the lock.
    std::lock_guard lock(reg.mu_);
    reg.info = std::optional<speaker::PeerRecord>(SampleRecord());
  }
  // DELETE is used on purpose: the path decides what is served, and the document is the same as
  // for GET.
  auto doc = Fetch(srv.port(), "DELETE", "/info");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->status, 200u);
  EXPECT_EQ(doc->Header("Content-Type"), "application/json");
  EXPECT_EQ(doc->body, controller::PeerDocument(SampleRecord()) + "\n");
  EXPECT_EQ(doc->body.front(), '{');
  EXPECT_NE(doc->body.find("\"neighbor_address\":\"192.0.2.1\""), std::string::npos);
  // The one newline is the last byte, so the document is a single line for tools that read line by
  // line.
  EXPECT_EQ(doc->body.find('\n'), doc->body.size() - 1);

  {
    std::lock_guard lock(reg.mu_);
    reg.info = base::Fail("speaker is not running");
  }
  auto err = Fetch(srv.port(), "GET", "/info");
  ASSERT_TRUE(err.has_value());
  ExpectErrorForm(*err, 500, "Internal error getting peers: speaker is not running\n");
}

// /peers: the /info document of every peer, in configuration order, null where unknown.
TEST(Server, Peers) {
  FakeRegistry reg;
  Running srv(reg);
  auto none = Fetch(srv.port(), "GET", "/peers");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->status, 200u);
  EXPECT_EQ(none->Header("Content-Type"), "application/json");
  EXPECT_EQ(none->body, "[]\n");
  {
    std::lock_guard lock(reg.mu_);
    // The unknown peer stands second and must come back as null in that place; leaving it out
    // would shift the peers after it.
    reg.peers = std::vector<std::optional<speaker::PeerRecord>>{SampleRecord(), std::nullopt};
  }
  auto two = Fetch(srv.port(), "GET", "/peers");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->body, "[" + controller::PeerDocument(SampleRecord()) + ",null]\n");
  {
    std::lock_guard lock(reg.mu_);
    reg.peers = base::Fail("speaker is not running");
  }
  auto err = Fetch(srv.port(), "GET", "/peers");
  ASSERT_TRUE(err.has_value());
  ExpectErrorForm(*err, 500, "Internal error getting peers: speaker is not running\n");
}

controller::StatusPtr SampleStatus() {
  auto s = std::make_shared<controller::StatusSnapshot>();
  auto web = std::make_shared<controller::AppStatus>();
  web->app = *controller::NewApp("web", "10.1.1.0/24", {}, {"port:tcp:80"}, {}, "config");
  web->state = controller::AppState::CleanupPending;
  web->reason = "port monitor port:tcp:80: tcp port 80 is free (nothing listens)";
  web->monitors.push_back({true, false, "tcp port 80 is free (nothing listens)",
                           controller::WallClock::now(), std::chrono::milliseconds(2)});
  web->loopbackHeld = true;
  // Copied from web, so api starts with the same reason, monitor result and loopback flag; only
  // the app, the state and the degraded monitors differ.
  auto api = std::make_shared<controller::AppStatus>(*web);
  api->app = *controller::WithDegradedMonitors(
      *controller::NewApp("api", "10.1.1.0/24", {}, {"port:tcp:80"}, {}, "config"),
      {"port:tcp:81"});
  api->state = controller::AppState::Degraded;
  api->degradedMonitors.push_back({true, false, "tcp port 81 is free (nothing listens)",
                                   controller::WallClock::now(), std::chrono::milliseconds(1)});
  s->apps = {api, web};  // sorted by name
  controller::PeerStatus peer;
  peer.address = "192.0.2.1";
  peer.as = 65000;
  peer.state = "established";
  peer.uptime = std::chrono::seconds(42);
  s->peers.push_back(peer);
  return s;
}

TEST(Server, StatusAnswersFromTheSnapshot) {
  FakeRegistry reg;
  // Assigned without the lock because no server is running yet.
  reg.status = SampleStatus();
  Running srv(reg);
  auto all = Fetch(srv.port(), "GET", "/status");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->status, 200u);
  EXPECT_EQ(all->Header("Content-Type"), "application/json");
  auto doc = nlohmann::json::parse(all->body);
  ASSERT_EQ(doc["apps"].size(), 2u);
  EXPECT_EQ(doc["apps"][1]["name"], "web");
  EXPECT_EQ(doc["apps"][1]["state"], "cleanup pending");
  EXPECT_EQ(doc["apps"][1]["reason"],
            "port monitor port:tcp:80: tcp port 80 is free (nothing listens)");
  EXPECT_EQ(doc["apps"][1]["monitors"][0]["reason"], "tcp port 80 is free (nothing listens)");
  EXPECT_EQ(doc["apps"][1]["monitors"][0]["duration_ms"], 2.0);
  // The VIP appears here because the sample marks the loopback address as held.
  EXPECT_EQ(doc["apps"][1]["loopback"], "10.1.1.0/24");
  EXPECT_FALSE(doc["apps"][1].contains("degraded_monitors"));  // web has none
  EXPECT_EQ(doc["apps"][0]["state"], "degraded");
  EXPECT_EQ(doc["apps"][0]["degraded_monitors"][0]["monitor"], "port:tcp:81");
  EXPECT_EQ(doc["apps"][0]["degraded_monitors"][0]["pass"], false);
  EXPECT_EQ(doc["peers"][0]["address"], "192.0.2.1");
  EXPECT_EQ(doc["peers"][0]["state"], "established");
  EXPECT_EQ(doc["peers"][0]["uptime_seconds"], 42);
  // The sample sets no time for the last refresh of the peers, and that shows as null, not as a
  // missing key or an invented time.
  EXPECT_TRUE(doc["peers_refreshed"].is_null());

  // With a name the answer is the app's object itself, not a document with an "apps" list, and an
  // unknown name is a 404. A state filter keeps the list form, as the last request shows.
  auto one = Fetch(srv.port(), "GET", "/status?name=web");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->status, 200u);
  auto app = nlohmann::json::parse(one->body);
  EXPECT_EQ(app["name"], "web");
  EXPECT_EQ(app["vip"], "10.1.1.0/24");
  auto unknown = Fetch(srv.port(), "GET", "/status?name=nope");
  ASSERT_TRUE(unknown.has_value());
  ExpectErrorForm(*unknown, 404, "No app named nope\n");
  auto degraded = Fetch(srv.port(), "GET", "/status?state=degraded");
  ASSERT_TRUE(degraded.has_value());
  auto listed = nlohmann::json::parse(degraded->body);
  ASSERT_EQ(listed["apps"].size(), 1u);
  EXPECT_EQ(listed["apps"][0]["name"], "api");
}

// `n` apps app000, app001, ... whose states cycle up, down, drained; a peer.
controller::StatusPtr ManyApps(int n) {
  auto s = std::make_shared<controller::StatusSnapshot>();
  const controller::AppState cycle[] = {controller::AppState::Up, controller::AppState::Down,
                                        controller::AppState::Drained};
  for (int i = 0; i < n; ++i) {
    auto a = std::make_shared<controller::AppStatus>();
    // Three digits keep name order equal to number order up to 1000 apps. The larger snapshot of
    // the streaming test goes past that, but is used only for whole documents and a first page.
    a->app = *controller::NewApp(fmt::format("app{:03d}", i),
                                 fmt::format("10.{}.{}.0/24", i / 256, i % 256), {},
                                 {"port:tcp:80"}, {}, "http");
    // The remainder picks the state, so of twelve apps 0, 3, 6 and 9 are up, and 2, 5, 8 and 11
    // are drained. The filter test spells these names out.
    a->state = cycle[i % 3];
    a->reason = "port monitor port:tcp:80: tcp port 80 is free (nothing listens)";
    a->monitors.push_back({true, false, "tcp port 80 is free (nothing listens)",
                           controller::WallClock::now(), std::chrono::microseconds(1500)});
    a->counters.checksByKind["port"].fail = 3;
    s->apps.push_back(a);
  }
  controller::PeerStatus peer;
  peer.address = "192.0.2.1";
  peer.state = "established";
  s->peers.push_back(peer);
  return s;
}

std::vector<std::string> Names(const nlohmann::json& doc) {
  std::vector<std::string> out;
  for (const auto& a : doc["apps"]) out.push_back(a["name"]);
  return out;
}

TEST(Server, StatusFilters) {
  FakeRegistry reg;
  reg.status = ManyApps(12);
  Running srv(reg);
  struct Case {
    std::string query;
    std::vector<std::string> names;
    std::optional<std::string> next;
  };
  // "next" is given only when more matching apps follow. The first drained page of two ends at
  // app005 with app008 still to come, so it names app005; the second page is just as full but has
  // nothing after it and names none. The same holds for limit=12 with exactly twelve apps.
  const Case cases[] = {
      {"state=up", {"app000", "app003", "app006", "app009"}, std::nullopt},
      {"state=drained&limit=2", {"app002", "app005"}, "app005"},
      {"state=drained&limit=2&after=app005", {"app008", "app011"}, std::nullopt},
      {"state=cleanup+pending", {}, std::nullopt},
      {"limit=3&after=app009", {"app010", "app011"}, std::nullopt},
      {"limit=2&after=app0095", {"app010", "app011"}, std::nullopt},  // need not name an app
      {"after=app011", {}, std::nullopt},
      {"limit=12", {}, std::nullopt},  // every app: names checked by count below
  };
  for (const auto& c : cases) {
    auto r = Fetch(srv.port(), "GET", "/status?" + c.query);
    ASSERT_TRUE(r.has_value()) << c.query;
    ASSERT_EQ(r->status, 200u) << c.query << ": " << r->body;
    auto doc = nlohmann::json::parse(r->body);
    if (c.query == "limit=12") {
      EXPECT_EQ(doc["apps"].size(), 12u);
    } else {
      EXPECT_EQ(Names(doc), c.names) << c.query;
    }
    if (c.next) {
      // Falls back to "" if the key is absent, so the check fails with a readable message instead
      // of throwing.
      EXPECT_EQ(doc.value("next", ""), *c.next) << c.query;
    } else {
      EXPECT_FALSE(doc.contains("next")) << c.query;
    }
    // The peers are not filtered: they come with every page, even one without apps.
    EXPECT_EQ(doc["peers"][0]["address"], "192.0.2.1") << c.query;
  }
  // Following "next" pages through every app once, in name order.
  std::vector<std::string> paged;
  // Empty at first, so the first request ends in "after=", which must mean the start of the list.
  std::string after;
  // Twelve apps in pages of five take three requests, of 5, 5 and 2. The bound ends the test
  // should "next" ever fail to advance.
  for (int page = 0; page < 20; ++page) {
    auto r = Fetch(srv.port(), "GET", "/status?limit=5&after=" + after);
    ASSERT_TRUE(r.has_value());
    auto doc = nlohmann::json::parse(r->body);
    for (auto& n : Names(doc)) paged.push_back(n);
    if (!doc.contains("next")) break;
    after = doc["next"];
  }
  // The names of the unpaged document are the measure: a name skipped or repeated at a page border
  // would show here.
  EXPECT_EQ(paged, Names(nlohmann::json::parse(controller::StatusJson(*reg.status))));

  const std::string states =
      "Invalid request: state must be one of down, up, degraded, draining, drained, cleanup "
      "pending, "
      "removed\n";
  // An empty state is refused, not taken as "no filter", and a limit must be a number to its last
  // character, so "5x" fails too.
  const std::pair<std::string, std::string> refused[] = {
      {"state=bogus", states},
      {"state=", states},
      {"limit=0", "Invalid request: limit must be a whole number from 1\n"},
      {"limit=-1", "Invalid request: limit must be a whole number from 1\n"},
      {"limit=5x", "Invalid request: limit must be a whole number from 1\n"},
  };
  for (const auto& [query, body] : refused) {
    auto r = Fetch(srv.port(), "GET", "/status?" + query);
    ASSERT_TRUE(r.has_value()) << query;
    ExpectErrorForm(*r, 400, body);
  }
}

// Answers beyond one piece go out chunked (to HTTP/1.0 unframed, closed at the end) and read
// back as the same text as the whole document; small ones keep their length; the connection
// serves the next request after a streamed answer.
TEST(Server, LargeAnswersAreStreamed) {
  FakeRegistry reg;
  reg.status = ManyApps(2000);
  Running srv(reg);
  // The handler adds a newline to the document, so the expected text needs one as well.
  const std::string status = controller::StatusJson(*reg.status) + "\n";
  const std::string metrics = MetricsText(*reg.status);
  // Makes sure the sample is large enough: with shorter documents the checks below would not
  // exercise a stream of several pieces.
  ASSERT_GT(status.size(), 4 * kStreamPiece);
  ASSERT_GT(metrics.size(), 4 * kStreamPiece);

  Client c(srv.port());
  // Both requests use the same client, so the second one succeeds only if the end of the first
  // chunked answer was read correctly.
  for (const auto& [target, body] :
       {std::pair{"/status", status}, std::pair{"/metrics", metrics}}) {
    auto r = c.Request("GET", target);
    ASSERT_TRUE(r.has_value()) << target;
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->Header("Transfer-Encoding"), "chunked") << target;
    EXPECT_FALSE(r->Header("Content-Length").has_value()) << target;
    EXPECT_TRUE(r->keepAlive);
    // The sizes are compared first, and the texts below only as true or false, so a failure
    // doesn't print whole documents of this length.
    EXPECT_EQ(r->body.size(), body.size()) << target;
    EXPECT_TRUE(r->body == body) << target;
  }
  auto head = c.Request("HEAD", "/status");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200u);
  // The answer to HEAD has no body. The next request on this connection would misread any bytes
  // sent after the header.
  EXPECT_EQ(head->body, "");
  auto small = c.Request("GET", "/status?limit=1");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->Header("Content-Length"), std::to_string(small->body.size()));
  EXPECT_EQ(nlohmann::json::parse(small->body)["next"], "app000");

  Client old(srv.port());
  // HTTP/1.0 knows no chunked encoding. The body's end is marked by closing the connection, which
  // is why keepAlive must be false below.
  ASSERT_TRUE(old.Write("GET /status HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
  auto r = old.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Header("Transfer-Encoding").has_value());
  EXPECT_FALSE(r->keepAlive);
  EXPECT_TRUE(r->body == status);
}

TEST(Server, DrainAndUndrain) {
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
    std::vector<std::string> calls;
  };
  // An unknown app is found out by asking the registry, so "drain ghost" is recorded although the
  // answer is 404. Without a name the request is refused before the registry is called.
  const std::vector<Case> cases = {
      {"/drain?name=web", 200, "", {"drain web"}},
      {"/undrain?name=web", 200, "", {"undrain web"}},
      {"/drain?name=ghost", 404, "No app named ghost\n", {"drain ghost"}},
      {"/undrain", 400, "Invalid request, need app name specified\n", {}},
  };
  for (const auto& c : cases) {
    FakeRegistry reg;
    Running srv(reg);
    PostAndExpect(srv, c.target, c.status, c.body);
    EXPECT_EQ(reg.drains, c.calls) << c.target;
  }
}

TEST(Server, RegisterTakesRiseAndFall) {
  struct Case {
    std::string query;
    unsigned status;
    // Read for accepted cases only. A 0 there means the key was not given, which can't be mistaken
    // for a given value because rise=0 itself is refused.
    int rise, fall;
  } cases[] = {
      {"name=web&vip=10.1.1.5/24&rise=3&fall=2", 200, 3, 2},
      {"name=web&vip=10.1.1.5/24&fall=5", 200, 0, 5},
      {"name=web&vip=10.1.1.5/24&rise=0", 400, 0, 0},
      {"name=web&vip=10.1.1.5/24&rise=2x", 400, 0, 0},
      {"name=web&vip=10.1.1.5/24&fall=100001", 400, 0, 0},
  };
  for (const auto& c : cases) {
    FakeRegistry reg;
    Running srv(reg);
    auto r = Fetch(srv.port(), "GET", "/register?" + c.query);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << c.query << ": " << r->body;
    srv.Stop();
    if (c.status != 200) {
      EXPECT_TRUE(reg.added.empty());
      continue;
    }
    ASSERT_EQ(reg.added.size(), 1u);
    EXPECT_EQ(reg.added[0]->Rise, c.rise);
    EXPECT_EQ(reg.added[0]->Fall, c.fall);
  }
}

TEST(Server, SlowRemoveDoesNotStallInfo) {
  FakeRegistry reg;
  Running srv(reg);
  // This request stays inside Remove until the signal is given, so it needs a thread of its own
  // while the test sends others.
  auto slow = std::async(std::launch::async,
                         [&] { return Fetch(srv.port(), "GET", "/unregister?name=slow"); });
  // Waits up to five seconds, in steps of 10 ms, for the handler to enter Remove; the requests
  // below prove nothing before that.
  for (int i = 0; i < 500 && reg.removing.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(reg.removing.load(), 1);
  for (int i = 0; i < 3; ++i) {
    auto info = Fetch(srv.port(), "GET", "/info");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->body, "null\n");
    auto status = Fetch(srv.port(), "GET", "/status");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->status, 200u);
  }
  // Still unanswered after all the requests above, so these were served while Remove was blocked,
  // not after it.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  reg.releaseRemove.Give();
  auto r = slow.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200u);
}

TEST(Server, ShutdownDrainsTheRequestInProgress) {
  FakeRegistry reg;
  Running srv(reg);
  Client busy(srv.port());
  // Written but not read: the answer can't come until Remove is released, and the test has to act
  // in between.
  ASSERT_TRUE(busy.Write("GET /unregister?name=slow HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  for (int i = 0; i < 500 && reg.removing.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(reg.removing.load(), 1);

  srv.shutdown().Give();
  // Closing the listener takes a moment after the signal, so new connections are tried for up to
  // two seconds until one fails.
  for (int i = 0; i < 200 && Client(srv.port()).Connected(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Client(srv.port()).Connected());                           // no longer listening
  EXPECT_EQ(srv.serving().wait_for(200ms), std::future_status::timeout);  // still draining

  reg.releaseRemove.Give();
  auto r = busy.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200u);
  // The request asked for HTTP/1.1, where connections normally stay open; during a shutdown the
  // answer must say that this one ends.
  EXPECT_FALSE(r->keepAlive);
  EXPECT_EQ(srv.serving().wait_for(10s), std::future_status::ready);
}

// A port taken at start left the agent without its API for good: it is tried again every
// second until it is free, and the server then listens.
TEST(Server, TakenPortIsTriedAgainUntilFree) {
  FakeRegistry reg;
  // A plain socket takes the port, so the test decides exactly when it becomes free. The port in
  // the address is left at 0 for the kernel to choose, and getsockname then tells which one it
  // was.
  base::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  ASSERT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::uint16_t port = ntohs(sa.sin_port);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  StderrCapture cap;
  // No waiting here, because the server can't listen while the port is held.
  Running second(reg, ApiOptions{addr, std::nullopt, false, {}, {}, {}}, 0ms);
  EXPECT_EQ(second.port(), 0);
  const std::string failed = "HTTP server ListenAndServe Error: listen tcp " + addr +
                             ": bind: address already in use; trying again every second";
  // Polls for up to 20 seconds. Freeing the port sooner could let the first attempt succeed, and
  // the retry would go untested.
  for (int i = 0; i < 400 && cap.Text().find(failed) == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);  // the port is held until the failure is reported
  EXPECT_EQ(second.server().WaitListening(0ms), std::nullopt);
  // Closes the socket and so frees the port; the next attempt should get it. The wait of 30
  // seconds leaves ample room for a retry every second.
  holder.reset();
  EXPECT_EQ(second.server().WaitListening(30s), port);
  auto r = Fetch(port, "GET", "/info");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "null\n");
  second.Stop();
  std::string log = cap.Text();
  EXPECT_NE(log.find("Starting http server on " + addr), std::string::npos) << log;
  EXPECT_NE(log.find(failed), std::string::npos) << log;
  EXPECT_NE(log.find("HTTP server listens on " + addr + " now"), std::string::npos) << log;
}

// Given the shutdown signal while it tries again, Serve returns without ever listening.
TEST(Server, ShutdownEndsTheRetries) {
  FakeRegistry reg;
  Running holder(reg);
  ASSERT_NE(holder.port(), 0);
  Running second(
      reg,
      ApiOptions{"127.0.0.1:" + std::to_string(holder.port()), std::nullopt, false, {}, {}, {}},
      0ms);
  // Stop() waits for Serve without a limit, so its return already shows that the signal ended the
  // retries.
  second.Stop();
  EXPECT_EQ(second.serving().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.server().WaitListening(0ms), std::nullopt);
  auto r = Fetch(holder.port(), "GET", "/info");  // the holder is unharmed
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "null\n");
}

TEST(Server, WarnsWhenListeningBeyondLoopback) {
  FakeRegistry reg;
  // Declared outside the block below, so the log is read after the server has stopped and has
  // written its last lines.
  StderrCapture cap;
  {
    Running srv(reg, ":0");
    ASSERT_NE(srv.port(), 0);
    auto r = Fetch(srv.port(), "GET", "/info");  // every interface includes loopback
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "null\n");
  }
  std::string log = cap.Text();
  EXPECT_NE(log.find("Starting http server on :0"), std::string::npos) << log;
  EXPECT_NE(log.find("listens beyond loopback and has no authentication"), std::string::npos)
      << log;
  // No group was set in the options, so the warning about one must stay away.
  EXPECT_EQ(log.find("agent.api_group"), std::string::npos) << log;
}

TEST(Server, WarnsOfAGroupForATcpListener) {
  FakeRegistry reg;
  StderrCapture cap;
  { Running srv(reg, ApiOptions{"127.0.0.1:0", std::nullopt, false, "daemon", {}, {}}); }
  std::string log = cap.Text();
  EXPECT_NE(log.find("agent.api_group applies to a Unix socket only; the control API on "
                     "127.0.0.1:0 is TCP"),
            std::string::npos)
      << log;
}

// A file in a temporary directory, removed with it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vht-api-XXXXXX";
    path_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // The temporary stream is closed at the end of its statement, before the mode is set, so even a
  // file meant to be 0400 can be written first. Setting the mode explicitly also makes it
  // independent of the umask and of the mode an existing file had.
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    std::ofstream(path_ + "/" + name, std::ios::binary) << text;
    ::chmod((path_ + "/" + name).c_str(), mode);
    return path_ + "/" + name;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Server, ApiOptionsFromTheAgentSection) {
  TempDir dir;
  struct Case {
    std::string file;  // written when `text` is set
    std::optional<std::string> text;
    bool forReads;
    std::optional<std::string> token;  // nothing: an error is expected
    std::string error = {};
    mode_t mode = 0600;
  };
  // Surrounding white space is cut and inner spaces stay. An empty file and one with blanks alone
  // get different messages. Mode 0620 shows that write access for the group is refused like read
  // access for others, and 0400 that a stricter mode than 0600 is fine. For t6 no text is given,
  // so the file is never created.
  const std::vector<Case> cases = {
      {"", std::nullopt, false, std::nullopt},
      {"t1", "s3cret\n", false, "s3cret"},
      {"t2", "s3cret\r\n\n", true, "s3cret"},
      // The credential of a request is trimmed; so is the token, or it could never match.
      {"t3", "  spaced s3cret", false, "spaced s3cret"},
      {"t11", "s3cret \t\n", false, "s3cret"},
      {"t4", "", false, std::nullopt, "agent.api_token_file: {dir}/t4 holds no token"},
      {"t5", "\n", false, std::nullopt, "agent.api_token_file: {dir}/t5 holds no token"},
      {"t6", std::nullopt, false, std::nullopt,
       "agent.api_token_file: cannot read {dir}/t6: no such file or directory"},
      // Every mutating request got 401 with a blank token; a token others can read is no secret.
      {"t7", " \t \n", false, std::nullopt,
       "agent.api_token_file: {dir}/t7 holds only white space, no token"},
      {"t8", "s3cret\n", false, std::nullopt,
       "agent.api_token_file: {dir}/t8 has mode 0644: group and other must not read or write it "
       "(make it 0600)",
       0644},
      {"t9", "s3cret\n", false, std::nullopt,
       "agent.api_token_file: {dir}/t9 has mode 0620: group and other must not read or write it "
       "(make it 0600)",
       0620},
      {"t10", "s3cret\n", false, "s3cret", {}, 0400},
      {"", std::nullopt, true, std::nullopt,
       "agent.api_token_for_reads is set but agent.api_token_file is not"},
  };
  for (const auto& c : cases) {
    config::AgentConfig agent;
    agent.ListenAddr = "127.0.0.1:1";
    agent.ApiGroup = "daemon";
    agent.ApiMaxConnections = 9;
    agent.ApiTokenForReads = c.forReads;
    if (!c.file.empty()) agent.ApiTokenFile = dir.path() + "/" + c.file;
    if (c.text) dir.Write(c.file, *c.text, c.mode);
    auto o = ApiOptionsFrom(agent);
    std::string error = c.error;
    // The directory's name is random, so the table holds "{dir}", five characters long, and the
    // real path is put in here.
    if (auto at = error.find("{dir}"); at != std::string::npos) error.replace(at, 5, dir.path());
    // The error text, not the missing token, decides what is expected: the first case has neither,
    // because running without a token file is valid.
    if (!error.empty()) {
      ASSERT_FALSE(o.has_value()) << c.file;
      EXPECT_EQ(o.error().message(), error);
      continue;
    }
    ASSERT_TRUE(o.has_value()) << c.file << ": " << o.error().message();
    EXPECT_EQ(o->token, c.token) << c.file;
    EXPECT_EQ(o->tokenForReads, c.forReads);
    EXPECT_EQ(o->listenAddr, "127.0.0.1:1");
    EXPECT_EQ(o->group, "daemon");
    EXPECT_EQ(o->limits.maxConnections, 9u);
  }
}

// The token guards the Server's endpoints, is never logged, and silences the warning about an
// API without authentication.
TEST(Server, TokenEndToEnd) {
  FakeRegistry reg;
  StderrCapture cap;
  {
    // Listening on all interfaces would bring the warning about missing authentication; the token
    // is what must silence it, which makes its absence from the log below meaningful.
    Running srv(reg, ApiOptions{":0", "s3cret-token", false, {}, {}, {}});
    ASSERT_NE(srv.port(), 0);
    auto refused = Fetch(srv.port(), "GET", "/register?name=web&vip=192.0.2.1/32");
    ASSERT_TRUE(refused.has_value());
    ExpectErrorForm(*refused, 401, "401 Unauthorized\n");
    EXPECT_EQ(refused->Header("WWW-Authenticate"), "Bearer");
    auto ok = Fetch(srv.port(), "GET", "/register?name=web&vip=192.0.2.1/32",
                    "Authorization: Bearer s3cret-token\r\n");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->status, 200u);
    // Sent without the token: with the token not required for reads, /info stays open.
    auto info = Fetch(srv.port(), "GET", "/info");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->status, 200u);
  }
  // Two registrations were sent and one was recorded, so the refused one never reached the
  // registry.
  EXPECT_EQ(reg.added.size(), 1u);
  std::string log = cap.Text();
  EXPECT_EQ(log.find("s3cret-token"), std::string::npos) << log;
  EXPECT_EQ(log.find("no authentication"), std::string::npos) << log;
}

// A revoked token stayed valid until a restart: a reload reads the file again; a file that
// cannot be used then keeps the token in use.
TEST(Server, ReloadReadsTheTokenAgain) {
  FakeRegistry reg;
  TempDir dir;
  StderrCapture cap;
  const std::string file = dir.Write("token", "first-token\n");
  config::AgentConfig agent;
  agent.ListenAddr = "127.0.0.1:0";
  agent.ApiTokenFile = file;
  auto options = ApiOptionsFrom(agent);
  ASSERT_TRUE(options.has_value()) << options.error().message();
  Running srv(reg, std::move(*options));
  ASSERT_NE(srv.port(), 0);
  // Tries a token on /unregister, a request that needs one. A missing reply gives 0, which matches
  // no expected status.
  auto status = [&](const std::string& token) {
    auto r =
        Fetch(srv.port(), "GET", "/unregister?name=web", "Authorization: Bearer " + token + "\r\n");
    return r ? r->status : 0u;
  };
  EXPECT_EQ(status("first-token"), 200u);
  srv.server().ReloadToken();  // unchanged: nothing said
  EXPECT_EQ(cap.Text().find("API token changed"), std::string::npos);

  dir.Write("token", "second-token\n");
  srv.server().ReloadToken();
  EXPECT_EQ(status("first-token"), 401u);
  EXPECT_EQ(status("second-token"), 200u);
  EXPECT_NE(cap.Text().find("API token changed"), std::string::npos);

  // Two files that can't be used, for different reasons: a proper token that others can read, and
  // blanks with a proper mode. After either the old token must still work, and the one in the
  // readable file must not have been taken over.
  for (auto [text, mode] : {std::pair{"third-token\n", 0644}, std::pair{"  \n", 0600}}) {
    dir.Write("token", text, mode_t(mode));
    srv.server().ReloadToken();
    EXPECT_EQ(status("second-token"), 200u) << text;
    EXPECT_EQ(status("third-token"), 401u) << text;
  }
  srv.Stop();
  std::string log = cap.Text();
  // Both refusals at ERROR (the line's first letter).
  for (const std::string& why : {file + " has mode 0644", file + " holds only white space"}) {
    auto at =
        log.find("] API token not read again, the one in use stays: agent.api_token_file: " + why);
    ASSERT_NE(at, std::string::npos) << log;
    // Steps back from the message to the start of its line. If it is on the first line rfind finds
    // nothing, and adding 1 to npos wraps around to 0, the first character of the log.
    EXPECT_EQ(log[log.rfind('\n', at) + 1], 'E') << log;
  }
  for (const char* secret : {"first-token", "second-token", "third-token"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST(Server, ServesOnAUnixSocket) {
  FakeRegistry reg;
  TempDir dir;
  const std::string path = dir.path() + "/api.sock";
  {
    Running srv(reg, "unix:" + path);
    // There is no TCP port on a Unix socket, so requests go by the path instead.
    EXPECT_EQ(srv.port(), 0);
    auto info = Fetch(path, "GET", "/info");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->body, "null\n");
    auto un = Fetch(path, "GET", "/unregister?name=web");
    ASSERT_TRUE(un.has_value());
    EXPECT_EQ(un->status, 200u);
  }
  EXPECT_EQ(reg.removed, std::vector<std::string>{"web"});
  // The server removes its socket file when it stops; the block above has ended, so that must have
  // happened by now.
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace server
