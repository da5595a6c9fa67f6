/*
 * Checks the command-line parser through its public results: the status, the parsed values, the
 * exact error texts and the usage text. Tables of argument lists go through P, and each result is
 * compared with what the table expects. Together the cases fix the syntax: one or two dashes,
 * values after "=" or in the next argument, and the places where reading ends.
 */
#include "flags/flags.h"

#include <gtest/gtest.h>

#include <vector>

namespace flags {
namespace {

using Status = ParseResult::Status;

// Takes the vector by value so that a test can pass a braced list. The list holds the arguments
// only, without the program name.
ParseResult P(std::vector<std::string> args) {
  return Parse(args);
}

// The messages are compared whole, so any change of wording breaks this test. They show the name
// with a single dash even when two were typed, as with --nope. In -vmodule=a=-1 only the first "="
// separates name and value, which leaves "a=-1" to be rejected. The last case shows that a good
// option does not hide a bad one after it.
TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-log_dir"}, "flag needs an argument: -log_dir"},
      {{"-v=abc"}, "invalid value \"abc\" for flag -v: parsing \"abc\": invalid syntax"},
      {{"-v", "99999999999"},
       "invalid value \"99999999999\" for flag -v: parsing \"99999999999\": value out of range"},
      {{"-stderrthreshold=warn"},
       "invalid value \"warn\" for flag -stderrthreshold: parsing \"warn\": invalid syntax"},
      {{"-vmodule=x"},
       "invalid value \"x\" for flag -vmodule: syntax error: expect comma-separated list of "
       "filename=N"},
      {{"-vmodule=a=-1"},
       "invalid value \"a=-1\" for flag -vmodule: negative value for vmodule level"},
      {{"-log_backtrace_at=foo:1"},
       "invalid value \"foo:1\" for flag -log_backtrace_at: syntax error: expect file.cpp:N"},
      {{"-log_backtrace_at=a.cpp:0"},
       "invalid value \"a.cpp:0\" for flag -log_backtrace_at: negative or zero value for level"},
      {{"-logtostderr=yes"}, "invalid boolean value \"yes\" for -logtostderr: parse error"},
      {{"-alsologtostderr="}, "invalid boolean value \"\" for -alsologtostderr: parse error"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-config=/a", "-x"}, "flag provided but not defined: -x"},
  };
  for (const auto& c : cases) {
    ParseResult r = P(c.args);
    EXPECT_EQ(r.status, Status::Error) << c.args[0];
    EXPECT_EQ(r.error, c.message) << c.args[0];
  }
}

TEST(Flags, Values) {
  // Mixes the accepted forms on purpose: one and two dashes, values joined by "=" and values in
  // the next argument, a bare boolean and one with a value. The threshold is given in lower case
  // and still yields INFO.
  ParseResult r = P({"-config", "/etc/a.yaml", "--v=3", "-logtostderr", "-alsologtostderr=F",
                     "-stderrthreshold", "info", "-vmodule=monitor=4", "-log_backtrace_at=a.cpp:8",
                     "--log_dir=/var/log/x"});
  ASSERT_EQ(r.status, Status::Ok) << r.error;
  EXPECT_EQ(r.values.config, "/etc/a.yaml");
  EXPECT_EQ(r.values.log.v, 3);
  EXPECT_TRUE(r.values.log.logtostderr);
  EXPECT_FALSE(r.values.log.alsologtostderr);
  EXPECT_EQ(r.values.log.stderrthreshold, logging::Severity::INFO);
  EXPECT_EQ(r.values.log.vmodule, "monitor=4");
  EXPECT_EQ(r.values.log.log_backtrace_at, "a.cpp:8");
  EXPECT_EQ(r.values.log.log_dir, "/var/log/x");
}

TEST(Flags, Booleans) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    ParseResult r = P({std::string("-logtostderr=") + t});
    ASSERT_EQ(r.status, Status::Ok) << t;
    EXPECT_TRUE(r.values.log.logtostderr) << t;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    // The option is first switched on, so a false result must come from the second value and
    // cannot be just the default.
    ParseResult r = P({"-logtostderr", std::string("-logtostderr=") + f});
    ASSERT_EQ(r.status, Status::Ok) << f;
    EXPECT_FALSE(r.values.log.logtostderr) << f;
  }
  // A boolean never takes the next argument: "false" here stops the reading.
  ParseResult r = P({"-logtostderr", "false", "-config=/x"});
  // Stopping is not an error. The bare option has already set true, and -config=/x after the stray
  // word is never read, so config stays empty.
  ASSERT_EQ(r.status, Status::Ok);
  EXPECT_TRUE(r.values.log.logtostderr);
  EXPECT_EQ(r.values.config, "");
}

