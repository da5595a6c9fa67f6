// The on_change runner against real shells: an app's runs take turns in the order of its
// changes, a full queue drops the oldest waiting change, and other apps never wait for them.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "controller/probes/exec_environment.h"
#include "controller/probes/on_change.h"

namespace controller {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> Lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Waits (bounded) until `p` holds `n` lines.
bool WaitLines(const fs::path& p, std::size_t n) {
  for (int i = 0; i < 3000; ++i) {
    if (Lines(p).size() >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

StateChangeEvent Change(const std::string& app, const std::string& state, const std::string& cmd) {
  return StateChangeEvent{app, "10.1.1.1/32", state, "down", "because", cmd, 60s};
}

TEST(OnChangeRunner, RunsTakeTurnsInOrderAndAFullQueueDropsTheOldest) {
  auto dir = fs::temp_directory_path() / fmt::format("vap-onchange-{}", ::getpid());
  fs::create_directories(dir);
  const auto log = dir / "runs", gate = dir / "gate";
  auto env = CleanExecEnvironment(std::to_string(::geteuid()), {});
  ASSERT_TRUE(env) << env.error().message();
  // A run waits for the gate file (bounded) before it records its change.
  const std::string cmd = fmt::format(
      "for i in $(seq 600); do [ -e {} ] && break; sleep 0.05; done; "
      "echo \"$VIPAGENT_APP $VIPAGENT_STATE\" >> {}",
      gate.string(), log.string());
  {
    OnChangeRunner runner(ExecProber::Options{std::nullopt, *env}, 2);
    runner.Fire(Change("web", "s1", cmd));  // runs, held at the gate
    for (const char* s : {"s2", "s3", "s4"}) runner.Fire(Change("web", s, cmd));  // s2 dropped
    // Another app's run does not wait behind web's.
    runner.Fire(Change("api", "up", fmt::format("echo api up >> {}", log.string())));
    ASSERT_TRUE(WaitLines(log, 1));
    EXPECT_EQ(Lines(log), std::vector<std::string>{"api up"});
    std::ofstream(gate).put('\n');
    ASSERT_TRUE(WaitLines(log, 4));
    EXPECT_EQ(Lines(log), (std::vector<std::string>{"api up", "web s1", "web s3", "web s4"}));
  }
  fs::remove_all(dir);
}

TEST(OnChangeRunner, OutcomeTexts) {
  base::ProcessOutcome ok, exit3, killed, limit, stopped;
  exit3.exitCode = 3;
  killed.signaled = true;
  killed.signal = SIGTERM;
  limit.timedOut = limit.signaled = true;
  limit.signal = SIGKILL;
  stopped.cancelled = true;
  struct Case {
    base::Result<base::ProcessOutcome> run;
    bool ok;
    std::string text;
  } cases[] = {
      {ok, true, "exit 0"},
      {exit3, false, "exit status 3"},
      {killed, false, "signal: terminated"},
      {limit, false, "killed at its 10s limit"},
      {stopped, false, "stopped: the agent is shutting down"},
      {base::Fail("no such file"), false, "cannot start bash: no such file"},
  };
  for (const auto& c : cases) {
    auto [good, text] = OnChangeOutcome(c.run, 10s);
    EXPECT_EQ(good, c.ok) << c.text;
    EXPECT_EQ(text, c.text);
  }
}

}  // namespace
}  // namespace controller
