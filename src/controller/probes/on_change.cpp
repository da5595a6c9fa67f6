/*
 * Runs a command per state change, one at a time for each app. An app's entry in `running_` marks
 * a run under way: Fire starts a change when there is no entry and queues it otherwise. The
 * prober's completion calls Finished, which logs the outcome, then starts the next waiting change
 * or removes the entry. `mu_` guards this state.
 */
#include "controller/probes/on_change.h"

#include <optional>

#include <fmt/format.h>

#include "base/duration.h"
#include "logging/logging.h"

namespace controller {

std::vector<std::string> OnChangeEnvironment(const StateChangeEvent& ev) {
  return {
      "VIPAGENT_APP=" + ev.app,       "VIPAGENT_VIP=" + ev.vip,
      "VIPAGENT_STATE=" + ev.state,   "VIPAGENT_PREVIOUS_STATE=" + ev.previous,
      "VIPAGENT_REASON=" + ev.reason,
  };
}

std::pair<bool, std::string> OnChangeOutcome(const base::Result<base::ProcessOutcome>& run,
                                             std::chrono::nanoseconds limit) {
  if (!run) return {false, fmt::format("cannot start bash: {}", run.error())};
  if (run->cancelled) return {false, "stopped: the agent is shutting down"};
  if (run->timedOut)
    return {false, fmt::format("killed at its {} limit", base::FormatDuration(limit))};
  if (run->Success()) return {true, "exit 0"};
  return {false, run->ErrorText()};
}

OnChangeRunner::OnChangeRunner(ExecProber::Options options, std::size_t maxWaiting)
    : options_(std::move(options)), maxWaiting_(maxWaiting) {}

OnChangeRunner::~OnChangeRunner() {
  std::unique_ptr<ExecProber> prober;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Moved out under the lock but destroyed after it is released: Finished takes `mu_` too, so
    // completions during the destruction would otherwise block.
    prober = std::move(prober_);
  }
  // Its destructor kills what still runs; those completions find closed_ and start nothing.
  prober.reset();
}

void OnChangeRunner::Fire(StateChangeEvent ev) {
  std::optional<StateChangeEvent> dropped;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    auto [it, idle] = running_.try_emplace(ev.app);
    if (idle) return StartLocked(std::move(ev));
    auto& waiting = it->second.waiting;
    waiting.push_back(std::move(ev));
    // With a maximum of 16, the 17th waiting change pushes out the front one, so the newest
    // survives; with 0, the change just queued is itself dropped.
    if (waiting.size() <= maxWaiting_) return;
    dropped = std::move(waiting.front());
    waiting.pop_front();
  }
  LOG_WARNING(
      "on_change for {}: more than {} changes wait for its command, the oldest ({}) is "
      "dropped",
      dropped->app, maxWaiting_, dropped->state);
}

void OnChangeRunner::StartLocked(StateChangeEvent ev) {
  if (!prober_) prober_ = std::make_unique<ExecProber>(options_, 1);
  auto env = OnChangeEnvironment(ev);
  // Copied out first, because the lambda below moves `ev` and the order in which arguments are
  // evaluated is unspecified.
  std::string cmd = ev.cmd;
  auto limit = ev.limit;
  prober_->StartRaw(
      std::move(cmd), limit, std::move(env),
      [this, ev = std::move(ev)](const base::Result<base::ProcessOutcome>& run,
                                 std::chrono::steady_clock::duration) { Finished(ev, run); });
}

void OnChangeRunner::Finished(const StateChangeEvent& ev,
                              const base::Result<base::ProcessOutcome>& run) {
  auto [ok, text] = OnChangeOutcome(run, ev.limit);
  if (ok)
    LOG_INFO("on_change for {} ({}): {}", ev.app, ev.state, text);
  else
    LOG_WARNING("on_change for {} ({}): {}", ev.app, ev.state, text);
  std::lock_guard lock(mu_);
  auto it = running_.find(ev.app);
  if (it == running_.end()) return;
  if (closed_ || it->second.waiting.empty()) {
    running_.erase(it);
    return;
  }
  // The entry stays in place while the next run starts, so a concurrent Fire queues behind it
  // instead of overtaking.
  StateChangeEvent next = std::move(it->second.waiting.front());
  it->second.waiting.pop_front();
  StartLocked(std::move(next));
}

}  // namespace controller
