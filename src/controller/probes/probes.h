#pragma once
// The two local health probes: is a port held on this host, and does a shell command succeed.
// Each answers pass or fail with the reason.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/credentials.h"
#include "base/subprocess.h"
#include "controller/probes/check_result.h"
#include "controller/probes/probe_cancel.h"

namespace controller {

// Takes ports on a thread with a descriptor table of its own. A program the agent starts
// copies the descriptor table of the thread that starts it; were a probe's socket in that
// table at that moment, the child would keep it open until its exec closed it, and a probe
// of the port in between would take the agent's own socket for a holder and pass. The
// prober's sockets are never in the shared table. One probe at a time.
class PortProber {
 public:
  PortProber();
  ~PortProber();
  PortProber(const PortProber&) = delete;
  PortProber& operator=(const PortProber&) = delete;

  // True when a socket of `type` could take `port` (free), false when not (held); the errno
  // of a step that says nothing about the port (no descriptor left) as the error.
  std::expected<bool, int> CanTake(int type, std::uint16_t port);
  // False when the thread could not get a table of its own (probes then run as without it).
  bool Isolated() const { return isolated_; }

 private:
  void Run();

  std::mutex callMu_;  // one caller at a time
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false, stop_ = false, pending_ = false, isolated_ = false;
  int type_ = 0;
  std::uint16_t port_ = 0;
  std::expected<bool, int> result_ = false;
  std::thread thread_;  // last: started once the rest is in place
};

// Passes when the port cannot be taken on the wildcard address (some process holds it).
// With `prober` the port is taken on the prober's thread; the agent passes one whenever it
// also starts programs.
CheckResult portMonitor(const std::string& protocol, const std::string& port,
                        PortProber* prober = nullptr);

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
inline constexpr const char* kExecStopped = "stopped: the agent is shutting down";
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
