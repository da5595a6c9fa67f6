/*
 * Pins down the exact text the logger produces: the plain line and its header, the JSON line, the
 * name and opening lines of a log file, and the process identity. Each formatter gets its time,
 * thread id and source position as arguments, so the results can be compared as whole strings. One
 * fixed instant serves all the time-dependent cases. ReadIdentity is the exception: it looks at
 * the running process, so mostly properties of its result are checked.
 */
#include <gtest/gtest.h>

#include "logging/identity.h"
#include "logging/json_line.h"
#include "logging/line_format.h"

#include <nlohmann/json.hpp>

namespace logging {
namespace {

// 2022-05-12 18:57:47 UTC.
constexpr time_t kWhen = 1652381867;

// The thread id is right-aligned in seven columns and the microseconds are zero-padded to six, so
// 123 becomes 000123. A negative line number is clamped: -5 prints as 0.
TEST(LineFormat, Header) {
  timeval tv{kWhen, 123};
  EXPECT_EQ(FormatLineHeader(Severity::INFO, tv, 4242, "src/controller/monitor.cpp", 88),
            "I0512 18:57:47.000123    4242 monitor.cpp:88] ");
  EXPECT_EQ(FormatLineHeader(Severity::WARNING, tv, 7, "a.cpp", -5),
            "W0512 18:57:47.000123       7 a.cpp:0] ");
  EXPECT_EQ(FormatLineHeader(Severity::ERROR, tv, 1234567, nullptr, 40),
            "E0512 18:57:47.000123 1234567 ???:1] ");
  EXPECT_EQ(FormatLineHeader(Severity::FATAL, tv, 1, "x/y.h", 3).substr(0, 1), "F");
}

TEST(LineFormat, OneNewline) {
  timeval tv{kWhen, 0};
  EXPECT_EQ(FormatLine(Severity::INFO, tv, 1, "f.cpp", 2, "hello"),
            "I0512 18:57:47.000000       1 f.cpp:2] hello\n");
  EXPECT_EQ(FormatLine(Severity::INFO, tv, 1, "f.cpp", 2, "hello\n"),
            "I0512 18:57:47.000000       1 f.cpp:2] hello\n");
  EXPECT_EQ(FormatLine(Severity::INFO, tv, 1, "f.cpp", 2, ""),
            "I0512 18:57:47.000000       1 f.cpp:2] \n");
}

TEST(JsonLine, OneObjectPerLine) {
  timeval tv{kWhen, 123};
  std::string line = FormatJsonLine("info", tv, "src/controller/monitor/run_loop.cpp", 88,
                                    "App \"web\" is up\n", {{"Topic", "Peer"}, {"msg", "x"}});
  ASSERT_EQ(line.back(), '\n');
  // The first newline found must also be the last character, which rules out one inside the
  // object.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["time"], "2022-05-12T18:57:47.000123Z");
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["source"], "run_loop.cpp:88");
  EXPECT_EQ(j["msg"], "App \"web\" is up");
  EXPECT_EQ(j["Topic"], "Peer");
  EXPECT_EQ(j["fields.msg"], "x") << "a field never hides the line's own member";
  // Bytes from outside that are not UTF-8 still give a parseable line.
  auto bad = nlohmann::json::parse(FormatJsonLine("error", tv, nullptr, 0, "name \xff\xfe"));
  EXPECT_EQ(bad["source"], "???:1");
  // Each invalid byte becomes its own U+FFFD, three bytes in UTF-8, so two bad bytes give two
  // replacements.
  EXPECT_EQ(bad["msg"], "name \xef\xbf\xbd\xef\xbf\xbd");
}

TEST(LineFormat, FileNameAndHeaderLines) {
  std::tm t{};
  time_t when = kWhen;
  // Converts in the process's time zone, so the 185747 expected below needs that zone to be at
  // UTC.
  localtime_r(&when, &t);
  EXPECT_EQ(LogFileName("agent", "myhost", "root", Severity::INFO, t, 4242),
            "agent.myhost.root.log.INFO.20220512-185747.4242");
  EXPECT_EQ(LogFileName("agent", "h", "u", Severity::WARNING, t, 1),
            "agent.h.u.log.WARNING.20220512-185747.1");
  std::string header = LogFileHeader(t, "web1");
  EXPECT_TRUE(
      header.starts_with("Log file created at: 2022/05/12 18:57:47\n"
                         "Running on machine: web1\n"
                         "Binary: Built with "))
      << header;
  EXPECT_TRUE(
      header.ends_with("\nLog line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n"));
  // Four newlines for four lines, so the build text after "Binary:" must not contain one.
  EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 4);
}

TEST(Identity, Names) {
  EXPECT_EQ(ProgramName("/usr/sbin/vipagent"), "vipagent");
  EXPECT_EQ(ProgramName("vipagent"), "vipagent");
  // A trailing slash is ignored before the last path element is taken.
  EXPECT_EQ(ProgramName("./bin/agent/"), "agent");
  EXPECT_EQ(ProgramName(""), ".");
  EXPECT_EQ(ShortHostName("web1.example.com"), "web1");
  EXPECT_EQ(ShortHostName("web1"), "web1");
  Identity id = ReadIdentity("/x/y/prog");
  EXPECT_EQ(id.program, "prog");
  EXPECT_EQ(id.pid, int(getpid()));
  EXPECT_EQ(id.host.find('.'), std::string::npos);
  EXPECT_FALSE(id.user.empty());
  EXPECT_EQ(id.user.find('\\'), std::string::npos);
}

}  // namespace
}  // namespace logging
