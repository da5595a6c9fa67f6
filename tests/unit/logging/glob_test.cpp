/*
 * Checks glob matching against a table of patterns and names, and the test that tells plain names
 * from patterns.
 */
#include <gtest/gtest.h>

#include "logging/glob.h"

namespace logging {
namespace {

// Neither * nor ? matches a slash, and only ^ negates a class. A malformed pattern, such as an
// unclosed class, an open range or a lone trailing backslash, gives no match instead of an error.
TEST(Glob, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"monitor", "monitor", true},
      {"mon*", "monitor", true},
      {"*tor", "monitor", true},
      {"m*r", "monitor", true},
      {"m*x", "monitor", false},
      {"*", "", true},
      {"?", "a", true},
      {"?", "", false},
      {"mon?tor", "monitor", true},
      {"[a-m]onitor", "monitor", true},
      {"[^m]onitor", "monitor", false},
      {"[!m]onitor", "!onitor", true},  // '!' is an ordinary class member
      {"[xyz]", "y", true},
      {"[xyz]", "a", false},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\?c", "a?c", true},
      {"[\\]]", "]", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"*", "a/b", false},
      {"a?b", "a/b", false},
      {"[", "a", false},
      {"a[", "a", false},
      {"[a-]", "a", false},
      {"\\", "a", false},
      {"**", "abc", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GlobMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

// A dot or hyphen keeps a pattern literal, while a single *, ?, bracket or backslash does not,
// even an unpaired closing bracket.
TEST(Glob, Literal) {
  EXPECT_TRUE(IsLiteralPattern("monitor"));
  EXPECT_TRUE(IsLiteralPattern("my-file.x"));
  for (const char* p : {"m*", "m?", "[m]", "m]", "m\\x"}) EXPECT_FALSE(IsLiteralPattern(p)) << p;
}

}  // namespace
}  // namespace logging
