#pragma once
// Runs a program found through the search path with an argument list and the inherited
// environment and working directory; stdin is the null device, stderr is discarded.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

struct ProcessSpec {
  std::string program;            // looked up in PATH unless it holds a '/'
  std::vector<std::string> args;  // arguments after the program name
  bool captureStdout = false;     // else stdout goes to the null device
  // When set, the whole process group is killed at the limit and the run fails with
  // TimedOut set.
  std::optional<std::chrono::milliseconds> timeout;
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

// Finds `program` through PATH the way a shell does; empty when not found.
std::optional<std::string> LookPath(const std::string& program);

}  // namespace base
