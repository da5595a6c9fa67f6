// The controller over the real speaker, without a router: start-up refusals and the
// speaker's refusals that the controller hands on unchanged. The peer is on loopback and the
// first connection attempt is pushed beyond the test, so nothing leaves the host.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "controller/bgp/controller.h"
#include "controller/bgp/peer_document.h"

namespace controller {
namespace {

// No lookup may run when both addresses are configured.
Discovery NoLookups() {
  // `via` and `localAddress` both take an address and so share this lambda; `gateway` takes no
  // argument and needs one of its own.
  auto fail = [](const base::IPAddr&) -> base::Result<base::IPAddr> {
    return base::Fail("unexpected lookup");
  };
  return Discovery{
      .gateway = []() -> base::Result<base::IPAddr> { return base::Fail("unexpected lookup"); },
      .via = fail,
      .localAddress = fail,
      .globalAddressTowards = {}};
}

// Only the lower bound for the first connection is raised; the other timing fields keep their
// defaults. Sessions in these tests therefore stay short of an OPEN exchange, and the expectations
// on session state rely on that.
speaker::Timing Quiet() {
  speaker::Timing t;
  t.firstConnectMin = std::chrono::minutes(10);
  return t;
}

// The default AS numbers differ, which makes the peer external; passing the same number twice
// makes it internal. Both addresses are set, so NoLookups() can be used with this configuration.
config::BgpConfig Cfg(std::int64_t localAS = 65001, std::int64_t peerAS = 65000) {
  config::BgpConfig c;
  c.LocalAS = localAS;
  c.PeerAS = peerAS;
  c.PeerIP = "127.0.0.1";
  c.LocalIP = "127.0.0.2";
  c.Communities = {"65000:100"};
  return c;
}

// A directory of its own for one test, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp overwrites the six X characters in place and therefore needs a writable buffer. On
    // failure path_ stays empty, which the test checks before it uses the directory.
    std::string tmpl = testing::TempDir() + "/vipagent-controller-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~ScratchDir() {
    // The overload with an error code reports a failed removal without throwing, since an
    // exception leaving a destructor would end the program.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // A copy would hold the same path, and whichever object died first would delete the directory
  // under the other.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The parse result is dereferenced without a check, so the literal must remain a valid prefix.
VipRoute Vip() {
  return VipRoute{*base::ParseCIDR("10.1.1.0/24"), {4259840200u}};
}

// The unparsable address reaches the router ID check as `<nil>` and does not trigger a lookup;
// with a lookup the message would have carried "unexpected lookup".
TEST(Controller, UnsetLocalAddressIsRefusedAtStart) {
  auto cfg = Cfg();
  cfg.LocalIP = "not-an-address";
  auto c = NewController(cfg, NoLookups(), Quiet());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "Unable to start bgp: invalid router-id format: <nil>");
}

// With local AS 0 the controller is still created, but its requests are refused. PeerInfo is the
// exception: it succeeds with an empty optional.
TEST(Controller, LocalAsZeroRefusesEveryRequest) {
  auto c = NewController(Cfg(0), NoLookups(), Quiet());
  ASSERT_TRUE(c) << c.error().message();
  // The braced list is evaluated from left to right before the loop body runs, so Shutdown is
  // called after Announce and Withdraw have both been refused.
  for (auto r : {(*c)->Announce(Vip()), (*c)->Withdraw(Vip()), (*c)->Shutdown()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bgp server hasn't started yet");
  }
  auto info = (*c)->PeerInfo();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->has_value());
}

// The neighbour is added by the first announcement and not at start, so an early Shutdown has no
// neighbour to act on and is refused.
TEST(Controller, ShutdownBeforeAnnouncementKeepsTheSpeakerRunning) {
  auto c = NewController(Cfg(), NoLookups(), Quiet());
  ASSERT_TRUE(c) << c.error().message();
  auto info = (*c)->PeerInfo();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->has_value());

  auto r = (*c)->Shutdown();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "neighbor that has 127.0.0.1 doesn't exist");

  // Still running: the first announcement adds the neighbour, the second finds it.
  ASSERT_TRUE((*c)->Announce(Vip()));
  ASSERT_TRUE((*c)->Announce(VipRoute{*base::ParseCIDR("10.1.2.0/24"), {}}));
  info = (*c)->PeerInfo();
  ASSERT_TRUE(info && info->has_value());
  // The first dereference opens the result and the second the optional. `rec` points into `info`,
  // which must not be reassigned while `rec` is in use.
  const auto& rec = **info;
  EXPECT_EQ(rec.neighborAddress, "127.0.0.1");
  EXPECT_EQ(rec.localAs, 65001u);
  EXPECT_EQ(rec.peerAs, 65000u);
  EXPECT_TRUE(rec.external);
  EXPECT_TRUE(rec.multihopEnabled);
  EXPECT_EQ(rec.multihopTtl, 255u);
  // Active is 3 and Established is 6 in the peer document, so a value below 4 means that no OPEN
  // has been sent yet.
  EXPECT_LT(static_cast<int>(rec.sessionState), 4);
  EXPECT_FALSE(rec.remoteCap.has_value());
  std::string doc = PeerDocument(rec);
  EXPECT_NE(doc.find(R"("transport":{"local_address":"0.0.0.0"})"), std::string::npos) << doc;

  // The second prefix is still announced here, and Shutdown succeeds all the same because the
  // neighbour now exists.
  ASSERT_TRUE((*c)->Withdraw(Vip()));
  ASSERT_TRUE((*c)->Shutdown());
}

