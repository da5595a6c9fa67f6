// Request-target reading, query parsing, routing decisions and listen addresses.
#include <gtest/gtest.h>

#include "server/listen_addr.h"
#include "server/request_target.h"
#include "server/router.h"

namespace server {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The result follows from the text alone: empty and "." elements vanish, and ".." takes away the
// element before it. Where nothing is left to take away, a relative path keeps the ".." and a
// rooted one drops it, so "abc/def/../../.." ends as ".." while "/abc/def/../../.." ends as "/".
// An empty result is written ".", and names that merely start with dots, such as "..b" or "...",
// are ordinary.
TEST(CleanPath, LexicalRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"a/b/c/", "a/b/c"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/.a/..b/...", "/.a/..b/..."},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CleanPath(in), want) << in;
    // Cleaning a clean path must change nothing, otherwise a redirect to a cleaned path could lead
    // to yet another redirect.
    EXPECT_EQ(CleanPath(CleanPath(in)), want) << "idempotent: " << in;
  }
}

// Differs from CleanPath in two ways: the result is rooted even for "" and "info", and a trailing
// slash survives, so "/register/./" becomes "/register/". "/info/." ends in a dot, not a slash,
// and therefore loses it.
TEST(RouterCleanPath, KeepsTrailingSlashAndRoots) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"/register", "/register"},
      {"/register/", "/register/"},
      {"/register/./", "/register/"},
      {"/info/.", "/info"},
      {"//info", "/info"},
      {"/./info", "/info"},
      {"/a/../info", "/info"},
      {"info", "/info"},
      {"/..//", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RouterCleanPath(in), want) << in;
}

