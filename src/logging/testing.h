#pragma once
// Hooks for tests of the logger: they change what the agent itself never changes.
#include <cstdint>

#include "logging/identity.h"

namespace logging::testing {

// The size at which a log file is rotated; the agent's own is 1,887,436,800 bytes.
void SetMaxFileSize(std::uint64_t bytes);
std::uint64_t MaxFileSize();

// Flushes and closes every log file and empties the slots, so that the next line creates new
// files (in the directories the current settings and environment name), even within the
// wait after a failed creation.
void CloseFiles();

// The identity the logger uses in headers and file names.
Identity CurrentIdentity();

}  // namespace logging::testing
