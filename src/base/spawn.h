#pragma once
// Starting one child process: standard input from the null device, output to a given
// descriptor or the null device, error to the null device, every other descriptor closed,
// signal mask and dispositions back to their defaults. Internal to subprocess.cpp.
#include <sys/types.h>

#include "base/credentials.h"
#include "base/error.h"

namespace base {

struct SpawnPlan {
  const char* path = nullptr;  // the program's full path
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdoutFd = -1;  // -1: the null device
  bool ownGroup = false;
  bool ownSession = false;  // a session of its own (and so a group), away from any terminal
  const Credentials* runAs = nullptr;
};

// The error is the system's reason, for "fork/exec PATH: REASON".
Result<pid_t> Spawn(const SpawnPlan& plan);

}  // namespace base
