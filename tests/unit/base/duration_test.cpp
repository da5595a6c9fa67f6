/*
 * Checks that durations are read and printed as Go's time package does it, down to the wording of
 * the errors. Values are signed 64-bit nanosecond counts, which bounds what can be read and
 * printed.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using base::Duration;

// Only zero may go without a unit. Both the micro sign and the Greek mu are read as microseconds,
// and digits may be missing on one side of the point.
TEST(Duration, ParsesGoGrammar) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"10s", 10s},           {"1m30s", 90s},      {"1.5h", 90min},  {"250ms", 250ms},
      {"0", 0s},              {"0s", 0s},          {"-2us", -2us},   {"+5ns", 5ns},
      {"1\xC2\xB5s", 1us},    {"1\xCE\xBCs", 1us}, {".5s", 500ms},   {"1.s", 1s},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"15m", 900s},
  };
  for (const auto& c : cases) {
    auto r = base::ParseDuration(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->count(), c.want.count()) << c.in;
  }
}

// A space counts as part of the unit. 99999999999h is about 3.6e23 ns, far beyond the 64-bit limit
// of about 9.2e18.
TEST(Duration, RefusesBadText) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"10", "time: missing unit in duration \"10\""},
      {"10 s", "time: unknown unit \" s\" in duration \"10 s\""},
      {"ten", "time: invalid duration \"ten\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"99999999999h", "time: invalid duration \"99999999999h\""},
  };
  for (const auto& c : cases) {
    auto r = base::ParseDuration(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

// From one minute up, lower units are printed even when zero, as in 15m0s. INT64_MIN has no
// positive counterpart, so its sign cannot simply be flipped.
TEST(Duration, FormatsLikeGo) {
  struct Case {
    Duration in;
    const char* want;
  } cases[] = {
      {0s, "0s"},          {1ns, "1ns"},       {1100ns, "1.1\xC2\xB5s"}, {2200us, "2.2ms"},
      {10s, "10s"},        {90s, "1m30s"},     {900s, "15m0s"},          {3600s, "1h0m0s"},
      {1500ms, "1.5s"},    {-90s, "-1m30s"},   {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatDuration(c.in), c.want);
}
