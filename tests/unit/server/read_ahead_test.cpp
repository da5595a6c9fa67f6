#include "server/read_ahead.h"

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace server {
namespace {

// Pieces "0", "1", ... "n-1"; the threads that rendered them; a failure at piece `failAt`.
struct Counting {
  int n = 0, at = 0, failAt = -1;
  std::vector<std::thread::id>* threads = nullptr;
  bool operator()(std::string& out) {
    threads->push_back(std::this_thread::get_id());
    if (at == failAt) throw std::runtime_error("broken piece");
    out += std::to_string(at++);
    return at < n;
  }
};

std::vector<std::string> Drain(PieceSource& s) {
  std::vector<std::string> got;
  for (bool more = true; more && got.size() < 10000;) {
    std::string piece;
    more = s(piece);
    got.push_back(piece);
  }
  return got;
}

// The same pieces in the same order, rendered ahead when a thread may run, inline when none
// may; the count of running threads is back where it was once the source is dropped.
TEST(ReadAhead, SamePiecesAheadOrInline) {
  struct Case {
    int pieces;
    std::size_t most, busy;
    bool ahead;
  } cases[] = {{1, 4, 0, false}, {50, 4, 0, true}, {50, 4, 4, false}, {50, 0, 0, false}};
  for (const auto& c : cases) {
    auto running = std::make_shared<std::atomic<std::size_t>>(c.busy);
    std::vector<std::thread::id> threads;
    {
      auto s = ReadAhead(Counting{c.pieces, 0, -1, &threads}, running, c.most);
      auto got = Drain(s);
      ASSERT_EQ(got.size(), static_cast<std::size_t>(c.pieces));
      for (int i = 0; i < c.pieces; ++i) EXPECT_EQ(got[i], std::to_string(i));
      std::set<std::thread::id> others(threads.begin() + 1, threads.end());
      others.erase(std::this_thread::get_id());
      EXPECT_EQ(threads.front(), std::this_thread::get_id());  // the first piece: inline
      EXPECT_EQ(!others.empty(), c.ahead) << c.pieces << " pieces, most " << c.most;
    }
    EXPECT_EQ(running->load(), c.busy);
  }
}

// A failing piece reaches the caller where it would have come; a source dropped before its
// end stops its thread.
TEST(ReadAhead, ErrorsArriveInPlaceAndADroppedSourceStops) {
  auto running = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<std::thread::id> threads;
  auto s = ReadAhead(Counting{50, 0, 3, &threads}, running, 4);
  std::string out;
  for (int i = 0; i < 3; ++i) {
    out.clear();
    ASSERT_TRUE(s(out));
    EXPECT_EQ(out, std::to_string(i));
  }
  out.clear();
  EXPECT_THROW(s(out), std::runtime_error);
  s = nullptr;
  EXPECT_EQ(running->load(), 0u);

  std::vector<std::thread::id> more;
  auto endless = ReadAhead(Counting{1 << 30, 0, -1, &more}, running, 4);
  out.clear();
  ASSERT_TRUE(endless(out));
  out.clear();
  ASSERT_TRUE(endless(out));
  EXPECT_EQ(out, "1");
  EXPECT_EQ(running->load(), 1u);
  endless = nullptr;
  EXPECT_EQ(running->load(), 0u);
}

}  // namespace
}  // namespace server