// Pairs split at "&", then at the first "=", and are decoded only afterwards. That order is why
// "a=b=c" gives the value "b=c", and why "%3B" may stand for a semicolon although a raw one spoils
// its pair. Empty pieces between "&" signs give no pair, but "=x" gives one with an empty key.
TEST(ParseQuery, FormEncoding) {
  const std::vector<std::pair<std::string, Pairs>> cases = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2&a=banana", {{"a", "1"}, {"a", "2"}, {"a", "banana"}}},
      {"ascii=%3Ckey%3A+0x90%3E", {{"ascii", "<key: 0x90>"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"a=%2B&b=%2b", {{"a", "+"}, {"b", "+"}}},
      {"a=%00", {{"a", std::string(1, '\0')}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"name", {{"name", ""}}},
      {"=x", {{"", "x"}}},
      {"&&a=1&", {{"a", "1"}}},
      {"a=%3B", {{"a", ";"}}},
      {"a%3Bb=1", {{"a;b", "1"}}},
      // A pair holding ";" or a malformed escape is dropped; the others count.
      {"a=1;b=2", {}},
      {"a=1&a=2;a=banana&c=3", {{"a", "1"}, {"c", "3"}}},
      {"a;b&c=1", {{"c", "1"}}},
      {"a=1&b=%zz&c=3", {{"a", "1"}, {"c", "3"}}},
      {"a=%&b=%4&c=%4g&%41=b", {{"A", "b"}}},
      {"%zz=1&d=4", {{"d", "4"}}},
  };
  // The pairs are compared as a list, so order and repeated keys count too.
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseQuery(in).Pairs(), want) << in;
}

// Get returns "" both for an absent key and for one without a value; Has is what tells the two
// apart, as "vip" and "empty" show. With repeated keys Get takes the first value and All keeps
// their order.
TEST(Query, FirstAndAllValues) {
  Query q = ParseQuery("name=a&monitor=m1&name=b&monitor=m2&empty");
  EXPECT_EQ(q.Get("name"), "a");
  EXPECT_EQ(q.All("monitor"), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_TRUE(q.Has("empty"));
  EXPECT_EQ(q.Get("empty"), "");
  EXPECT_FALSE(q.Has("vip"));
  EXPECT_EQ(q.Get("vip"), "");
  EXPECT_TRUE(q.All("nat").empty());
  EXPECT_FALSE(q.Has("Name"));  // keys compare exactly
}

TEST(EscapePath, KeepsPathCharacters) {
  EXPECT_EQ(EscapePath("/a-b_c.d~e/$&+,:;=@"), "/a-b_c.d~e/$&+,:;=@");
  // An unescaped "?" or "#" would end the path and a bare "%" would start an escape, so these are
  // encoded along with the space, the control byte and the byte above ASCII.
  EXPECT_EQ(EscapePath("/a b?#%\x01\xff"), "/a%20b%3F%23%25%01%FF");
}

struct RouteCase {
  std::string target;
  RouteDecision::Kind kind;
  std::string location;  // for redirects
  // Compared for Handle cases alone; the default just lets the other rows leave it out.
  Endpoint endpoint = Endpoint::Info;
};

// A path that cleaning alters is redirected whether or not the target exists, as "/a b/../c" to
// "/c" shows. A path already clean is matched exactly, so "/register/" is not found instead of
// redirected, and "/info%2F" decodes to "/info/" and fails likewise. Locations are escaped again,
// and keep the query as sent and the scheme and host of an absolute target.
TEST(Decide, ExactPathsRedirectsAndErrors) {
  using K = RouteDecision::Kind;
  const std::vector<RouteCase> cases = {
      {"/register", K::Handle, "", Endpoint::Register},
      {"/unregister?name=x", K::Handle, "", Endpoint::Unregister},
      {"/info", K::Handle, "", Endpoint::Info},
      {"/status", K::Handle, "", Endpoint::Status},
      {"/drain", K::Handle, "", Endpoint::Drain},
      {"/undrain", K::Handle, "", Endpoint::Undrain},
      {"/restart", K::Handle, "", Endpoint::Restart},
      {"/Status", K::NotFound, ""},
      {"/info?", K::Handle, "", Endpoint::Info},
      {"/peers", K::Handle, "", Endpoint::Peers},
      {"/reg%69ster", K::Handle, "", Endpoint::Register},  // the path is matched decoded
      {"http://agent.example/info?x=1", K::Handle, "", Endpoint::Info},
      {"/register/", K::NotFound, ""},
      {"/Register", K::NotFound, ""},
      {"/", K::NotFound, ""},
      {"/info/x", K::NotFound, ""},
      {"/info%2F", K::NotFound, ""},
      {"/info#frag", K::NotFound, ""},
      {"/./info", K::Redirect, "/info"},
      {"//info", K::Redirect, "/info"},
      {"/info/.", K::Redirect, "/info"},
      {"/x/../register?name=a&vip=b", K::Redirect, "/register?name=a&vip=b"},
      {"/register/./?x", K::Redirect, "/register/?x"},
      {"/a b/../c", K::Redirect, "/c"},
      {"/a%20b/./c", K::Redirect, "/a%20b/c"},
      {"/a/%2E%2E/info", K::Redirect, "/info"},
      {"http://h:1//info?q", K::Redirect, "http://h:1/info?q"},
      {"http://h", K::Redirect, "http://h/"},
      {"/%zz", K::BadRequest, ""},
      {"*", K::BadRequest, ""},
      {"info", K::BadRequest, ""},
      {"ftp://h/info", K::BadRequest, ""},
      {"", K::BadRequest, ""},
  };
  for (const auto& c : cases) {
    RouteDecision d = Decide(c.target);
    EXPECT_EQ(d.kind, c.kind) << c.target;
    // Checked for each kind, so a decision that is no redirect must leave the location empty.
    EXPECT_EQ(d.location, c.location) << c.target;
    if (c.kind == K::Handle) {
      EXPECT_EQ(d.endpoint, c.endpoint) << c.target;
    }
  }
}

// The handler gets the decoded pairs: "%3A" has become ":", both monitors are there in order, and
// the pair "x;y=1" is gone because of its raw semicolon.
TEST(Decide, QueryReachesHandler) {
  RouteDecision d = Decide("/register?name=web&monitor=port%3Atcp%3A80&monitor=b&x;y=1");
  ASSERT_EQ(d.kind, RouteDecision::Kind::Handle);
  EXPECT_EQ(d.query.Pairs(),
            (Pairs{{"name", "web"}, {"monitor", "port:tcp:80"}, {"monitor", "b"}}));
}

TEST(ListenAddr, SplitAndResolve) {
  struct Case {
    std::string addr;
    std::string ip;  // empty: wildcard
    unsigned port;
  };
  const std::vector<Case> ok = {
      {"", "", 80},
      {":8080", "", 8080},
      {":http", "", 80},
      {"127.0.0.1:9000", "127.0.0.1", 9000},
      {"[::1]:9000", "::1", 9000},
      {"127.0.0.1:", "127.0.0.1", 0},
      {"localhost:0", "127.0.0.1", 0},
  };
  for (const auto& c : ok) {
    auto t = ResolveListenAddr(c.addr);
    ASSERT_TRUE(t.has_value()) << c.addr << ": " << t.error().message();
    // For a wildcard only the flag and the port are checked, since the table gives no address to
    // compare.
    EXPECT_EQ(t->wildcard, c.ip.empty()) << c.addr;
    if (!c.ip.empty()) {
      EXPECT_EQ(t->endpoint.address().to_string(), c.ip) << c.addr;
    }
    EXPECT_EQ(t->endpoint.port(), c.port) << c.addr;
  }
  // The messages are compared whole. An IPv6 address needs brackets, because in "::1:80" the colon
  // before the port can't be told from the others.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"127.0.0.1:99999", "address 99999: invalid port"},
      {"127.0.0.1:vht-no-such-service", "lookup tcp/vht-no-such-service: unknown port"},
  };
  for (const auto& [addr, want] : bad) {
    auto t = ResolveListenAddr(addr);
    ASSERT_FALSE(t.has_value()) << addr;
    EXPECT_EQ(t.error().message(), want) << addr;
  }
}

TEST(ListenAddr, Loopback) {
  namespace ip = boost::asio::ip;
  EXPECT_TRUE(IsLoopback(ip::make_address("127.0.0.1")));
  EXPECT_TRUE(IsLoopback(ip::make_address("127.3.2.1")));
  EXPECT_TRUE(IsLoopback(ip::make_address("::1")));
  EXPECT_TRUE(IsLoopback(ip::make_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(IsLoopback(ip::make_address("0.0.0.0")));
  EXPECT_FALSE(IsLoopback(ip::make_address("::")));
  EXPECT_FALSE(IsLoopback(ip::make_address("192.0.2.1")));
  EXPECT_FALSE(IsLoopback(ip::make_address("::ffff:192.0.2.1")));
}

// A registration carried across a restart in place: its pairs encoded, then read back as the
// same pairs, whatever bytes they hold.
TEST(RequestTarget, FormEncodeGivesTheSamePairsBack) {
  Query q;
  q.Add("name", "web");
  q.Add("vip", "10.77.0.1/32");
  q.Add("monitor", "port:tcp:80");
  q.Add("monitor", "http://a/b?c=d&e=f#g");
  // The length is given because the value holds a zero byte; built from the bare literal the
  // string would end after six bytes instead of eight.
  q.Add("odd key", std::string("a+b %\xff\0z", 8));
  q.Add("empty", "");
  const std::string text = FormEncode(q);
  // The allowed set has no "+", so a space must be written as an escape and a literal plus must be
  // escaped as well; ParseQuery would read a raw "+" as a space.
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                   "0123456789-_.~%=&"),
            std::string::npos)
      << text;
  EXPECT_EQ(ParseQuery(text).Pairs(), q.Pairs());
}

}  // namespace
}  // namespace server
