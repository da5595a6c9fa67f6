#include "base/subprocess.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

TEST(Subprocess, CollectsOutputAndStatus) {
  auto r = base::RunCommand({"bash", {"-c", "echo hi; echo there"}, true, {}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "hi\nthere\n");

  auto bad = base::RunCommand({"bash", {"-c", "exit 3"}, true, {}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "exit status 3");

  auto sig = base::StartAndWait({"bash", {"-c", "kill -9 $$"}, false, {}});
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(sig->signaled);
  EXPECT_EQ(sig->ErrorText(), "signal: killed");
}

TEST(Subprocess, MissingProgram) {
  auto r = base::RunCommand({"no-such-program-vipagent", {}, true, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "exec: \"no-such-program-vipagent\": executable file not found in $PATH");
}

TEST(Subprocess, StdinIsNullDevice) {
  auto r = base::RunCommand({"bash", {"-c", "cat; echo done"}, true, {}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "done\n");
}

TEST(Subprocess, TimeLimitKillsTheWholeGroup) {
  auto marker = testing::TempDir() + "/vipagent-subprocess-child";
  std::remove(marker.c_str());
  // The child forks a grandchild that would write the marker after the limit.
  auto r = base::StartAndWait(
      {"bash", {"-c", "(sleep 1; touch " + marker + ") & sleep 30"}, false, 200ms});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timedOut);
  EXPECT_FALSE(r->Success());
  std::this_thread::sleep_for(1500ms);
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "grandchild survived the limit";
}

TEST(Subprocess, OutputHeldOpenByGrandchildDoesNotBlock) {
  auto start = std::chrono::steady_clock::now();
  auto r = base::RunCommand({"bash", {"-c", "echo a; sleep 3 & exit 0"}, true, {}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "a\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}
