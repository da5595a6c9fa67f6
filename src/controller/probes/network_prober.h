#pragma once
// HTTP, HTTPS and DNS checks in the agent's own process: non-blocking sockets on a few event
// loops, a new connection per check (as the service's clients make them), no thread per check
// and no fork.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "controller/app/check_url.h"
#include "controller/probes/check_result.h"
#include "controller/probes/probe_done.h"

namespace controller {

namespace netcheck {
struct Owner;
}

class NetworkProber {
 public:
  // `loops` threads share the checks, each check on one of them.
  explicit NetworkProber(std::size_t loops = kDefaultLoops);
  static constexpr std::size_t kDefaultLoops = 4;
  ~NetworkProber();
  NetworkProber(const NetworkProber&) = delete;
  NetworkProber& operator=(const NetworkProber&) = delete;

  // Each check runs within its own timeout, else within `limit` (the monitor interval; 10 s
  // when zero or below).
  // HTTP(S): passes when the status is in the check's set and, with a body text, the first
  // 64 kB of the body contain it.
  void Start(const HttpCheck& check, std::chrono::nanoseconds limit, ProbeDone done);
  // DNS over UDP, again over TCP when the answer is truncated: passes on the expected rcode
  // with at least one answer of the type (and the given address, if any).
  void Start(const DnsCheck& check, std::chrono::nanoseconds limit, ProbeDone done);
  // The same, sharing the monitor's check instead of copying it.
  void Start(std::shared_ptr<const HttpCheck> check, std::chrono::nanoseconds limit,
             ProbeDone done);
  void Start(std::shared_ptr<const DnsCheck> check, std::chrono::nanoseconds limit, ProbeDone done);
  // Ends every check in progress with "stopped: the agent is shutting down"; later ones end
  // so at once.
  void CancelAll();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace controller
