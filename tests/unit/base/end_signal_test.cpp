// The registry entries' end signal: hooks run once, in the order they were added, on the
// giving thread; a hook added after the signal runs at once; giving again does nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/stop_signal.h"

namespace {

TEST(EndSignal, HooksRunOnceInOrderAndLateOnesAtOnce) {
  base::EndSignal s;
  std::vector<std::string> ran;
  s.OnGive([&] { ran.push_back("first"); });
  s.OnGive([&] { ran.push_back("second"); });
  s.OnGive([&] { ran.push_back("third"); });
  EXPECT_FALSE(s.Given());
  EXPECT_TRUE(ran.empty());
  s.Give();
  s.Give();
  EXPECT_TRUE(s.Given());
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
  s.OnGive([&] { ran.push_back("late"); });
  EXPECT_EQ(ran.back(), "late");
  EXPECT_EQ(ran.size(), 4u);
}

TEST(EndSignal, GiversRacingAHookRunItExactlyOnce) {
  for (int round = 0; round < 200; ++round) {
    base::EndSignal s;
    std::atomic<int> runs{0};
    std::thread a([&] { s.Give(); });
    std::thread b([&] { s.OnGive([&] { ++runs; }); });
    std::thread c([&] { s.Give(); });
    a.join();
    b.join();
    c.join();
    ASSERT_EQ(runs.load(), 1) << "round " << round;
  }
}

}  // namespace
