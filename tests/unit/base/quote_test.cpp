/*
 * Checks quoting against Go's rules: printable UTF-8 stays as it is, while control characters and
 * invalid bytes are escaped.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

TEST(GoQuote, Escapes) {
  EXPECT_EQ(base::GoQuote("abc"), "\"abc\"");
  EXPECT_EQ(base::GoQuote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(base::GoQuote("\n\t\x01"), "\"\\n\\t\\x01\"");
  EXPECT_EQ(base::GoQuote("\xff"), "\"\\xff\"");
  EXPECT_EQ(base::GoQuote("\xC2\xB5s"), "\"\xC2\xB5s\"");
  EXPECT_EQ(base::GoQuote("\xC2\x85"), "\"\\u0085\"");
}