// A plain word, a single dash and a double dash all end the reading with status Ok. The undefined
// -x behind such a stop causes no error, whereas in the Errors test it does.
TEST(Flags, WhereReadingStops) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
  } cases[] = {
      {{"extra", "-config=/a"}, ""},
      {{"-", "-config=/a"}, ""},
      {{"--", "-config=/a"}, ""},
      {{"-config=/a", "--", "-x"}, "/a"},
      {{"-config=/a", "extra", "-x"}, "/a"},
      {{"-config=/a", "-config=/b"}, "/b"},  // the later value wins
      {{"-config", "-v"}, "-v"},             // a value may begin with a dash
      {{"-config="}, ""},
  };
  for (const auto& c : cases) {
    ParseResult r = P(c.args);
    ASSERT_EQ(r.status, Status::Ok) << c.args[0] << " " << r.error;
    EXPECT_EQ(r.values.config, c.config) << c.args[0];
  }
  // A repeated vmodule replaces the earlier list; the two are not merged.
  EXPECT_EQ(P({"-vmodule=a=1", "-vmodule=b=2"}).values.log.vmodule, "b=2");
}

TEST(Flags, Help) {
  for (const char* h : {"-h", "-help", "--help", "--h"})
    EXPECT_EQ(P({h}).status, Status::Help) << h;
  // Help ends the reading at once: were -x still looked at, the status would be Error.
  EXPECT_EQ(P({"-config=/a", "-h", "-x"}).status, Status::Help);
}

TEST(Flags, UsageListsEveryOptionInNameOrder) {
  std::string u = Usage("/usr/sbin/vipagent");
  EXPECT_TRUE(u.starts_with("Usage of /usr/sbin/vipagent:\n")) << u;
  std::vector<std::string> names = {
      "alsologtostderr", "config", "log_backtrace_at", "log_dir", "logtostderr",
      "stderrthreshold", "v",      "vmodule"};
  // Each search begins after the previous hit, so an option listed out of order is not found and
  // the test fails, even though its text is there.
  std::size_t at = 0;
  for (const auto& n : names) {
    // The two booleans have no type word, so a line break follows the name; the others have a
    // space and then the type. That last character also keeps "-v" from matching the line of
    // "-vmodule".
    auto p = u.find("\n  -" + n + (n == "alsologtostderr" || n == "logtostderr" ? "\n" : " "), at);
    ASSERT_NE(p, std::string::npos) << n << "\n" << u;
    // One past the line break that began this match, so the same entry cannot match again.
    at = p + 1;
  }
  for (const char* text : {"Path to config file", "log to standard error instead of files",
                           "log to standard error as well as files", "log level for V logs",
                           "logs at or above this threshold go to stderr",
                           "comma-separated list of pattern=N settings for file-filtered logging",
                           "when logging hits line file:N, emit a stack trace",
                           "If non-empty, write log files in this directory"})
    EXPECT_NE(u.find(text), std::string::npos) << text;
  EXPECT_NE(u.find("  -config string\n"), std::string::npos);
  EXPECT_NE(u.find("  -v int\n"), std::string::npos);
}

}  // namespace
}  // namespace flags
