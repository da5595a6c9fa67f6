// The URL grammar of HTTP, HTTPS and DNS monitors: what each text gives, and the refusals.
#include <gtest/gtest.h>

#include "controller/app/check_url.h"

namespace {

using controller::ParseDnsCheck;
using controller::ParseHttpCheck;
using namespace std::chrono_literals;

// Feeds monitor URL texts to ParseHttpCheck and ParseDnsCheck and checks the parsed fields or the
// error message that comes back. A good text is followed from its parts to the fields, then back
// through Url(), which gives the address, port and path but not the options after the #. Bad texts
// sit in tables, and a loop looks for a fragment of the message in each refusal. Results are
// asserted before use, because a value exists only on success and an error only on failure.
TEST(CheckUrl, HttpTextsGiveTheirChecks) {
  // The part after # is a list of options joined by &. In status, the range 200-299 stays a pair
  // and the single 301 becomes {301, 301}; in body, %20 is decoded to a space. The ?full=1 before
  // the # belongs to the request target.
  auto c = ParseHttpCheck("http://127.0.0.1:8080/healthz?full=1#status=200-299,301&body=ok%20now");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(c->tls);
  EXPECT_EQ(c->addr.String(), "127.0.0.1");
  EXPECT_EQ(c->port, 8080);
  EXPECT_EQ(c->target, "/healthz?full=1");
  EXPECT_EQ(c->statuses, (std::vector<controller::StatusRange>{{200, 299}, {301, 301}}));
  EXPECT_EQ(c->body, "ok now");
  EXPECT_EQ(c->Url(), "http://127.0.0.1:8080/healthz?full=1");
  EXPECT_EQ(c->HostHeader(), "127.0.0.1:8080");
  EXPECT_TRUE(c->StatusPasses(301));
  EXPECT_FALSE(c->StatusPasses(302));

  // The host option replaces the whole Host header, so 8443 is not appended to it, while the
  // address to connect to stays the one in brackets.
  auto s = ParseHttpCheck(
      "https://[2001:db8::5]:8443/ready#host=www.example.org&ca=/etc/ca.pem&timeout=2s");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->tls);
  EXPECT_EQ(s->addr.String(), "2001:db8::5");
  EXPECT_EQ(s->port, 8443);
  EXPECT_EQ(s->host, "www.example.org");
  EXPECT_EQ(s->HostHeader(), "www.example.org");
  EXPECT_EQ(s->caFile, "/etc/ca.pem");
  EXPECT_EQ(s->timeout, base::Duration(2s));
  EXPECT_EQ(s->Url(), "https://[2001:db8::5]:8443/ready");

  // With nothing but an address, port 443, target "/" and a status rule that accepts 204 are
  // filled in. Url() then leaves out the default port but writes the slash.
  auto d = ParseHttpCheck("https://10.0.0.1#insecure");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->port, 443);
  EXPECT_EQ(d->target, "/");
  EXPECT_TRUE(d->insecure);
  EXPECT_TRUE(d->StatusPasses(204));
  EXPECT_EQ(d->Url(), "https://10.0.0.1/");
}

TEST(CheckUrl, BadHttpTextsAreRefusedWithTheirReason) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"https://", "Invalid monitor specified: https monitor needs a host"},
      {"https://:443/x", "Invalid monitor specified: https monitor needs a host"},
      {"http://localhost:8080/", "needs an address, not the name \"localhost\""},
      {"http://127.0.0.1:0/", "has a bad port \"0\""},
      {"http://127.0.0.1:65536/", "has a bad port"},
      {"http://127.0.0.1:/", "has an empty port"},
      {"http://user@127.0.0.1/", "takes no user or password"},
      {"http://[127.0.0.1]/", "needs an IPv6 address in brackets"},
      {"http://[::1/", "unclosed ["},
      {"http://127.0.0.1/a b", "percent-encode it"},
      {"http://127.0.0.1/#stauts=200", "unknown option 'stauts' in http monitor"},
      {"http://127.0.0.1/#status=99", "has a bad status \"99\""},
      {"http://127.0.0.1/#status=300-200", "has a bad status"},
      {"http://127.0.0.1/#status=", "option status needs a value"},
      {"http://127.0.0.1/#body=a&body=b", "has option 'body' twice"},
      {"http://127.0.0.1/#body=%zz", "option body has a bad %-escape"},
      {"http://127.0.0.1/#timeout=0s", "has a bad timeout"},
      {"http://127.0.0.1/#timeout=2h", "has a bad timeout"},
      {"http://127.0.0.1/#host=a..b", "has a bad host name"},
      {"http://127.0.0.1/#insecure", "takes no option insecure: it is for https"},
      {"https://127.0.0.1/#insecure=1", "option insecure takes no value"},
      {"https://127.0.0.1/#ca=ca.pem", "option ca needs an absolute path"},
      {"https://127.0.0.1/#ca=/c.pem&insecure", "either ca or insecure"},
      {"http://127.0.0.1/#&", "has an empty option"},
  };
  // The trace names the text in a failure. An accepted text ends the test at the assertion, so the
  // rows after it are not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseHttpCheck(c.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
}

TEST(CheckUrl, DnsTextsGiveTheirChecks) {
  // The one trailing dot is dropped from the name. 28 and 3 are the DNS numbers of AAAA and
  // NXDOMAIN.
  auto c =
      ParseDnsCheck("dns://127.0.0.1:5353/www.example.org.#type=AAAA&rcode=NXDOMAIN&timeout=1s");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->port, 5353);
  EXPECT_EQ(c->name, "www.example.org");
  EXPECT_EQ(c->type, 28);
  EXPECT_EQ(c->rcode, 3);
  EXPECT_EQ(c->Url(), "dns://127.0.0.1:5353/www.example.org");
  // Without a port or type the check uses 53 and type A (1), which fits the IPv4 answer. The
  // server's own address may be IPv6, as only the record type decides the answer's family.
  auto a = ParseDnsCheck("dns://[::1]/www.example.org#answer=192.0.2.7");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->port, 53);
  EXPECT_EQ(a->type, 1);
  EXPECT_EQ(a->answer->String(), "192.0.2.7");

  // "a.." is refused like an empty name, although one trailing dot is accepted above.
  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {"dns://127.0.0.1/", "needs the name to query"},
      {"dns://127.0.0.1/a..", "needs the name to query"},
      {"dns://127.0.0.1", "needs the name to query"},
      {"dns://127.0.0.1/a#type=BOGUS", "unknown record type \"BOGUS\""},
      {"dns://127.0.0.1/a#rcode=OK", "unknown rcode \"OK\""},
      {"dns://127.0.0.1/a#answer=x", "bad answer address"},
      {"dns://127.0.0.1/a#type=AAAA&answer=192.0.2.1", "only for type A (IPv4) or AAAA (IPv6)"},
      {"dns://127.0.0.1/a#tipe=A", "unknown option 'tipe' in dns monitor"},
      {"dns://ns.example/a", "needs an address, not the name"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    auto r = ParseDnsCheck(c.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
}

}  // namespace
