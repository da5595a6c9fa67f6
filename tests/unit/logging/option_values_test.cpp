/*
 * Pins down how the text values of the logging options are parsed and the exact messages bad ones
 * give. The Parse functions return a result holding either the value or an error, while the Check
 * functions return the message itself, empty for a good value. Patterns from ParseVmodule feed
 * ModuleLevel, which picks the level for a source path. The tests share no state.
 */
#include <gtest/gtest.h>

#include "logging/logging.h"
#include "logging/option_values.h"

namespace logging {
namespace {

TEST(OptionValues, Vmodule) {
  // Five pieces between the commas leave two patterns: the empty ones are skipped, and zero=0 is
  // dropped too, since an unmatched file gets level 0 anyway.
  auto r = ParseVmodule("monitor=4,,app*=2,zero=0,");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].pattern, "monitor");
  EXPECT_TRUE((*r)[0].literal);
  EXPECT_EQ((*r)[0].level, 4);
  EXPECT_EQ((*r)[1].pattern, "app*");
  EXPECT_FALSE((*r)[1].literal);
  EXPECT_TRUE(ParseVmodule("")->empty());

  const std::string syntax = "syntax error: expect comma-separated list of filename=N";
  // The last case shows that one malformed item fails the whole list, even after a good one.
  for (const char* bad : {"x", "a=1=2", "=3", "a=", "a=b", "a=1,b"})
    EXPECT_EQ(CheckVmodule(bad), syntax) << bad;
  EXPECT_EQ(CheckVmodule("a=-1"), "negative value for vmodule level");
  EXPECT_EQ(CheckVmodule("a=1,b=2"), "");
}

TEST(OptionValues, ModuleLevelByFileOrFolder) {
  auto patterns = ParseVmodule("monitor=4,spe*=2,app=1").value();
  struct Case {
    const char* file;
    int level;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/src/vipagent/src/controller/monitor/status.cpp", 4},  // the folder's name
           {"src/controller/monitor.cpp", 4},                       // the file's base name
           {"/x/src/speaker/session.cpp", 2},                       // a glob on the folder
           {"/x/src/controller/app/vip_policy.cpp", 1},
           {"/x/monitor/y/deep.cpp", 0},  // only the folder directly holding the file
           {"/x/src/config/load.cpp", 0},
           {"monitor.cpp", 4},
           {"", 0},
       })
    EXPECT_EQ(ModuleLevel(patterns, c.file), c.level) << c.file;
  // Both patterns fit, status by base name and monitor by folder; the earlier gives 3 although the
  // later level is higher.
  EXPECT_EQ(
      ModuleLevel(ParseVmodule("status=3,monitor=4").value(), "/a/controller/monitor/status.cpp"),
      3)
      << "the first matching pattern wins";
}

TEST(OptionValues, BacktraceAt) {
  auto r = ParseBacktraceAt("monitor.cpp:88");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->file, "monitor.cpp");
  EXPECT_EQ(r->line, 88);
  for (const char* bad : {"", "monitor.cpp", "monitor:88", "a.cpp:1:2", "a.cpp:x", "a.cpp:"})
    EXPECT_EQ(CheckBacktraceAt(bad), "syntax error: expect file.cpp:N") << bad;
  // A well-formed number below 1 gets its own message, not the syntax error.
  EXPECT_EQ(CheckBacktraceAt("a.cpp:0"), "negative or zero value for level");
  EXPECT_EQ(CheckBacktraceAt("a.cpp:-3"), "negative or zero value for level");
}

TEST(OptionValues, Verbosity) {
  EXPECT_EQ(ParseVerbosity("4").value(), 4);
  EXPECT_EQ(ParseVerbosity("-2").value(), -2);
  EXPECT_EQ(ParseVerbosity("+7").value(), 7);
  EXPECT_EQ(ParseVerbosity("2147483647").value(), 2147483647);
  EXPECT_EQ(ParseVerbosity("abc").error().message(), "parsing \"abc\": invalid syntax");
  EXPECT_EQ(ParseVerbosity("").error().message(), "parsing \"\": invalid syntax");
  EXPECT_EQ(ParseVerbosity("0x10").error().message(), "parsing \"0x10\": invalid syntax");
  // One past the largest 32-bit int is an error here, not clamped.
  EXPECT_EQ(ParseVerbosity("2147483648").error().message(),
            "parsing \"2147483648\": value out of range");
}

TEST(OptionValues, Severity) {
  struct Case {
    const char* text;
    int severity;
  } ok[] = {{"info", 0}, {"INFO", 0}, {"Warning", 1}, {"error", 2}, {"FATAL", 3},
            {"0", 0},    {"3", 3},    {"7", 7},       {"-1", -1},   {"99999999999", 2147483647}};
  // Numbers without a named severity are kept, as 7 and -1 show, and 99999999999 is clamped to
  // 2147483647 instead of failing as in ParseVerbosity.
  for (const auto& c : ok) EXPECT_EQ(int(ParseSeverity(c.text).value()), c.severity) << c.text;
  EXPECT_EQ(ParseSeverity("warn").error().message(), "parsing \"warn\": invalid syntax");
}

}  // namespace
}  // namespace logging
