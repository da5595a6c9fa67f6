// The board's one-app lookup against its snapshot: after every kind of change both give the
// same record, and a snapshot taken before a change keeps what it held.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controller/monitor/status_board.h"

namespace controller {
namespace {

std::shared_ptr<const AppStatus> Record(const std::string& name, AppState state) {
  auto app = std::make_shared<App>();
  app->Name = name;
  auto a = std::make_shared<AppStatus>();
  a->app = std::move(app);
  a->state = state;
  return a;
}

void ExpectLookupMatchesSnapshot(const StatusBoard& board, const std::vector<std::string>& names) {
  auto snap = board.Snapshot();
  for (const auto& name : names) EXPECT_EQ(board.App(name), snap->App(name)) << name;
}

TEST(StatusBoard, LookupAgreesWithTheSnapshotAfterEveryChange) {
  StatusBoard board;
  const std::vector<std::string> names = {"a", "b", "c", "missing", ""};
  ExpectLookupMatchesSnapshot(board, names);
  EXPECT_EQ(board.App("a"), nullptr);

  board.PutApp(Record("b", AppState::Down));
  board.PutApp(Record("a", AppState::Down));
  board.PutApp(Record("c", AppState::Up));
  ExpectLookupMatchesSnapshot(board, names);
  auto before = board.Snapshot();

  // A replaced record: the lookup sees the new one at once, with no snapshot taken between.
  auto upA = Record("a", AppState::Up);
  board.PutApp(upA);
  EXPECT_EQ(board.App("a"), upA);
  ExpectLookupMatchesSnapshot(board, names);

  board.EraseApp("b");
  EXPECT_EQ(board.App("b"), nullptr);
  board.EraseApp("missing");
  PeerStatus peer;
  peer.address = "192.0.2.1";
  board.PutPeers({peer});
  ExpectLookupMatchesSnapshot(board, names);

  // The earlier snapshot still holds what it was taken with.
  ASSERT_EQ(before->apps.size(), 3u);
  EXPECT_EQ(before->App("a")->state, AppState::Down);
  EXPECT_NE(before->App("b"), nullptr);
  EXPECT_EQ(board.Snapshot()->apps.size(), 2u);
}

}  // namespace
}  // namespace controller
