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

#include "base/credentials.h"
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
CheckResult execMonitor(const std::string& cmd, std::chrono::nanoseconds limit,
                        const std::optional<base::Credentials>& runAs = std::nullopt,
                        const ProbeCancel* cancel = nullptr);

}  // namespace controller
