// The asynchronous exec prober against real shells: results as the synchronous probe gives
// them, hung commands that cost no worker, limits and cancellation that leave nothing behind,
// and the environment an unprivileged check sees. Host tools are contained the same way.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/credentials.h"
#include "base/subprocess.h"
#include "controller/host/host_tool.h"
#include "controller/probes/exec_environment.h"
#include "controller/probes/exec_prober.h"
#include "controller/probes/probes.h"
#include "logging/logging.h"

namespace controller {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Results as they arrive, from whichever thread completes them.
class Results {
 public:
  ProbeDone Slot(std::size_t i) {
    return [this, i](CheckResult r) {
      std::lock_guard lock(mu_);
      got_.emplace_back(i, std::move(r));
      cv_.notify_all();
    };
  }
  // Waits (bounded) until `n` results are in; false when they did not come.
  bool WaitFor(std::size_t n, std::chrono::seconds bound = 120s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return got_.size() >= n; });
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  std::vector<std::pair<std::size_t, CheckResult>> All() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::size_t, CheckResult>> got_;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gone for good: killed and reaped (a zombie still answers kill 0).
bool Reaped(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Waits (bounded) until the pid written to `file` is reaped; false when it never was.
bool PidFileReaped(const fs::path& file) {
  pid_t pid = 0;
  for (int i = 0; i < 500 && pid == 0; ++i) {
    std::ifstream in(file);
    if (!(in >> pid)) std::this_thread::sleep_for(10ms);
  }
  if (pid <= 0) return false;
  for (int i = 0; i < 500; ++i) {
    if (Reaped(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  return false;
}

class ExecProberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::BecomeSubreaper());
    dir_ = fs::temp_directory_path() /
           ("vap-prober-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::all | fs::perms::sticky_bit);  // writable for nobody
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ExecProberTest, ResultsAreTheSynchronousProbes) {
  const char* cmds[] = {
      "true", "", "false", "exit 3", "kill -9 $$", "kill -TERM $$", "no-such-command-vap"};
  ExecProber prober;
  Results results;
  for (std::size_t i = 0; i < std::size(cmds); ++i) prober.Start(cmds[i], 20s, results.Slot(i));
  ASSERT_TRUE(results.WaitFor(std::size(cmds)));
  for (const auto& [i, r] : results.All()) {
    auto sync = execMonitor(cmds[i], 20s);
    EXPECT_EQ(r.pass, sync.pass) << cmds[i];
    // The same text up to the run time.
    auto upTo = [](const std::string& s) { return s.substr(0, s.rfind(" after ")); };
    EXPECT_EQ(upTo(r.reason), upTo(sync.reason)) << cmds[i];
    EXPECT_TRUE(r.reason.ends_with(" ms")) << r.reason;
  }
}

TEST_F(ExecProberTest, StartFailureIsTheSynchronousText) {
  ExecProber prober;
  Results results;
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent-vap", 1);
  prober.Start("true", 5s, results.Slot(0));
  bool came = results.WaitFor(1);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(came);
  auto r = results.All().at(0).second;
  EXPECT_FALSE(r.pass);
  EXPECT_EQ(r.reason, "cannot start bash: exec: \"bash\": executable file not found in $PATH");
}

// 64 commands that hang far beyond the test take no worker from a probe that keeps running on
// its own schedule beside them: with a pool of workers the recorder would never run. Then
// cancellation ends every hung command at once, and later starts never run.
TEST_F(ExecProberTest, HungProbesDoNotStarveOthersAndCancelEndsThem) {
  constexpr std::size_t kHung = 64, kRuns = 20;
  ExecProber prober;
  Results hung, recorder;
  for (std::size_t i = 0; i < kHung; ++i)
    prober.Start(fmt::format("echo $$ > {}/hung-{}; exec sleep 300", dir_.string(), i), 600s,
                 hung.Slot(i));
  const auto times = dir_ / "recorder";
  auto next = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kRuns; ++i) {
    next += 50ms;
    std::this_thread::sleep_until(next);
    prober.Start("echo $EPOCHREALTIME >> " + times.string(), 600s, recorder.Slot(i));
  }
  ASSERT_TRUE(recorder.WaitFor(kRuns));
  for (const auto& [i, r] : recorder.All()) EXPECT_TRUE(r.pass) << i << ": " << r.reason;
  std::istringstream lines(ReadFile(times));
  std::size_t recorded = 0;
  for (std::string line; std::getline(lines, line);) recorded += !line.empty();
  EXPECT_EQ(recorded, kRuns);
  EXPECT_EQ(hung.Count(), 0u) << "a hung command ended before its limit";

  prober.CancelAll();
  ASSERT_TRUE(hung.WaitFor(kHung));
  for (const auto& [i, r] : hung.All()) {
    EXPECT_FALSE(r.pass);
    EXPECT_EQ(r.reason, "stopped: the agent is shutting down");
    EXPECT_TRUE(PidFileReaped(dir_ / fmt::format("hung-{}", i))) << "hung command " << i;
  }
  Results later;
  prober.Start("touch " + (dir_ / "later").string(), 5s, later.Slot(0));
  ASSERT_TRUE(later.WaitFor(1));
  EXPECT_EQ(later.All().at(0).second.reason, "stopped: the agent is shutting down");
  EXPECT_FALSE(fs::exists(dir_ / "later"));
}

// At its limit a command is killed with its group, and what it started in a session of its
// own is killed and reaped too; the WARNING names the command and the limit.
TEST_F(ExecProberTest, LimitKillsEveryHungCommandAndItsLeftovers) {
  constexpr std::size_t kHung = 64;
  logging::Options o;
  o.logtostderr = true;
  logging::Configure(o);
  testing::internal::CaptureStderr();
  Results hung;
  {
    ExecProber prober;
    for (std::size_t i = 0; i < kHung; ++i)
      prober.Start(fmt::format("setsid sleep 300 & echo $! > {0}/away-{1}; echo $$ > {0}/hung-{1};"
                               " sleep 300",
                               dir_.string(), i),
                   300ms, hung.Slot(i));
    ASSERT_TRUE(hung.WaitFor(kHung));
  }
  std::string err = testing::internal::GetCapturedStderr();
  logging::Configure(logging::Options{});
  for (const auto& [i, r] : hung.All()) {
    EXPECT_FALSE(r.pass);
    EXPECT_EQ(r.reason, "killed at its 300ms limit");
    EXPECT_TRUE(PidFileReaped(dir_ / fmt::format("hung-{}", i))) << i;
    EXPECT_TRUE(PidFileReaped(dir_ / fmt::format("away-{}", i))) << i;
  }
  EXPECT_NE(err.find("still running after its limit of 300ms, killed"), std::string::npos) << err;
  EXPECT_NE(err.find("hung-63"), std::string::npos) << err;
}

// Run as an unprivileged user a check sees a clean environment: none of the agent's secrets,
// that user's HOME, and the names the operator passes. Run as root it keeps the agent's.
TEST_F(ExecProberTest, UnprivilegedChecksSeeACleanEnvironment) {
  ::setenv("CONSUL_HTTP_TOKEN", "secret-vap", 1);
  ::setenv("VAP_PASSED", "passed-vap", 1);
  ::setenv("VAP_KEPT_BACK", "kept-vap", 1);
  auto runAs = base::LookUpCredentials("nobody", "");
  ASSERT_TRUE(runAs);
  auto env = CleanExecEnvironment("nobody", {"VAP_PASSED", "VAP_NOT_SET"});
  ASSERT_TRUE(env) << env.error().message();
  const auto print = [&](const std::string& name) { return "env > " + (dir_ / name).string(); };
  ExecProber unprivileged({*runAs, *env}), root;
  Results results;
  unprivileged.Start(print("nobody-async"), 20s, results.Slot(0));
  root.Start(print("root-async"), 20s, results.Slot(1));
  ASSERT_TRUE(results.WaitFor(2));
  for (const auto& [i, r] : results.All()) EXPECT_TRUE(r.pass) << r.reason;
  ASSERT_TRUE(execMonitor(print("nobody-sync"), 20s, *runAs, nullptr, *env));

  for (const char* name : {"nobody-async", "nobody-sync"}) {
    std::string text = ReadFile(dir_ / name);
    std::vector<std::string> vars;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (!line.starts_with("VIPAGENT_CHECK=") && !line.starts_with("PWD=") &&
          !line.starts_with("SHLVL=") && !line.starts_with("_="))
        vars.push_back(line);  // bash adds PWD, SHLVL and _ itself
    std::vector<std::string> want = {"PATH=" + std::string(kExecPath), "HOME=/nonexistent",
                                     "USER=nobody", "LOGNAME=nobody", "VAP_PASSED=passed-vap"};
    if (const char* lang = std::getenv("LANG")) want.push_back(std::string("LANG=") + lang);
    std::sort(vars.begin(), vars.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(vars, want) << name << ":\n" << text;
  }
  std::string rootEnv = ReadFile(dir_ / "root-async");
  EXPECT_NE(rootEnv.find("CONSUL_HTTP_TOKEN=secret-vap"), std::string::npos) << rootEnv;
  EXPECT_NE(rootEnv.find("VAP_KEPT_BACK=kept-vap"), std::string::npos) << rootEnv;
  // An operator who lists the token passes it on.
  auto withToken = CleanExecEnvironment("nobody", {"CONSUL_HTTP_TOKEN"});
  ASSERT_TRUE(withToken);
  EXPECT_NE(std::find(withToken->begin(), withToken->end(), "CONSUL_HTTP_TOKEN=secret-vap"),
            withToken->end());
  EXPECT_FALSE(CleanExecEnvironment("no-such-user-vap", {}));
  for (const char* name : {"CONSUL_HTTP_TOKEN", "VAP_PASSED", "VAP_KEPT_BACK"}) ::unsetenv(name);
}

// A host tool that starts something in a session of its own leaves nothing behind, whether it
// ends by itself or is killed at its limit. The tool is a script earlier on PATH.
TEST_F(ExecProberTest, HostToolsLeaveNoProcessBehind) {
  auto tool = dir_ / "vap-fake-ip";
  {
    std::ofstream out(tool);
    out << "#!/bin/bash\nsetsid sleep 300 & echo $! > \"$1\"\n[ -n \"$2\" ] && sleep 300\nexit 0\n";
  }
  fs::permissions(tool, fs::perms::owner_all);
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir_.string() + ":" + saved).c_str(), 1);
  auto ends = RunTool("vap-fake-ip", {(dir_ / "ends").string()});
  auto limited = RunTool("vap-fake-ip", {(dir_ / "limited").string(), "hang"}, 300ms);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(ends) << ends.error().message();
  EXPECT_TRUE(PidFileReaped(dir_ / "ends"));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), "killed after the time limit of 300ms");
  EXPECT_TRUE(PidFileReaped(dir_ / "limited"));
}

}  // namespace
}  // namespace controller