TEST(Controller, EqualASNumbersGiveAnInternalPeer) {
  auto c = NewController(Cfg(65001, 65001), NoLookups(), Quiet());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Announce(Vip()));
  auto info = (*c)->PeerInfo();
  ASSERT_TRUE(info && info->has_value());
  EXPECT_FALSE((*info)->external);
  EXPECT_FALSE((*info)->multihopEnabled);
  ASSERT_TRUE((*c)->Shutdown());
}

// A bad peer address does not stop the start, unlike a bad local one. The failed announcement
// leaves no neighbour behind, so PeerInfo is empty and Shutdown names the address as `<nil>`.
TEST(Controller, UnsetPeerAddressFailsEveryAnnouncement) {
  auto cfg = Cfg();
  cfg.PeerIP = "not-an-address";
  auto c = NewController(cfg, NoLookups(), Quiet());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE((*c)->Announce(Vip()));
  auto info = (*c)->PeerInfo();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->has_value());
  auto r = (*c)->Shutdown();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "neighbor that has <nil> doesn't exist");
}

// password_file, ttl_security and max_prefixes as the session gets them; every refusal stops
// the start, names the key and the file and never shows the password.
TEST(Controller, SessionGuardsFromThePeerSettings) {
  const ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string& dir = scratch.path();
  // Binary mode keeps "\r\n" exactly as given. The temporary stream closes at the end of its
  // statement, so the content is on disk before the path is returned.
  auto file = [&](const char* name, const std::string& content) {
    std::string path = dir + "/vipagent_pw_" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  const std::string longKey(81, 'k');
  // One line ending is dropped and inner spaces stay: "two words\r\n" gives "two words". An unset
  // prefix limit becomes 100000, and ttlSecurity turns into 1 or 0 hops. The lengths 80 and 81 sit
  // on either side of the key limit. In refused rows key, hops and limit are never compared.
  struct {
    std::string passwordFile;
    bool ttlSecurity;
    std::optional<std::int64_t> maxPrefixes;
    std::string key;  // what the session gets
    std::uint8_t hops;
    std::uint32_t limit;
    std::string error;  // the start's refusal, or empty
  } cases[] = {
      {"", false, {}, "", 0, 100000, ""},
      {file("lf", "s3cret\n"), true, 1000, "s3cret", 1, 1000, ""},
      {file("crlf", "two words\r\n"), false, {}, "two words", 0, 100000, ""},
      {file("80", std::string(80, 'k')), false, 4294967295, std::string(80, 'k'), 0, 4294967295,
       ""},
      {file("empty", ""), false, {}, "", 0, 0, "holds no password"},
      {file("newline", "\n"), false, {}, "", 0, 0, "holds no password"},
      {file("81", longKey + "\n"), false, {}, "", 0, 0, "is longer than 80 bytes"},
      {dir + "/vipagent_pw_missing", false, {}, "", 0, 0, "no such file or directory"},
      {"", false, 0, "", 0, 0, "bgp.max_prefixes: 0 is not between 1 and 4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passwordFile);
    auto cfg = Cfg();
    cfg.Settings.PasswordFile = c.passwordFile;
    cfg.Settings.TtlSecurity = c.ttlSecurity;
    cfg.Settings.MaxPrefixes = c.maxPrefixes;
    auto ctl = NewController(cfg, NoLookups(), Quiet());
    if (!c.error.empty()) {
      ASSERT_FALSE(ctl);
      const std::string& m = ctl.error().message();
      EXPECT_NE(m.find(c.error), std::string::npos) << m;
      // The max_prefixes row has no password file, so its message is not expected to carry that
      // key or a path.
      if (!c.passwordFile.empty()) {
        EXPECT_EQ(m.rfind("bgp.password_file: ", 0), 0u) << m;
        EXPECT_NE(m.find(c.passwordFile), std::string::npos) << m;
      }
      // Searching for four letters of the 81-letter key also catches a message that quotes just a
      // part of it.
      EXPECT_EQ(m.find("kkkk"), std::string::npos) << m;
      continue;
    }
    ASSERT_TRUE(ctl) << ctl.error().message();
    // The peer settings are already filled in before any announcement, so they can be read
    // straight after the start.
    const auto& n = (*ctl)->peers().front().neighbor;
    EXPECT_EQ(n.md5Key, c.key);
    EXPECT_EQ(n.ttlSecurityHops, c.hops);
    EXPECT_EQ(n.maxPrefixes, c.limit);
  }
}

}  // namespace
}  // namespace controller
