#pragma once
// Exec probes without a worker per probe: one thread runs an event loop that starts each
// `bash -c CMD`, watches its end through a pidfd and its limit through a timer, so a command
// that hangs costs a child process and a timer entry, never a thread others wait for.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/credentials.h"
#include "base/fd.h"
#include "base/subprocess.h"
#include "controller/probes/probe_done.h"

namespace controller {

class ExecProber {
 public:
  struct Options {
    std::optional<base::Credentials> runAs;               // else the agent's own user
    std::optional<std::vector<std::string>> environment;  // else the agent's environment
  };
  explicit ExecProber(Options options = {});
  // Cancels every probe still running and waits until each child is reaped.
  ~ExecProber();
  ExecProber(const ExecProber&) = delete;
  ExecProber& operator=(const ExecProber&) = delete;

  // Runs `bash -c cmd` as execMonitor does, with the same results and log lines; `done` gets
  // the result once the command (or its whole group, at `limit`) has ended and was reaped. A
  // limit of zero or less sets none.
  void Start(std::string cmd, std::chrono::nanoseconds limit, ProbeDone done);
  // Kills every running command's group; each completes with the shutting-down text, and so
  // does every later Start, without starting anything.
  void CancelAll();

 private:
  using Clock = std::chrono::steady_clock;
  enum class End { None, Limit, Cancel };
  struct Request {
    std::string cmd;
    std::chrono::nanoseconds limit;
    ProbeDone done;
  };
  struct Child {
    Request req;
    base::StartedProcess proc;
    base::UniqueFd pidfd;  // empty: no pidfd, the end is looked for on the poll tick
    Clock::time_point started;
    std::optional<Clock::time_point> deadline;
    End end = End::None;
  };

  void Run();
  void TakeRequests();
  void Launch(Request req);
  void Kill(Child& c, End why);
  // Reaps the child when it has ended; true when it was.
  bool TryFinish(std::uint64_t id);
  void OnTimer();
  void Rearm();
  void SweepLoop();

  const Options options_;
  base::UniqueFd epoll_, wake_, timer_;

  std::mutex mu_;  // guards the fields up to the loop's own state
  std::vector<Request> queued_;
  bool cancelled_ = false, stopping_ = false;

  // The loop's own state.
  std::unordered_map<std::uint64_t, Child> children_;
  std::multimap<Clock::time_point, std::uint64_t> deadlines_;
  std::vector<std::uint64_t> polled_;  // children without a pidfd
  std::uint64_t nextId_ = 2;           // 0 and 1 are the wake and timer descriptors
  bool cancelSeen_ = false;

  // Leftovers of ended commands are swept on a thread of their own: a sweep may wait a
  // moment for a killed process to die, which the loop never does.
  std::mutex sweepMu_;
  std::condition_variable sweepCv_;
  bool sweepWanted_ = false, sweepStop_ = false;

  std::thread sweeper_;
  std::thread loop_;  // last: started once the rest is in place
};

}  // namespace controller
