#pragma once
// Runs a program found through the search path with an argument list and the inherited
// environment and working directory; stdin is the null device, stderr is discarded, and no
// other descriptor of the agent reaches it.
#include <chrono>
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
  // The program gets a process group of its own, and when it ends (or is killed at its
  // limit) the group and every process it left behind are killed and reaped, those that left
  // the group (setsid) included. Needs the agent to be a child subreaper (BecomeSubreaper).
  bool contain = false;
  // When not -1: a descriptor that becomes readable to stop the run early (the agent shuts
  // down). The whole process group is killed and the run ends with `cancelled` set.
  int cancelFd = -1;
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

// StartAndWait, folding an unsuccessful end into the error "exit status N".
Result<std::string> RunCommand(const ProcessSpec& req);

// Makes orphaned descendants of the agent its own children (PR_SET_CHILD_SUBREAPER), so that
// contained runs can find what their programs left behind.
Result<void> BecomeSubreaper();

// Finds `program` through PATH the way a shell does; empty when not found.
std::optional<std::string> LookPath(const std::string& program);

}  // namespace base
