/*
 * Checks the record that carries state across a restart: its text form, its passage through a
 * sealed memfd whose number travels in an environment variable, and the test for a listening
 * socket. Sample() feeds the first three tests, which compare against it field by field or damage
 * its encoded text. The refusal cases search for exact fragments of that text, so a change to
 * Sample() or to the encoding must be carried into them.
 */
#include "restart/handover.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace restart {
namespace {

// The descriptors 7, 9, 10 and 11 are distinct and above 2 because Decode refuses repeats and the
// standard streams.
Handover Sample() {
  Handover h;
  h.restartedAtMs = 1'767'312'000'123;
  h.apiListener = 7;
  h.apiListenAddr = "127.0.0.1:9180";
  // The length is given because the bytes include a NUL: 4 letters, NUL, 0xff and newline make 7.
  // Without it the string would end after "blob".
  h.bfdState = std::string("blob\0\xff\n", 7);
  h.bfdFds = {9, 10};
  h.apps = {{"reg", "name=reg&vip=10.77.0.3%2F32&monitor=port%3Atcp%3A80"},
            {"odd\xff", std::string("a=\0b", 4)}};
  h.awaitedApps = {"consul-web"};
  h.drainRequests = {"web", "reg"};
  h.peers = {{"192.0.2.1", {"ipv4"}}, {"2001:db8::1", {"ipv4", "ipv6"}}};
  h.replacedBinary = 11;
  return h;
}

TEST(Handover, RoundTrips) {
  const Handover h = Sample();
  auto back = Decode(Encode(h));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, h);
  // The order is listener, BFD descriptors, replaced binary; fields left at -1 are omitted, as the
  // empty record below shows.
  EXPECT_EQ(back->Descriptors(), (std::vector<int>{7, 9, 10, 11}));
  Handover none;
  auto empty = Decode(Encode(none));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->apiListener, -1);
  EXPECT_TRUE(empty->Descriptors().empty());
  // A record of an earlier release names no replaced binary.
  EXPECT_EQ(Encode(none).find("replaced_binary"), std::string::npos);
  EXPECT_EQ(empty->replacedBinary, -1);
}

TEST(Handover, RefusesWhatIsNotARecord) {
  const std::string good = Encode(Sample());
  // Changes the first match in a copy of the good record. A fragment that is not found fails the
  // test instead of yielding an undamaged case.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // Strings are stored as hex, so "726567" is the app name "reg". 4294967303 is 2^32 + 7: cut to
  // 32 bits it would pass as the valid 7, so the range has to be checked before narrowing.
  const std::string cases[] = {
      "",
      "null",
      "[1]",
      good.substr(0, good.size() / 2),
      with("\"version\":1", "\"version\":2"),
      with("\"version\":1", "\"version\":\"1\""),
      with("\"api_listener\":7", "\"api_listener\":2"),  // stdin, stdout, stderr
      with("\"api_listener\":7", "\"api_listener\":-2"),
      with("\"api_listener\":7", "\"api_listener\":4294967303"),  // beyond int
      with("\"api_listener\":7", "\"api_listener\":9"),           // named twice
      with("\"api_listener\":7", "\"api_listener\":7.5"),
      with("\"bfd_fds\":[9,10]", "\"bfd_fds\":[9,\"10\"]"),
      with("\"bfd_fds\":[9,10]", "\"bfd_fds\":{}"),
      with("\"ipv6\"", "\"ipx\""),
      with("\"api_listen_addr\":\"", "\"api_listen_addr\":\"z"),  // not hex
      with("\"api_listen_addr\":\"", "\"api_listen_addr\":\"a"),  // odd length
      with("\"name\":\"726567\"", "\"name\":\"\""),               // an app without a name
      with(",\"peers\":", ",\"peerz\":"),
      with("\"awaited_apps\":[\"", "\"awaited_apps\":[7,\""),
      with("\"awaited_apps\":[\"", "\"awaited_apps\":[\"\",\""),
      with("\"drain_requests\":[\"", "\"drain_requests\":[\"x"),
      with("\"replaced_binary\":11", "\"replaced_binary\":10"),  // named twice
      with("\"replaced_binary\":11", "\"replaced_binary\":\"11\""),
      with("\"replaced_binary\":11", "\"replaced_binary\":1"),
  };
  for (const auto& text : cases) EXPECT_FALSE(Decode(text)) << text;
}

// Clears the variable even when an ASSERT leaves the test early, so later tests in the process
// start without it.
struct EnvGuard {
  ~EnvGuard() { ::unsetenv(kHandoverVariable); }
};

TEST(Handover, TakenFromItsSealedMemfd) {
  EnvGuard guard;
  ::unsetenv(kHandoverVariable);
  // An unset variable is a success holding no record, distinct from the errors in the next test.
  auto none = TakeHandover();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto fd = WriteHandover(Sample());
  ASSERT_TRUE(fd) << fd.error().message();
  // Ownership is given up here because TakeHandover closes the descriptor itself; a remaining
  // owner would close the number a second time.
  const int memfd = fd->release();
  ASSERT_TRUE(ReleaseForExec(memfd, Handover{}));
  EXPECT_EQ(std::getenv(kHandoverVariable), std::to_string(memfd));
  EXPECT_EQ(::fcntl(memfd, F_GETFD) & FD_CLOEXEC, 0);
  auto taken = TakeHandover();
  ASSERT_TRUE(taken) << taken.error().message();
  ASSERT_TRUE(*taken);
  EXPECT_EQ(**taken, Sample());
  EXPECT_EQ(std::getenv(kHandoverVariable), nullptr);  // no child sees it
  EXPECT_EQ(::fcntl(memfd, F_GETFD), -1);              // closed once read
}

TEST(Handover, GarbageInTheVariableIsRefused) {
  EnvGuard guard;
  // A descriptor that is open but not a sealed memfd is neither read nor closed.
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const int unsealed = ::memfd_create("unsealed", MFD_CLOEXEC);
  ASSERT_GE(unsealed, 0);
  const std::string values[] = {"",
                                "x",
                                "12x",
                                " 12",
                                "-5",
                                "+5",
                                "1",
                                "99999999999",
                                std::to_string(pipe[0]),
                                std::to_string(unsealed),
                                "1000000"};
  for (const auto& v : values) {
    ::setenv(kHandoverVariable, v.c_str(), 1);
    // Refusal also removes the variable, so each round has to set it anew.
    EXPECT_FALSE(TakeHandover()) << v;
    EXPECT_EQ(std::getenv(kHandoverVariable), nullptr) << v;
  }
  EXPECT_NE(::fcntl(pipe[0], F_GETFD), -1);
  EXPECT_NE(::fcntl(unsealed, F_GETFD), -1);
  ::close(pipe[0]);
  ::close(pipe[1]);
  ::close(unsealed);
}

TEST(Handover, ListeningSocketsAreKnown) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  EXPECT_FALSE(IsListeningSocket(s));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Passing only the family's size makes Linux pick an abstract name, which leaves no socket file
  // to remove.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(sa_family_t)), 0);  // autobind
  ASSERT_EQ(::listen(s, 1), 0);
  EXPECT_TRUE(IsListeningSocket(s));
  ::close(s);
  EXPECT_FALSE(IsListeningSocket(s));
}

}  // namespace
}  // namespace restart
