// The access checks as pure functions: the bearer header reader, the constant-time equality,
// which Host values name this agent, and the order of the refusals.
#include "server/access.h"

#include <gtest/gtest.h>

namespace server {
namespace {

// The optional keeps "no usable credential" apart from a value. The scheme matches in any case,
// spaces or a tab may follow it, and blanks around the credential are dropped while those inside
// it stay. A scheme with only blanks after it gives nullopt, not an empty string.
TEST(Access, BearerCredential) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Bearer abc", "abc"},        {"bearer abc", "abc"},
      {"BEARER\tabc", "abc"},       {"  Bearer   abc.def-_~+/=  ", "abc.def-_~+/="},
      {"Bearer a b", "a b"},  // compared whole: never equal to a token without the space
      {"Bearer", std::nullopt},     {"Bearer ", std::nullopt},
      {"Bearer    ", std::nullopt}, {"Bearerabc", std::nullopt},
      {"Basic abc", std::nullopt},  {"Bear abc", std::nullopt},
      {"", std::nullopt},           {"abc", std::nullopt},
  };
  for (const auto& [header, want] : cases) {
    auto got = BearerCredential(header);
    EXPECT_EQ(got.has_value(), want.has_value()) << header;
    // A mismatch in presence is already reported above; testing both keeps an empty optional from
    // being dereferenced.
    if (got && want) {
      EXPECT_EQ(std::string(*got), *want) << header;
    }
  }
}

TEST(Access, ConstantTimeEquals) {
  EXPECT_TRUE(ConstantTimeEquals("s3cret", "s3cret"));
  EXPECT_FALSE(ConstantTimeEquals("s3creT", "s3cret"));
  EXPECT_FALSE(ConstantTimeEquals("s3cre", "s3cret"));
  // One character longer with the same first six: a comparison bounded by the shorter length would
  // accept it.
  EXPECT_FALSE(ConstantTimeEquals("s3crett", "s3cret"));
  EXPECT_FALSE(ConstantTimeEquals("", "s3cret"));
  // The explicit length 7 keeps the trailing NUL in the string. Built from the literal alone it
  // would end at six characters and compare equal.
  EXPECT_FALSE(ConstantTimeEquals(std::string("s3cret\0", 7), "s3cret"));
  // Equality holds for two empty strings as well, so turning away an empty credential is left to
  // the code around this function.
  EXPECT_TRUE(ConstantTimeEquals("", ""));
}

TEST(Access, HostAllowed) {
  struct Case {
    std::string host;
    std::string listen;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"localhost", "127.0.0.1:8080", true},
      {"LOCALHOST:8080", "127.0.0.1:8080", true},
      {"localhost:1", "10.0.0.5:8080", true},
      {"127.0.0.1", "10.0.0.5:8080", true},
      {"127.0.0.1:9999", "10.0.0.5:8080", true},
      {"[::1]", "10.0.0.5:8080", true},
      {"[::1]:8080", "10.0.0.5:8080", true},
      {"::1", "10.0.0.5:8080", false},  // an IPv6 literal needs its brackets
      {"10.0.0.5:8080", "10.0.0.5:8080", true},
      {"10.0.0.5:8081", "10.0.0.5:8080", false},
      {"10.0.0.5", "10.0.0.5:8080", true},
      {"10.0.0.5", "10.0.0.5:80", true},
      {"agent.example:8080", "Agent.Example:8080", true},
      {"evil.example:8080", "agent.example:8080", false},
      {"[2001:db8::5]:8080", "[2001:db8::5]:8080", true},
      // Every interface: an IP literal on the listen port, never a name.
      {"192.0.2.7:8080", ":8080", true},
      {"[2001:db8::7]:8080", ":8080", true},
      {"192.0.2.7:8081", ":8080", false},
      {"rebind.example:8080", ":8080", false},
      {"192.0.2.7", "", true},
      {"192.0.2.7:80", "", true},
      {"192.0.2.7:81", "", false},
      {"192.0.2.7:8080", "0.0.0.0:8080", true},
      {"[2001:db8::7]:8080", "[::]:8080", true},
      {"rebind.example:8080", "0.0.0.0:8080", false},
      {"127.0.0.2:8080", ":8080", true},
      {"localhost.evil.example", "127.0.0.1:8080", false},
      {"127.0.0.1.nip.io", "127.0.0.1:8080", false},
      {"localhost", "unix:/run/vipagent.sock", true},
      {"agent.example", "unix:/run/vipagent.sock", false},
      {"", "127.0.0.1:8080", false},
      {"[::1", "127.0.0.1:8080", false},
      {"[::1]x", "127.0.0.1:8080", false},
      {"a:b:c", "127.0.0.1:8080", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HostAllowed(c.host, c.listen), c.allowed) << c.host << " on " << c.listen;
}

