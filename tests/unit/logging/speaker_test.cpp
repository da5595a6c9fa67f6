/*
 * Compares speaker log lines in two forms, plain key=value text and a coloured terminal line, both
 * built from a level, a message and fields. The instant is passed in, but its zone comes from the
 * process-wide TZ setting, and the level threshold is shared too. The tests that change either one
 * put back UTC or Info at their end, since the other tests expect those.
 */
#include <gtest/gtest.h>

#include "logging/speaker_format.h"

namespace logging::speaker {
namespace {

constexpr time_t kWhen = 1652381867;  // 2022-05-12 18:57:47 UTC

TEST(SpeakerLog, Values) {
  EXPECT_EQ(FormatValue("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(FormatValue("a-b_c/d@e^f+g"), "a-b_c/d@e^f+g");
  EXPECT_EQ(FormatValue(""), "");
  EXPECT_EQ(FormatValue("two words"), "\"two words\"");
  EXPECT_EQ(FormatValue("a=b"), "\"a=b\"");
  EXPECT_EQ(FormatValue("q\"\n"), "\"q\\\"\\n\"");
}

TEST(SpeakerLog, Plain) {
  // Fields come out ordered by key: Topic is given first but printed after Key.
  EXPECT_EQ(FormatPlain(Level::Info, "Peer up", {{"Topic", "Peer"}, {"Key", "192.0.2.1"}}, kWhen),
            "time=\"2022-05-12T18:57:47Z\" level=info msg=\"Peer up\" Key=192.0.2.1 Topic=Peer\n");
  EXPECT_EQ(FormatPlain(Level::Warning, "", {{"k", "v"}}, kWhen),
            "time=\"2022-05-12T18:57:47Z\" level=warning k=v\n");
  // A field named msg would clash with the line's own msg, so its key gets the fields. prefix.
  EXPECT_EQ(FormatPlain(Level::Info, "m", {{"msg", "other"}}, kWhen),
            "time=\"2022-05-12T18:57:47Z\" level=info msg=m fields.msg=other\n");
  // The message's trailing newline is dropped; kept, it would force quotes and an escape.
  EXPECT_EQ(FormatPlain(Level::Debug, "x\n", {}, kWhen),
            "time=\"2022-05-12T18:57:47Z\" level=debug msg=x\n");
}

TEST(SpeakerLog, LocalOffset) {
  // POSIX TZ offsets count westwards, so the sign flips: XST-02:30 is ahead of UTC, and 18:57:47
  // becomes 21:27:47+02:30.
  setenv("TZ", "XST-02:30", 1);
  tzset();
  EXPECT_EQ(Rfc3339(kWhen), "2022-05-12T21:27:47+02:30");
  setenv("TZ", "XST+05", 1);
  tzset();
  EXPECT_EQ(Rfc3339(kWhen), "2022-05-12T13:57:47-05:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Rfc3339(kWhen), "2022-05-12T18:57:47Z");
}

TEST(SpeakerLog, Terminal) {
  std::string line =
      FormatTerminal(Level::Warning, "hold timer expired", {{"b", "2"}, {"a", "x y"}}, 7);
  // The number 7 is zero-padded to four digits and the message is padded to 44 columns before the
  // sorted fields.
  EXPECT_EQ(line, "\x1b[33mWARN\x1b[0m[0007] " + fmt::format("{:<44}", "hold timer expired") +
                      "  \x1b[33ma\x1b[0m=\"x y\" \x1b[33mb\x1b[0m=2\n");
  EXPECT_TRUE(
      FormatTerminal(Level::Info, "m", {}, 12345).starts_with("\x1b[36mINFO\x1b[0m[12345] m"));
  EXPECT_TRUE(FormatTerminal(Level::Error, "m", {}, 0).starts_with("\x1b[31mERRO\x1b[0m[0000] "));
  EXPECT_TRUE(FormatTerminal(Level::Debug, "m", {}, 0).starts_with("\x1b[37mDEBU\x1b[0m"));
}

TEST(SpeakerLog, Levels) {
  EXPECT_FALSE(Enabled(Level::Debug));  // the default is info
  EXPECT_TRUE(Enabled(Level::Info));
  EXPECT_TRUE(Enabled(Level::Error));
  SetLevel(Level::Debug);
  EXPECT_TRUE(Enabled(Level::Debug));
  SetLevel(Level::Info);
}

}  // namespace
}  // namespace logging::speaker
