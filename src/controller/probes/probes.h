#pragma once
// The two local health probes: is a port held on this host, and does a shell command succeed.
// Each answers pass or fail with the reason.
#include <chrono>
#include <optional>
#include <string>

#include "base/credentials.h"
#include "controller/probes/check_result.h"
#include "controller/probes/probe_cancel.h"

namespace controller {

// Passes when the port cannot be taken on the wildcard address (some process holds it).
CheckResult portMonitor(const std::string& protocol, const std::string& port);

// Runs `bash -c cmd`; passes on exit status 0. A command still running at `limit` is killed
// with its whole process group and fails, with a WARNING naming the command and the limit.
// A limit of zero or less waits for the command's end without bound. Whatever the command
// leaves behind is killed when it ends. With `runAs` it runs as that user, unprivileged. With
// `cancel`, a cancellation kills the command's process group at once and the probe fails.
CheckResult execMonitor(const std::string& cmd, std::chrono::nanoseconds limit,
                        const std::optional<base::Credentials>& runAs = std::nullopt,
                        const ProbeCancel* cancel = nullptr);

}  // namespace controller
