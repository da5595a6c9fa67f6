#pragma once
// Executing the agent's own binary again in place: same PID, same arguments.
#include <string>

#include "base/error.h"

namespace restart {

// The path of the running binary as the kernel names it, read at start: after a package
// upgrade the file there is the new binary (/proc/self/exe would still be the old, deleted
// one). Empty when it cannot be read.
std::string OwnBinaryPath();

// execv(path, argv) with every signal unblocked (the new process starts with the default
// mask). Returns only when the exec failed.
base::Error ExecAgain(const std::string& path, char** argv);

}  // namespace restart
