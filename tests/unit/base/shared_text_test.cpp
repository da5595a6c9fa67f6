/*
 * Checks text blocks shared by counted holders, and a table that hands out one block for equal
 * texts. Copies, moves and assignments are followed through the holder count; the table must
 * forget texts without holders and stay consistent when threads intern and drop together.
 */
#include "base/shared_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(SharedText, CopiesShareOneBlockAndReadAsTheText) {
  SharedText empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, "");
  EXPECT_EQ(empty.Holders(), 0u);
  SharedText a(std::string("tcp port 20001 is free (nothing listens)"));
  SharedText b = a;
  EXPECT_TRUE(a.SameBlock(b));
  EXPECT_EQ(a.Holders(), 2u);
  EXPECT_EQ(b, "tcp port 20001 is free (nothing listens)");
  EXPECT_EQ(b.str(), std::string(a.view()));
  EXPECT_EQ("x: " + b.str(), "x: tcp port 20001 is free (nothing listens)");
  SharedText c("another");
  c = a;  // the old block released, the new one shared
  EXPECT_EQ(a.Holders(), 3u);
  // Self-assignment must not release the block before taking it again.
  c = c;
  EXPECT_EQ(c, a);
  // A move hands over the hold, so the count stays 3.
  SharedText d(std::move(c));
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(a.Holders(), 3u);
  d = SharedText("other");
  EXPECT_EQ(a.Holders(), 2u);
  EXPECT_NE(d, a);
  EXPECT_EQ(SharedText("same text"), SharedText("same text"));  // equal, two blocks
}

TEST(TextInterner, EqualTextsShareABlockAndUnheldOnesAreDropped) {
  TextInterner in;
  SharedText a = in.Intern("monitors passing");
  SharedText b = in.Intern(std::string("monitors passing"));
  EXPECT_TRUE(a.SameBlock(b));
  EXPECT_FALSE(a.SameBlock(in.Intern("registered")));
  EXPECT_TRUE(in.Intern("").empty());
  // Texts nobody holds any more go as the table grows; held ones stay and stay shared.
  for (int i = 0; i < 10'000; ++i) in.Intern("tcp port " + std::to_string(i) + " is free");
  // Each of the 10,000 texts was dropped at once, so the table must shed them while growing.
  EXPECT_LT(in.Size(), 200u);
  EXPECT_TRUE(a.SameBlock(in.Intern("monitors passing")));
}

TEST(TextInterner, ThreadsInterningAndDroppingTheSameTextsAgree) {
  TextInterner in;
  std::vector<std::thread> threads;
  std::vector<SharedText> kept(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20'000; ++i) {
        SharedText s = in.Intern("text " + std::to_string(i % 300));
        // 19,999 % 300 is 199. Each thread writes only its own slot, read after the joins.
        if (i == 19'999) kept[t] = s;
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 1; t < 4; ++t) EXPECT_TRUE(kept[0].SameBlock(kept[t]));
  EXPECT_EQ(kept[0], "text 199");
}

}  // namespace
}  // namespace base
