// The Consul link against an agent with ACLs and TLS on: the fake Consul over https with a
// CA, server and client certificates this test makes with the openssl tool, and a token it
// checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/subprocess.h"
#include "controller/consul/consul.h"
#include "fake_consul.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using consultest::ScopedEnv;
using controller::ConsulSettings;

// A CA, a server certificate for server.dc1.consul only, and a client certificate.
class ConsulTls : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the slow key generation is shared and the tests must leave
  // these files unchanged. The process id in the directory name keeps test processes running at
  // the same time out of each other's files.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / fmt::format("consul-tls-{}", ::getpid());
    fs::create_directories(dir_);
    std::string d = dir_.string();
    std::string script =
        "set -e; cd " + d +
        "; openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=test-ca 2>/dev/null;"
        "printf 'subjectAltName=DNS:server.dc1.consul\\n' > server.ext;"
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
        "-subj /CN=server.dc1.consul 2>/dev/null;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile server.ext 2>/dev/null;"
        "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr "
        "-subj /CN=vipagent 2>/dev/null;"
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out client.pem -days 2 2>/dev/null;"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 "
        "-subj /CN=other-ca 2>/dev/null";
    auto r = base::RunCommand({"bash", {"-c", script}, false, std::chrono::milliseconds(60000)});
    ASSERT_TRUE(r) << r.error().message();
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static std::string F(const char* name) { return (dir_ / name).string(); }

  // The complete set of settings the fake accepts. Tests of a failure start from it and spoil one
  // thing, so the failure can be put down to that change.
  ConsulSettings Trusting() {
    ConsulSettings s;
    s.caFile = F("ca.pem");
    s.clientCert = F("client.pem");
    s.clientKey = F("client.key");
    s.serverName = "server.dc1.consul";
    s.token = "s3cr3t-token";
    return s;
  }
  // Builds a new client for each call, so no connection or setting carries over from one case to
  // the next. fake.addr() already ends in /v1, which makes the target /v1/agent/checks; the fake
  // answers that with {} by default.
  base::Result<controller::HttpResponse> Get(fakeconsul::FakeConsul& fake, ConsulSettings s) {
    auto client = controller::NewHttpClient(std::chrono::seconds(5), std::move(s));
    return client->Get(fake.addr() + "/agent/checks");
  }

  static fs::path dir_;
};
fs::path ConsulTls::dir_;

TEST_F(ConsulTls, TrustedServerClientCertificateAndToken) {
  fakeconsul::FakeConsul fake(fakeconsul::Tls{F("server.pem"), F("server.key"), F("ca.pem")});
  fake.requireToken("s3cr3t-token");
  auto r = Get(fake, Trusting());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{}");
  // Exactly one entry: the token was sent, and the client made a single request.
  EXPECT_EQ(fake.tokens(), std::vector<std::string>{"s3cr3t-token"});
}