// Crosses three policies with several requests. Browser and host refusals give 403 even when the
// right token is present, and a browser's read still goes through.
TEST(Access, CheckAccess) {
  // The three differ in when a token is needed: never for open, on changes only for guarded, on
  // reads too for reads.
  AccessPolicy open{std::nullopt, false, "127.0.0.1:8080"};
  AccessPolicy guarded{"tok", false, "127.0.0.1:8080"};
  AccessPolicy reads{"tok", true, "127.0.0.1:8080"};
  RequestFacts none;
  RequestFacts right{{"Bearer tok"}, "localhost:8080", false, std::nullopt};
  RequestFacts wrong{{"Bearer tok2"}, std::nullopt, false, std::nullopt};
  // Both copies are right, yet the request gets 401: a credential counts only when it is sent
  // once.
  RequestFacts twice{{"Bearer tok", "Bearer tok"}, std::nullopt, false, std::nullopt};
  RequestFacts browser{{"Bearer tok"}, "localhost", true, std::nullopt};
  RequestFacts crossSite{{"Bearer tok"}, std::nullopt, false, "cross-site"};
  // Browsers send "none" for a navigation the user started, such as a typed address, so it passes
  // where "cross-site" is refused. The absent host does not cause a refusal either.
  RequestFacts userTyped{{"Bearer tok"}, std::nullopt, false, "none"};
  RequestFacts foreignHost{{"Bearer tok"}, "evil.example:8080", false, std::nullopt};
  struct Case {
    const char* what;
    // Policy and facts are held by reference, so the objects above must outlive the table.
    const AccessPolicy& policy;
    Access access;
    const RequestFacts& facts;
    unsigned status;  // 0: let through
  };
  const std::vector<Case> cases = {
      {"open change", open, Access::Change, none, 0},
      {"open read", open, Access::Read, none, 0},
      {"open browser change", open, Access::Change, browser, 403},
      {"open browser read", open, Access::Read, browser, 0},
      {"guarded no token", guarded, Access::Change, none, 401},
      {"guarded wrong", guarded, Access::Change, wrong, 401},
      {"guarded twice", guarded, Access::Change, twice, 401},
      {"guarded right", guarded, Access::Change, right, 0},
      {"guarded read without token", guarded, Access::Read, none, 0},
      {"reads read without token", reads, Access::Read, none, 401},
      {"reads read right", reads, Access::Read, right, 0},
      {"reads read from a browser", reads, Access::Read, browser, 0},
      {"browser with the token", guarded, Access::Change, browser, 403},
      {"cross-site", guarded, Access::Change, crossSite, 403},
      {"typed by the user", guarded, Access::Change, userTyped, 0},
      {"foreign host", guarded, Access::Change, foreignHost, 403},
      {"foreign host without token", guarded, Access::Change, none, 401},
  };
  for (const auto& c : cases) {
    auto r = CheckAccess(c.policy, c.access, c.facts);
    // An empty result means the request may proceed; it is mapped to 0 to fit the status column.
    EXPECT_EQ(r ? r->status : 0u, c.status) << c.what;
    if (r && r->status == 401) {
      EXPECT_EQ(r->Header("WWW-Authenticate"), "Bearer") << c.what;
      EXPECT_EQ(r->body, "401 Unauthorized\n") << c.what;
    }
    // The token is never echoed.
    if (r) {
      // Runs for 403 answers too, and matches any "tok", so a refusal text that merely contained
      // the word "token" would fail here.
      EXPECT_EQ(r->body.find("tok"), std::string::npos) << c.what;
    }
  }
}

}  // namespace
}  // namespace server
