// The manager's thread count does not grow with the number of apps or pending cleanups.
#include <dirent.h>
#include <gtest/gtest.h>

#include <thread>

#include "controller/monitor/monitor_mgr.h"
#include "fake_world.h"

namespace {

using namespace std::chrono_literals;

int ThreadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  while (auto* e = ::readdir(d)) n += (e->d_name[0] != '.');
  ::closedir(d);
  return n;
}

std::string Vip(int i) {
  return fmt::format("10.{}.{}.0/24", i / 256, i % 256);
}

TEST(Threads, CountStaysFlatFromOneToTenThousandApps) {
  testworld::FakeWorld w;
  w.SetPort("tcp:80", true);
  // One check at registration and the next after 2 s: enough to withdraw every app once.
  controller::MonitorMgr mgr(testworld::TestConfig(2s, std::chrono::hours(1)), w.Deps());
  mgr.Add(testworld::MakeApp("app0", Vip(0), {testworld::Port("tcp", "80")}));
  ASSERT_TRUE(w.WaitCount("announce", 1));
  const int withOne = ThreadCount();
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  const int apps = 2000;  // the same structure, at a size the instrumented build handles
#else
  const int apps = 10000;
#endif
  for (int i = 1; i < apps; ++i)
    mgr.Add(testworld::MakeApp(fmt::format("app{}", i), Vip(i), {testworld::Port("tcp", "80")}));
  ASSERT_TRUE(w.WaitCount("announce", apps, 120s));
  EXPECT_EQ(ThreadCount(), withOne);
  // Every app fails at its next check: 10,000 pending cleanup timers.
  w.SetPort("tcp:80", false);
  ASSERT_TRUE(w.WaitCount("withdraw", apps, 120s));
  EXPECT_EQ(ThreadCount(), withOne);
}

}  // namespace
