// The notification protocol against a datagram socket the test listens on, as the service
// manager does.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fd.h"
#include "systemd/notifier.h"

namespace {

// A socket at a path, or with `abstract`, at "@name" in the abstract namespace.
struct Listener {
  bool abstract = false;
  std::string path = "/tmp/vipagent-notify-" + std::to_string(::getpid());
  // The name carries the process id, so test processes running at once do not take each other's
  // socket.
  base::UniqueFd fd{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};

  explicit Listener(bool inAbstract = false) : abstract(inAbstract) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    socklen_t len = sizeof(a);
    if (abstract) {
      path = "@vipagent-notify-" + std::to_string(::getpid());
      path.copy(a.sun_path, sizeof(a.sun_path) - 1);
      // An abstract name starts with a NUL byte where the text form has '@'; `path` keeps the '@'
      // because that is the form put into NOTIFY_SOCKET.
      a.sun_path[0] = '\0';
      // The kernel counts each byte up to `len` as part of an abstract name, so the zero padding
      // has to be left out. With pid 1234 the name is 21 bytes and `len` is 2 + 21 = 23; passing
      // sizeof(a) would bind a different name.
      len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size());
    } else {
      ::unlink(path.c_str());
      path.copy(a.sun_path, sizeof(a.sun_path) - 1);
    }
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    // A message that never comes fails the test after two seconds instead of hanging it.
    timeval limit{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~Listener() {
    // An abstract name leaves no file behind; it goes when the socket closes.
    if (!abstract) ::unlink(path.c_str());
  }

  // Each call takes one whole datagram, so messages sent back to back stay apart. A timeout, an
  // error and an empty datagram all give "<nothing>".
  std::string Next() {
    char buf[512];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, std::size_t(n)) : std::string("<nothing>");
  }
};

TEST(Notifier, MessagesInOrder) {
  Listener l;
  ::setenv("NOTIFY_SOCKET", l.path.c_str(), 1);
  ::setenv("WATCHDOG_USEC", "30000000", 1);
  ::unsetenv("WATCHDOG_PID");
  systemd::Notifier n;
  ASSERT_TRUE(n.enabled());
  ASSERT_TRUE(n.watchdogPeriod());
  EXPECT_EQ(n.watchdogPeriod()->count(), 15'000'000);  // half the manager's interval
  n.Ready("2 apps, 1 up, 1 peers established");
  n.Status("2 apps, 2 up, 1 peers established");
  n.Watchdog();
  n.Stopping();
  // The four datagrams have waited in the socket's queue since they were sent, and are read in
  // that order.
  EXPECT_EQ(l.Next(), "READY=1\nSTATUS=2 apps, 1 up, 1 peers established");
  EXPECT_EQ(l.Next(), "STATUS=2 apps, 2 up, 1 peers established");
  EXPECT_EQ(l.Next(), "WATCHDOG=1");
  EXPECT_EQ(l.Next(), "STOPPING=1");
}

TEST(Notifier, AbstractSocketName) {
  Listener l(true);
  ::setenv("NOTIFY_SOCKET", l.path.c_str(), 1);
  ::unsetenv("WATCHDOG_USEC");
  systemd::Notifier n;
  ASSERT_TRUE(n.enabled());
  EXPECT_FALSE(n.watchdogPeriod());
  n.Ready("1 apps, 0 up, 0 peers established");
  EXPECT_EQ(l.Next(), "READY=1\nSTATUS=1 apps, 0 up, 0 peers established");
}

TEST(Notifier, NothingWithoutTheSocket) {
  ::unsetenv("NOTIFY_SOCKET");
  ::setenv("WATCHDOG_USEC", "30000000", 1);
  systemd::Notifier n;
  EXPECT_FALSE(n.enabled());
  // A valid interval alone gives no period while there is no socket to notify.
  EXPECT_FALSE(n.watchdogPeriod());
  n.Ready("x");  // no socket to write to: no effect, no error
  n.Stopping();
  // Neither a path nor an abstract name, or a watchdog interval that is no number.
  for (const char* socket : {"relative/notify", "vsock:2:1234"}) {
    ::setenv("NOTIFY_SOCKET", socket, 1);
    EXPECT_FALSE(systemd::Notifier().enabled()) << socket;
  }
  // With a working socket in place, only the interval can be the reason for a missing period
  // below.
  Listener l;
  ::setenv("NOTIFY_SOCKET", l.path.c_str(), 1);
  // "30s" and "12x" begin with digits, so a parser that stops at the first bad character would
  // take them.
  for (const char* usec : {"", "0", "-5", "30s", "12x"}) {
    ::setenv("WATCHDOG_USEC", usec, 1);
    EXPECT_FALSE(systemd::Notifier().watchdogPeriod()) << usec;
  }
}

TEST(Notifier, WatchdogOfAnotherProcessIsNotOurs) {
  Listener l;
  ::setenv("NOTIFY_SOCKET", l.path.c_str(), 1);
  ::setenv("WATCHDOG_USEC", "30000000", 1);
  ::setenv("WATCHDOG_PID", "1", 1);
  systemd::Notifier n;
  EXPECT_TRUE(n.enabled());
  // The interval is valid but meant for process 1, so only the watchdog is off.
  EXPECT_FALSE(n.watchdogPeriod());
  ::unsetenv("WATCHDOG_PID");
}

}  // namespace
