#pragma once
// Exec probes without a worker per probe: one thread runs an event loop that watches each
// `bash -c CMD` through a pidfd and its limit through a timer, so a command that hangs costs
// a child process and a timer entry, never a thread others wait for. A few spawner threads
// start the commands (a start waits until the child has executed bash, which on a busy host
// takes a while), so starts never queue behind one slow start. A command whose last run was
// killed at its limit starts after every other waiting start, and only on the spawners not
// kept for the others: hung checks restarted each interval never hold back the starts of the
// healthy ones.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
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
  explicit ExecProber(Options options = {}, std::size_t spawners = kSpawners);
  static constexpr std::size_t kSpawners = 8;
  // Cancels every probe still running and waits until each child is reaped.
  ~ExecProber();
  ExecProber(const ExecProber&) = delete;
  ExecProber& operator=(const ExecProber&) = delete;

  // Runs `bash -c cmd` as execMonitor does, with the same results and log lines; `done` gets
  // the result once the command (or its whole group, at `limit`) has ended and was reaped. A
  // limit of zero or less sets none.
  void Start(std::string cmd, std::chrono::nanoseconds limit, ProbeDone done);
  // The end of a command as it was: its outcome (or why it could not start) and how long it
  // ran. Cancelled runs, and starts refused after CancelAll, have `cancelled` set.
  using RawDone = std::function<void(const base::Result<base::ProcessOutcome>& run,
                                     std::chrono::steady_clock::duration ran)>;
  // Start with `extraEnv` ("NAME=value" entries) added to the command's environment, and the
  // outcome as it was instead of a check result; nothing is logged.
  void StartRaw(std::string cmd, std::chrono::nanoseconds limit, std::vector<std::string> extraEnv,
                RawDone done);
  // Kills every running command's group; each completes with the shutting-down text, and so
  // does every later Start, without starting anything.
  void CancelAll();

 private:
  using Clock = std::chrono::steady_clock;
  enum class End { None, Limit, Cancel };
  struct Request {
    std::string cmd;
    std::chrono::nanoseconds limit;
    std::vector<std::string> extraEnv;
    RawDone done;
  };
  struct Child {
    Request req;
    base::StartedProcess proc;
    base::UniqueFd pidfd;  // empty: no pidfd, the end is looked for on the poll tick
    Clock::time_point started;
    std::optional<Clock::time_point> deadline;
    End end = End::None;
  };

  // A start a spawner finished: the child, or why it could not start.
  struct Spawned {
    Request req;
    Clock::time_point started;
    base::Result<base::StartedProcess> proc;
    base::UniqueFd pidfd;
  };

  void Enqueue(Request req);
  void Run();
  void TakeRequests();
  void Adopt(Spawned s);
  // `lateToo`: also starts commands whose last run hit its limit.
  void SpawnLoop(bool lateToo);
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
  std::vector<Spawned> spawned_;  // from the spawners, for the loop
  bool cancelled_ = false, stopping_ = false;

  // The spawners' queue.
  std::mutex spawnMu_;
  std::condition_variable spawnCv_;     // the spawners that take late starts too
  std::condition_variable reservedCv_;  // those kept for the others
  std::deque<Request> toSpawn_;
  std::deque<Request> toSpawnLate_;  // commands whose last run hit its limit
  bool spawnStop_ = false;
  std::size_t inFlight_ = 0;  // the loop's count of starts handed to the spawners

  // The loop's own state.
  std::unordered_map<std::uint64_t, Child> children_;
  std::multimap<Clock::time_point, std::uint64_t> deadlines_;
  std::vector<std::uint64_t> polled_;  // children without a pidfd
  std::uint64_t nextId_ = 2;           // 0 and 1 are the wake and timer descriptors
  bool cancelSeen_ = false;
  // Commands whose last run was killed at its limit (bounded: cleared when it grows past
  // kLimitHitMemory distinct commands).
  std::unordered_set<std::string> limitHit_;
  static constexpr std::size_t kLimitHitMemory = 4096;

  // Leftovers of ended commands are swept on a thread of their own: a sweep may wait a
  // moment for a killed process to die, which the loop never does.
  std::mutex sweepMu_;
  std::condition_variable sweepCv_;
  bool sweepWanted_ = false, sweepStop_ = false;

  std::thread sweeper_;
  std::vector<std::thread> spawners_;
  std::thread loop_;  // last: started once the rest is in place
};

}  // namespace controller
