#include "base/subprocess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"

using namespace std::chrono_literals;

TEST(Subprocess, CollectsOutputAndStatus) {
  auto r = base::RunCommand({"bash", {"-c", "echo hi; echo there"}, true, {}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "hi\nthere\n");

  auto bad = base::RunCommand({"bash", {"-c", "exit 3"}, true, {}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "exit status 3");

  auto sig = base::StartAndWait({"bash", {"-c", "kill -9 $$"}, false, {}});
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(sig->signaled);
  EXPECT_EQ(sig->ErrorText(), "signal: killed");
}

TEST(Subprocess, MissingProgram) {
  auto r = base::RunCommand({"no-such-program-vipagent", {}, true, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "exec: \"no-such-program-vipagent\": executable file not found in $PATH");
}

TEST(Subprocess, StdinIsNullDevice) {
  auto r = base::RunCommand({"bash", {"-c", "cat; echo done"}, true, {}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "done\n");
}

TEST(Subprocess, TimeLimitKillsTheWholeGroup) {
  auto marker = testing::TempDir() + "/vipagent-subprocess-child";
  std::remove(marker.c_str());
  // The child forks a grandchild that would write the marker after the limit.
  auto r = base::StartAndWait(
      {"bash", {"-c", "(sleep 1; touch " + marker + ") & sleep 30"}, false, 200ms});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timedOut);
  EXPECT_FALSE(r->Success());
  std::this_thread::sleep_for(1500ms);
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "grandchild survived the limit";
}

TEST(Subprocess, OutputHeldOpenByGrandchildDoesNotBlock) {
  auto start = std::chrono::steady_clock::now();
  auto r = base::RunCommand({"bash", {"-c", "echo a; sleep 3 & exit 0"}, true, {}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "a\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

namespace {

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

}  // namespace

// A descriptor the parent holds without close-on-exec (as a library's socket may be) does not
// reach the child: it starts with standard input, output and error only, in both ways of
// starting it.
TEST(Subprocess, ChildHasOnlyStandardDescriptors) {
  base::UniqueFd leaked(::open("/dev/null", O_RDONLY));
  base::UniqueFd sock(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(leaked && sock);
  // Two commands, so bash forks for ls and $$ is the shell's own table.
  base::ProcessSpec req{"bash", {"-c", "ls -1 /proc/$$/fd; true"}, true, {}};
  auto plain = base::RunCommand(req);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, "0\n1\n2\n");
  if (::geteuid() != 0) GTEST_SKIP() << "changing the user needs root";
  req.runAs = base::Credentials{65534, 65534, {65534}};
  auto as = base::RunCommand(req);
  ASSERT_TRUE(as) << as.error().message();
  EXPECT_EQ(*as, "0\n1\n2\n");
}

TEST(Subprocess, RunsAsAnotherUserWithoutPrivileges) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the user needs root";
  auto nobody = base::LookUpCredentials("nobody", "");
  ASSERT_TRUE(nobody) << nobody.error().message();
  EXPECT_EQ(nobody->uid, 65534u);
  base::ProcessSpec req{"bash",
                        {"-c",
                         "id -u; id -g; id -G; grep -E '^(CapEff|CapPrm|CapAmb|NoNewPrivs)' "
                         "/proc/self/status"},
                        true,
                        {}};
  req.runAs = *nobody;
  auto out = base::RunCommand(req);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out,
            "65534\n65534\n65534\nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n"
            "CapAmb:\t0000000000000000\nNoNewPrivs:\t1\n");
  // Root by name keeps uid 0 but no capabilities.
  req.runAs = *base::LookUpCredentials("root", "nogroup");
  req.args = {"-c", "id -u; id -g; grep ^CapEff /proc/self/status"};
  out = base::RunCommand(req);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "0\n65534\nCapEff:\t0000000000000000\n");
  EXPECT_FALSE(base::LookUpCredentials("no-such-user-vipagent", ""));
  EXPECT_FALSE(base::LookUpCredentials("nobody", "no-such-group-vipagent"));
  EXPECT_EQ(base::LookUpCredentials("65534", "")->uid, 65534u);
  // A program that cannot be started as that user is a start failure.
  req.program = "/proc/self/cwd/no-such-file";
  EXPECT_FALSE(base::StartAndWait(req));
}

// What a contained run leaves behind, setsid included, is killed and reaped when it ends or
// hits its limit; what a run still going left behind is kept until that run ends.
TEST(Subprocess, ContainedRunsLeaveNothingBehind) {
  ASSERT_TRUE(base::BecomeSubreaper());
  auto dir = testing::TempDir() + fmt::format("/contain-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto pidOf = [&](const std::string& name) {
    return pid_t(std::stoi(ReadFileText(dir + "/" + name)));
  };
  // Ends by itself, leaving a process in a session of its own.
  base::ProcessSpec ends{"bash", {"-c", "setsid sleep 30 & echo $! > " + dir + "/ends"}, false, {}};
  ends.contain = true;
  auto r = base::StartAndWait(ends);
  ASSERT_TRUE(r && r->Success());
  EXPECT_FALSE(Alive(pidOf("ends")));
  // Killed at its limit, with a setsid'd process and a tree under a second session.
  base::ProcessSpec limited{"bash",
                            {"-c", "setsid sleep 30 & echo $! > " + dir +
                                       "/limit; "
                                       "setsid bash -c 'sleep 30 & echo $! > " +
                                       dir + "/deep; wait' & sleep 30"},
                            false,
                            200ms};
  limited.contain = true;
  r = base::StartAndWait(limited);
  ASSERT_TRUE(r && r->timedOut);
  EXPECT_FALSE(Alive(pidOf("limit")));
  EXPECT_FALSE(Alive(pidOf("deep")));
  // A run still going keeps its own orphan while another run ends.
  base::ProcessSpec longer{
      "bash", {"-c", "(setsid sleep 30 & echo $! > " + dir + "/kept) ; sleep 1"}, false, {}};
  longer.contain = true;
  std::thread other([&] { ASSERT_TRUE(base::StartAndWait(longer)); });
  for (int i = 0; i < 100 && !std::filesystem::exists(dir + "/kept"); ++i)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  base::ProcessSpec quick{"true", {}, false, {}};
  quick.contain = true;
  ASSERT_TRUE(base::StartAndWait(quick));
  EXPECT_TRUE(Alive(pidOf("kept")));
  other.join();
  EXPECT_FALSE(Alive(pidOf("kept")));
  std::filesystem::remove_all(dir);
}
