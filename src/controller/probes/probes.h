#pragma once
// The two local health probes: is a port held on this host, and does a shell command succeed.
#include <chrono>
#include <optional>
#include <string>

#include "base/credentials.h"

namespace controller {

// True when the port cannot be taken on the wildcard address (some process holds it).
bool portMonitor(const std::string& protocol, const std::string& port);

// Runs `bash -c cmd`; true on exit status 0. A command still running at `limit` is killed
// with its whole process group and fails, with a WARNING naming the command and the limit.
// A limit of zero or less waits for the command's end without bound. Whatever the command
// leaves behind is killed when it ends. With `runAs` it runs as that user, unprivileged.
bool execMonitor(const std::string& cmd, std::chrono::nanoseconds limit,
                 const std::optional<base::Credentials>& runAs = std::nullopt);

}  // namespace controller
