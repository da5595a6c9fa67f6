#pragma once
// Port probes run concurrently on a few threads, each with a descriptor table of its own, so a
// probe's socket is never in the table a starting program copies (which it would hold open
// until its exec, and a probe of the port in between would take it for a holder and pass). Probes
// of one protocol and port never overlap: each would see the other's socket as a holder.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "controller/probes/probe_done.h"

namespace controller {

class PortProbePool {
 public:
  explicit PortProbePool(std::size_t threads = 2);
  // Runs the probes still queued, then stops.
  ~PortProbePool();
  PortProbePool(const PortProbePool&) = delete;
  PortProbePool& operator=(const PortProbePool&) = delete;

  // portMonitor(protocol, port): the port is taken on one of the pool's threads; `done` gets
  // the result on the pool's completion thread, which shares the agent's descriptor table (so
  // it may log and write as any thread).
  // After CancelAll, `done` gets a stopped result at once, on the completion thread.
  void Probe(std::string protocol, std::string port, ProbeDone done);
  // Shutdown: the queued probes are dropped, each completing once as stopped (they would
  // change nothing and only hold the threads); probes already taking a port finish as usual.
  void CancelAll();
  // False when a thread could not get a table of its own (its probes run as without one).
  bool Isolated() const { return isolated_; }

 private:
  using Key = std::pair<int, std::uint16_t>;
  struct Job {
    std::optional<Key> key;  // none: the probe binds nothing
    std::string protocol, port;
    ProbeDone done;
  };
  struct Finished {
    Job job;
    std::optional<std::expected<bool, int>> free;
    bool stopped = false;  // dropped by CancelAll: never probed
  };
  void Run();
  void Complete();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::set<Key> busy_;  // keys a thread is probing now
  bool stop_ = false, cancelled_ = false, isolated_ = true;
  std::size_t started_ = 0;
  std::deque<Finished> finished_;
  std::size_t running_ = 0;  // probing threads still going
  std::condition_variable finishedCv_;
  std::vector<std::thread> threads_;
  std::thread completer_;
};

}  // namespace controller
