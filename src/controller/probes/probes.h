#pragma once
// The two local health probes: is a port held on this host, and does a shell command succeed.
// Each answers pass or fail with the reason.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/credentials.h"
#include "base/subprocess.h"
#include "controller/probes/check_result.h"
#include "controller/probes/probe_cancel.h"

namespace controller {

// Passes when the port cannot be taken on the wildcard address (some process holds it). The
// port is taken on the calling thread: the agent probes through PortProbePool, whose threads
// keep their sockets out of the table a starting program copies.
CheckResult portMonitor(const std::string& protocol, const std::string& port);

// Runs `bash -c cmd`; passes on exit status 0. A command still running at `limit` is killed
// with its whole process group and fails, with a WARNING naming the command and the limit.
// A limit of zero or less waits for the command's end without bound. Whatever the command
// leaves behind is killed when it ends. With `runAs` it runs as that user, unprivileged. With
// `cancel`, a cancellation kills the command's process group at once and the probe fails.
// With `environment`, that is the command's whole environment (else the agent's).
CheckResult execMonitor(const std::string& cmd, std::chrono::nanoseconds limit,
                        const std::optional<base::Credentials>& runAs = std::nullopt,
                        const ProbeCancel* cancel = nullptr,
                        const std::optional<std::vector<std::string>>& environment = std::nullopt);

// What the probes share with their asynchronous forms (exec_prober.h, port_probe_pool.h).
// The result of a probe (exec or port) ended because the agent stops.
inline constexpr const char* kProbeStopped = "stopped: the agent is shutting down";
// The exec probe's result from the run's outcome (or start failure) and how long it ran,
// logged as execMonitor logs it.
CheckResult execResult(const std::string& cmd, std::chrono::nanoseconds limit,
                       const base::Result<base::ProcessOutcome>& run,
                       std::chrono::steady_clock::duration ran);
// How execMonitor starts `bash -c cmd`: contained, as `runAs`, with `environment`.
base::ProcessSpec execSpec(const std::string& cmd, const std::optional<base::Credentials>& runAs,
                           const std::optional<std::vector<std::string>>& environment);
// The socket type and port a port probe takes; nothing when the probe binds nothing (an
// unknown protocol, a text that names no port). Probes of one key must not overlap.
std::optional<std::pair<int, std::uint16_t>> portProbeKey(const std::string& protocol,
                                                          const std::string& port);
// Whether a socket of `type` can take `port` on the wildcard address: true free, false held,
// the errno of a step that says nothing about the port as the error. Logs nothing.
std::expected<bool, int> takePort(int type, std::uint16_t port);
// The port probe's result from what taking the port gave (nothing: the probe binds nothing),
// logged as portMonitor logs it.
CheckResult portResult(const std::string& protocol, const std::string& port,
                       const std::optional<std::expected<bool, int>>& free);

}  // namespace controller