TEST_F(ConsulTls, EachMissingPieceFails) {
  fakeconsul::FakeConsul fake(fakeconsul::Tls{F("server.pem"), F("server.key"), F("ca.pem")});
  fake.requireToken("s3cr3t-token");
  struct Case {
    const char* what;
    // A plain function pointer, which works because the lambdas capture nothing: F is a static
    // member of the fixture.
    void (*change)(ConsulSettings&);
    const char* error;  // part of the error; empty: the request gets an answer
    // Zero means that the request must fail without an HTTP answer; any other value is the status
    // the answer must carry.
    long status;
  } cases[] = {
      {"no CA", [](ConsulSettings& s) { s.caFile.clear(); }, "certificate", 0},
      {"another CA", [](ConsulSettings& s) { s.caFile = F("other.pem"); }, "certificate", 0},
      {"the URL's host instead of the server name", [](ConsulSettings& s) { s.serverName.clear(); },
       "127.0.0.1", 0},
      {"no client certificate",
       [](ConsulSettings& s) {
         // The certificate and its key are cleared together, so the client is left with no
         // identity rather than with half of one. With TLS 1.3 a client can finish its side of the
         // handshake before the server refuses it, so the error text may vary; the case asks only
         // for "Get" in it.
         s.clientCert.clear();
         s.clientKey.clear();
       },
       "Get", 0},
      {"no token", [](ConsulSettings& s) { s.token.clear(); }, "", 403},
      {"a wrong token", [](ConsulSettings& s) { s.token = "guess"; }, "", 403},
  };
  for (const auto& c : cases) {
    auto s = Trusting();
    c.change(s);
    auto r = Get(fake, s);
    // A bad token is still a successful exchange: TLS is set up and the agent's 403 comes back as
    // a result, not as an error.
    if (c.status != 0) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      EXPECT_EQ(r->status, c.status) << c.what;
      EXPECT_EQ(r->body, "ACL not found") << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos)
          << c.what << ": " << r.error().message();
      // The error text must not give away the token, which is set in all the cases that end here.
      EXPECT_EQ(r.error().message().find("s3cr3t"), std::string::npos) << c.what;
    }
  }
  // Only the two token cases got as far as an HTTP request. The four before them ended in the TLS
  // handshake, where the fake records nothing. The order follows the table.
  EXPECT_EQ(fake.tokens(), (std::vector<std::string>{"", "guess"}));
}

TEST_F(ConsulTls, SettingsFromConsulsVariables) {
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is read. The spaces and the newline around the token must be gone in the parsed setting.
  std::ofstream(F("token")) << "  file-token\n";
  {
    ScopedEnv file("CONSUL_HTTP_TOKEN_FILE", F("token").c_str());
    // Unset because a value inherited from the developer's shell would win over the file and hide
    // what is tested.
    ScopedEnv token("CONSUL_HTTP_TOKEN", nullptr);
    ScopedEnv ca("CONSUL_CACERT", F("ca.pem").c_str());
    ScopedEnv cert("CONSUL_CLIENT_CERT", F("client.pem").c_str());
    ScopedEnv key("CONSUL_CLIENT_KEY", F("client.key").c_str());
    ScopedEnv name("CONSUL_TLS_SERVER_NAME", "server.dc1.consul");
    auto s = controller::ConsulSettingsFromEnv();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->token, "file-token");
    EXPECT_EQ(s->caFile, F("ca.pem"));
    EXPECT_EQ(s->clientCert, F("client.pem"));
    EXPECT_EQ(s->clientKey, F("client.key"));
    EXPECT_EQ(s->serverName, "server.dc1.consul");
    // The whole road: the default client reads the same variables.
    fakeconsul::FakeConsul fake(fakeconsul::Tls{F("server.pem"), F("server.key"), F("ca.pem")});
    fake.requireToken("file-token");
    // No settings are passed here, so the request succeeds only if the client takes the CA, client
    // certificate, server name and token from the environment.
    auto r = controller::NewHttpClient(std::chrono::seconds(5))->Get(fake.addr() + "/agent/checks");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    {
      ScopedEnv direct("CONSUL_HTTP_TOKEN", "env-token");  // wins over the file
      EXPECT_EQ(controller::ConsulSettingsFromEnv()->token, "env-token");
    }
  }
  ScopedEnv token("CONSUL_HTTP_TOKEN", nullptr);
  // The block above has restored its variables by now, so the unreadable token file is the only
  // one of these settings this test still sets.
  ScopedEnv missing("CONSUL_HTTP_TOKEN_FILE", F("no-such-token").c_str());
  auto s = controller::ConsulSettingsFromEnv();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("CONSUL_HTTP_TOKEN_FILE"), std::string::npos);
  // A client whose settings failed says why on every request.
  auto r = controller::NewHttpClient(std::chrono::seconds(5))->Get("http://127.0.0.1:1/v1");
  ASSERT_FALSE(r);
  // The error names the variable and not a refused connection to port 1, which shows that the
  // settings error is what the caller gets.
  EXPECT_NE(r.error().message().find("CONSUL_HTTP_TOKEN_FILE"), std::string::npos);
}

}  // namespace
