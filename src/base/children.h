#pragma once
// The agent's own children: those it started and waits for, and those that came to it as a
// child subreaper when their parent ended. Internal to subprocess.cpp.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/spawn.h"

namespace base {

// The environment entry that marks every process of one contained run ("VIPAGENT_CHECK=N").
std::string RunMarker(std::uint64_t run);
std::uint64_t NextRun();

// Starts the child and records it as known; a sweep waits for spawns in progress, so it never
// takes a child just started for a leftover. Spawns run in parallel with each other. `run` (0:
// none) is marked as running.
Result<pid_t> SpawnKnown(const SpawnPlan& plan, std::uint64_t run);
// After the child was reaped; ends the run's mark.
void ForgetKnown(pid_t pid, std::uint64_t run);
// Kills and reaps every child of the agent that it did not start, except those carrying the
// mark of a run still going: what finished runs left behind. Each killed process's own
// children come to the agent in turn and are taken in the next round.
void SweepLeftovers();

}  // namespace base
