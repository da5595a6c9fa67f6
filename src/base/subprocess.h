#pragma once
// Runs a program found through the search path with an argument list and the inherited
// environment and working directory; stdin is the null device, stderr is discarded, and no
// other descriptor of the agent reaches it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/credentials.h"
#include "base/error.h"

namespace base {

struct ProcessSpec {
  std::string program;            // looked up in PATH unless it holds a '/'
  std::vector<std::string> args;  // arguments after the program name
  bool captureStdout = false;     // else stdout goes to the null device
  // When set, the whole process group is killed at the limit and the run fails with
  // TimedOut set.
  std::optional<std::chrono::milliseconds> timeout;
  // The program runs with these ids and groups, no capabilities and PR_SET_NO_NEW_PRIVS.
  std::optional<Credentials> runAs = std::nullopt;
  // The program gets a session (and process group) of its own, and when it ends (or is killed at
  // its limit) the group and every process it left behind are killed and reaped, those that left
  // the group (setsid) included. Needs the agent to be a child subreaper (BecomeSubreaper).
  bool contain = false;
  // When not -1: a descriptor that becomes readable to stop the run early (the agent shuts
  // down). The whole process group is killed and the run ends with `cancelled` set.
  int cancelFd = -1;
  // When set, the program's whole environment (entries "NAME=value"); else the agent's own.
  std::optional<std::vector<std::string>> environment = std::nullopt;
};

struct ProcessOutcome {
  std::string stdoutText;
  int exitCode = 0;  // valid when !signaled
  int signal = 0;    // valid when signaled
  bool signaled = false;
  bool timedOut = false;
  bool cancelled = false;
  bool Success() const { return !signaled && !timedOut && !cancelled && exitCode == 0; }
  // "exit status N", "signal: killed", ... (empty on success).
  std::string ErrorText() const;
};

// Fails only when the program cannot be started (`exec: "x": executable file not found in
// $PATH`, or the system's reason). A program that ran returns its outcome, successful or not.
Result<ProcessOutcome> StartAndWait(const ProcessSpec& req);

// A program started for a caller that watches its end itself (an event loop, through a pidfd
// of the pid): started as StartAndWait starts it, without captured output or a limit of its
// own. The caller ends it with EndStarted once the child has ended (or was killed).
struct StartedProcess {
  pid_t pid = -1;
  std::uint64_t run = 0;  // the contained run's mark, 0 when not contained
  bool ownGroup = false;
};
Result<StartedProcess> StartProcess(const ProcessSpec& req);
// Kills the ended child's group (while the unreaped child still holds the number), reaps the
// child and returns its wait status; the caller sweeps leftovers of contained runs
// (SweepLeftovers) where blocking is no harm.
int EndStarted(const StartedProcess& p);
// Kills and reaps whatever finished contained runs left behind (orphans that came to the
// agent as a subreaper). May block briefly while a killed process dies.
void SweepContainedLeftovers();

// StartAndWait, folding an unsuccessful end into the error "exit status N".
Result<std::string> RunCommand(const ProcessSpec& req);

// Makes orphaned descendants of the agent its own children (PR_SET_CHILD_SUBREAPER), so that
// contained runs can find what their programs left behind.
Result<void> BecomeSubreaper();

// Finds `program` through PATH the way a shell does; empty when not found.
std::optional<std::string> LookPath(const std::string& program);

}  // namespace base
