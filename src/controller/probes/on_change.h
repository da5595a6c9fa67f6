#pragma once
// The operator's command on every state change of an app (on_change). It runs as exec checks
// run (bash -c, contained, a time limit, agent.exec_user) in a clean environment that carries
// the change only as VIPAGENT_APP, VIPAGENT_VIP, VIPAGENT_STATE, VIPAGENT_PREVIOUS_STATE and
// VIPAGENT_REASON: nothing of the change is ever put into the command line. Nobody waits for
// it: Fire queues and returns. The runs of one app take turns in the order of its changes, so
// a script sees them in order; at most kMaxWaiting changes of an app wait behind the one that
// runs, and past that the oldest waiting one is dropped (logged). Each outcome is logged:
// "on_change for web (down): exit 0" at INFO, anything else at WARNING.
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "controller/probes/exec_prober.h"
#include "controller/probes/state_change.h"

namespace controller {

// The environment entries ("NAME=value") a run gets beside the clean environment.
std::vector<std::string> OnChangeEnvironment(const StateChangeEvent& ev);

// What a run's end is logged as: true for success, and the text after the colon ("exit 0",
// "exit status 3", "killed at its 10s limit", "signal: terminated", "cannot start bash: ...").
std::pair<bool, std::string> OnChangeOutcome(const base::Result<base::ProcessOutcome>& run,
                                             std::chrono::nanoseconds limit);

class OnChangeRunner {
 public:
  static constexpr std::size_t kMaxWaiting = 16;
  // `options`: who the commands run as and their base environment (a clean one). The prober
  // and its threads come with the first change.
  explicit OnChangeRunner(ExecProber::Options options, std::size_t maxWaiting = kMaxWaiting);
  // Kills the commands still running (each logged) and starts no more.
  ~OnChangeRunner();
  OnChangeRunner(const OnChangeRunner&) = delete;
  OnChangeRunner& operator=(const OnChangeRunner&) = delete;

  // Runs `ev.cmd` for the change, after the app's earlier changes; returns at once.
  void Fire(StateChangeEvent ev);

 private:
  struct AppRuns {
    std::deque<StateChangeEvent> waiting;  // behind the one that runs
  };
  // With mu_ held: starts the run (the prober is made on first use).
  void StartLocked(StateChangeEvent ev);
  void Finished(const StateChangeEvent& ev, const base::Result<base::ProcessOutcome>& run);

  const ExecProber::Options options_;
  const std::size_t maxWaiting_;
  // Held while a run is handed to the prober (a queue push, no waiting), so that the
  // destructor never meets a start half made.
  std::mutex mu_;
  std::map<std::string, AppRuns> running_;  // apps with a run under way
  bool closed_ = false;
  std::unique_ptr<ExecProber> prober_;  // last: its completions use the fields above
};

}  // namespace controller
