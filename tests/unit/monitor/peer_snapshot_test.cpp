// /info and /peers answer from the records the refresh took: a speaker whose loop is busy
// holds no query, and after shutdown every record is null.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "controller/monitor/monitor_mgr.h"
#include "fake_world.h"

namespace {

using namespace std::chrono_literals;

TEST(PeerSnapshot, QueriesNeverWaitForTheSpeakerAndAreNullAfterShutdown) {
  testworld::FakeWorld w;
  w.SetPort("tcp:80", true);
  auto deps = w.Deps();
  std::atomic<int> calls{0};
  std::atomic<bool> hang{false}, inside{false};
  std::promise<void> release;
  auto released = release.get_future().share();
  deps.peerStatus = [] { return std::vector<controller::PeerStatus>{}; };
  deps.peerInfos = [&]() -> base::Result<std::vector<std::optional<speaker::PeerRecord>>> {
    speaker::PeerRecord rec;
    rec.neighborAddress = "192.0.2.1";
    rec.localAs = std::uint32_t(++calls);
    if (hang) {
      inside = true;
      released.wait_for(5s);  // the speaker's loop is busy
    }
    return std::vector<std::optional<speaker::PeerRecord>>{rec};
  };
  controller::MonitorMgr mgr(testworld::TestConfig(20ms, 10s), std::move(deps));
  for (int i = 0; i < 1000 && calls == 0; ++i) std::this_thread::sleep_for(2ms);
  auto info = mgr.GetInfo();
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->neighborAddress, "192.0.2.1");

  // An announcement takes fresh records at once, without waiting for the next second.
  const int before = calls;
  mgr.Add(testworld::MakeApp("web", "10.1.1.0/24", {testworld::Port("tcp", "80")}));
  ASSERT_TRUE(w.WaitCount("announce", 1));
  for (int i = 0; i < 200 && calls == before; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_GT(calls.load(), before);

  hang = true;
  for (int i = 0; i < 1000 && !inside; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(inside);
  auto peers = mgr.GetPeers();  // answers while the speaker's call is still held
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), 1u);
  ASSERT_TRUE((*peers)[0]);
  EXPECT_EQ(released.wait_for(0s), std::future_status::timeout);
  release.set_value();

  mgr.CloseAll();
  auto after = mgr.GetInfo();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  auto peersAfter = mgr.GetPeers();
  ASSERT_TRUE(peersAfter);
  ASSERT_EQ(peersAfter->size(), 1u);
  EXPECT_FALSE((*peersAfter)[0]);
}

}  // namespace
