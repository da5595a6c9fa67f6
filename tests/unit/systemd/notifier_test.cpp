// The notification protocol against a datagram socket the test listens on, as the service
// manager does.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/fd.h"
#include "systemd/notifier.h"

namespace {

struct Listener {
  std::string path = "/tmp/vipagent-notify-" + std::to_string(::getpid());
  base::UniqueFd fd{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};

  Listener() {
    ::unlink(path.c_str());
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof(a.sun_path) - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    timeval limit{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~Listener() { ::unlink(path.c_str()); }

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
  EXPECT_EQ(l.Next(), "READY=1\nSTATUS=2 apps, 1 up, 1 peers established");
  EXPECT_EQ(l.Next(), "STATUS=2 apps, 2 up, 1 peers established");
  EXPECT_EQ(l.Next(), "WATCHDOG=1");
  EXPECT_EQ(l.Next(), "STOPPING=1");
}

TEST(Notifier, NothingWithoutTheSocket) {
  ::unsetenv("NOTIFY_SOCKET");
  ::setenv("WATCHDOG_USEC", "30000000", 1);
  systemd::Notifier n;
  EXPECT_FALSE(n.enabled());
  EXPECT_FALSE(n.watchdogPeriod());
  n.Ready("x");  // no socket to write to: no effect, no error
  n.Stopping();
}

TEST(Notifier, WatchdogOfAnotherProcessIsNotOurs) {
  Listener l;
  ::setenv("NOTIFY_SOCKET", l.path.c_str(), 1);
  ::setenv("WATCHDOG_USEC", "30000000", 1);
  ::setenv("WATCHDOG_PID", "1", 1);
  systemd::Notifier n;
  EXPECT_TRUE(n.enabled());
  EXPECT_FALSE(n.watchdogPeriod());
  ::unsetenv("WATCHDOG_PID");
}

}  // namespace
