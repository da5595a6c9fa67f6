#pragma once
// The monitor manager: the registry of apps, one run loop per app that keeps the app's VIP
// announced while its monitors pass, and the cleanup timers that remove apps that stay down.
//
// Locks. monMu_ (the registry lock) guards the table of entries and each entry's runLoopOn;
// clMu_ (the condition lock) guards each entry's announced flag and status, the table of
// pending cleanups and every state change: the acting half of a condition check with its host
// commands and BGP calls. The probes of a check run before it, with no lock shared between
// apps. When both are held monMu_ is taken first, and no thread that holds clMu_ waits for
// monMu_.
//
//   activity            monMu_              clMu_
//   Add                 whole call          only to tear down a replaced entry
//   Remove              whole call          after the stop signal, to the end of the teardown
//   CloseAll            walk over entries   for the host deletes (no check adds state after)
//   ConsulAppsNotListed whole call          -
//   condition check     -                   after the probes, to the end of the check
//   end of a run loop   to clear runLoopOn  -
//
// A check acts only if its entry's stop signal was not given when it takes clMu_; Remove and
// CloseAll give it before they take clMu_ to delete host state, so no check adds state after
// they removed it.
//
// Threads. Run loops and cleanup timers are not threads of their own: one timer thread holds
// every tick and cleanup deadline; a pool of kCheckWorkers threads runs the condition checks
// and the ends of run loops, so a probe that hangs to its limit holds one worker and no other
// app's check; one cleanup worker runs the removals of timed-out apps, so a removal waiting
// for clMu_ never delays a tick. An app's own checks never overlap: its run loop queues one
// at a time (RunLoop::busy). A check worker never waits for monMu_ while it holds clMu_, so
// Remove (monMu_ then clMu_) cannot deadlock with it.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/stop_signal.h"
#include "config/config.h"
#include "controller/app/app.h"
#include "controller/host/interface_addresses.h"
#include "controller/host/nat_batch.h"
#include "controller/monitor/registry.h"
#include "controller/monitor/status.h"
#include "controller/monitor/status_board.h"
#include "controller/monitor/timer_queue.h"
#include "base/worker_pool.h"
#include "controller/probes/check_result.h"
#include "speaker/peer_record.h"

namespace controller {

inline constexpr base::Duration defaultMonitorInterval = std::chrono::seconds(10);
inline constexpr base::Duration defaultCleanupTimer = std::chrono::seconds(900);
// Threads that run the condition checks, whatever the number of apps: as many probes can
// hang to their limit before a check of another app has to wait.
inline constexpr int kCheckWorkers = 8;
// Every app is checked at once when it registers. An app registered alone then ticks one
// interval after the end of that check; when more than kLoneRegistrations run loops start
// within kBurstWindow, each further one ticks at its app's phase of the interval (a hash of
// its name), so a burst does not keep its checks bunched interval after interval.
inline constexpr int kLoneRegistrations = 16;
inline constexpr std::chrono::seconds kBurstWindow{1};

// What the manager does to the world. NewMonitor fills these from the probes, the host
// commands, the BGP controller and the Consul link; tests pass lambdas.
struct MonitorDeps {
  std::function<CheckResult(const std::string& protocol, const std::string& port)> portMonitor;
  std::function<CheckResult(const std::string& cmd, std::chrono::nanoseconds limit)> execMonitor;
  std::function<base::Result<void>(const std::string& name, const base::IPPrefix& addr)>
      addLoopback;
  std::function<base::Result<void>(const base::IPPrefix& addr)> deleteLoopback;
  std::function<base::Result<void>(const std::string& op, const base::IPAddr& vip,
                                   const base::IPAddr& localAddr, const std::string& protocol,
                                   const std::string& lport, const std::string& dport)>
      natRule;
  // Many deletes in one exchange each (shutdown); result i belongs to item i. Empty: the
  // single calls above, one per item.
  DeleteLoopbacksFn deleteLoopbacks;
  DeleteNatRulesFn deleteNatRules;
  // Many adds in one exchange each (apps coming up together, as at start); empty: the single
  // calls.
  AddLoopbacksFn addLoopbacks;
  AddNatRulesFn addNatRules;
  std::function<base::Result<void>(const VipRoute& route)> announce;
  // The route again with GRACEFUL_SHUTDOWN (65535:0) added and LOCAL_PREF 0 on iBGP, so
  // routers move traffic away before the withdrawal.
  std::function<base::Result<void>(const VipRoute& route)> announceDraining;
  std::function<base::Result<void>(const VipRoute& route)> withdraw;
  std::function<base::Result<std::optional<speaker::PeerRecord>>()> peerInfo;
  std::function<base::Result<std::vector<std::optional<speaker::PeerRecord>>>()> peerInfos;
  // Installs (or, with null, removes) a hook the BGP side calls whenever a session changes
  // state, so the published peer records never lag a session coming up or going down.
  std::function<void(std::function<void()>)> onPeerChange;
  // Whether an app may enter beyond the registry's own rules (a VIP no BGP session can carry
  // may not); empty admits every app.
  std::function<base::Result<void>(const App& app)> admit;
  std::function<base::Result<void>()> shutdown;
  // The local address NAT rules of a family send traffic to.
  std::function<base::Result<base::IPAddr>(AddrFamily)> localIP;
  // What a VIP may not contain, read each time an app enters: the peers' addresses and the
  // host's interface addresses. Empty functions stand for none.
  // Also the peers the status names as carrying an announced route.
  std::function<std::vector<base::IPAddr>()> peerAddresses;
  std::function<base::Result<std::vector<InterfaceAddress>>()> hostAddresses;
  // Whether NAT rules of the family can be installed at all; empty: they can.
  std::function<base::Result<void>(AddrFamily)> natTableReady;
  // The peers' live records for the status (empty: no refresh). The refresh runs on a worker
  // of its own, never on a request's path.
  std::function<std::vector<PeerStatus>()> peerStatus;
  // Stops the probes in progress and makes every later one fail at once (shutdown).
  std::function<void()> cancelProbes;
  // The Consul link's health check of a service; empty when there is no link.
  std::function<base::Result<CheckResult>(const std::string& service)> healthCheck;
};

// localIP's answers asked once per family for a batch of apps: the lookup lists every
// interface address, which at thousands of VIPs on lo takes milliseconds.
class LocalIPs {
 public:
  explicit LocalIPs(const MonitorDeps& deps) : deps_(deps) {}
  const base::Result<base::IPAddr>& Of(AddrFamily family) {
    auto it = known_.find(family);
    if (it == known_.end()) it = known_.emplace(family, deps_.localIP(family)).first;
    return it->second;
  }

 private:
  const MonitorDeps& deps_;
  std::map<AddrFamily, base::Result<base::IPAddr>> known_;
};

// Why an Up app is drained; decides what follows the withdrawal.
enum class DrainPurpose { Maintenance, Removal, Shutdown };

// An app's status as the run loops keep it. The published record is shared with the board
// instead of copied, so an app holds one record between changes rather than two; the first
// change after publishing copies it (a published record never changes).
class StatusRecord {
 public:
  const AppStatus* operator->() const { return rec_.get(); }
  const AppStatus& operator*() const { return *rec_; }
  AppStatus& Edit() {
    if (published_) {
      rec_ = std::make_shared<AppStatus>(*rec_);
      published_ = false;
    }
    return *rec_;
  }
  std::shared_ptr<const AppStatus> Publish() {
    published_ = true;
    return rec_;
  }

 private:
  std::shared_ptr<AppStatus> rec_ = std::make_shared<AppStatus>();
  bool published_ = false;
};

struct RunLoop;  // an entry's checks on their schedule (run_loop.cpp)

// One registry entry.
struct appMon {
  AppPtr app;
  base::EndSignal done;    // given when the run loop must end
  bool announced = false;  // clMu_
  bool runLoopOn = false;  // monMu_
  std::string vipText;     // app->VipText(), rendered once
  // clMu_ from here on.
  StatusRecord status;    // what is published, kept up to date by every change
  bool hostHeld = false;  // loopback and NAT rules added and not deleted since
  // clMu_: the local address its NAT rules were added with, so that the status shows and
  // the deletes remove the rules as they are (unset: none added by this entry).
  base::IPAddr natLocal;
  std::uint64_t drainEpoch = 0;  // a drain's withdrawal acts only when nothing changed since
  DrainPurpose drainPurpose = DrainPurpose::Maintenance;
  std::weak_ptr<RunLoop> loop;  // monMu_: to run a check soon (a drain must not wait a tick)
};

// Writes the defaults into the record: a monitor_interval of zero (or below zero, with a
// WARNING) becomes defaultMonitorInterval, a cleanup_timer of zero defaultCleanupTimer; rise
// and fall below 1 become 1 (with a WARNING when negative), drain_period and linger below zero
// become zero.
void FillDefaults(config::Config& config);

class MonitorMgr final : public AppRegistry {
 public:
  // `config` must already hold its defaults (FillDefaults).
  MonitorMgr(config::Config config, MonitorDeps deps);
  ~MonitorMgr() override;
  MonitorMgr(const MonitorMgr&) = delete;
  MonitorMgr& operator=(const MonitorMgr&) = delete;

  AddResult Add(AppPtr app) override;
  // Add for many apps at once (the configuration file's at start): the host's interface
  // addresses are read once for all of them instead of once each.
  std::vector<AddResult> AddAll(const std::vector<AppPtr>& apps);
  void Remove(const std::string& appName) override;
  base::Result<std::optional<speaker::PeerRecord>> GetInfo() override;
  base::Result<std::vector<std::optional<speaker::PeerRecord>>> GetPeers() override;
  std::vector<std::string> ConsulAppsNotListed(const std::vector<std::string>& listed) override;

  // Shuts the BGP session, stops every run loop and the background task, and deletes every
  // app's loopback address and NAT rules. From its start on, Add refuses apps. With a drain
  // period, every Up app is first announced with GRACEFUL_SHUTDOWN at once, and withdrawn
  // when the period ends; with a linger, the host state is deleted that much later. Giving
  // `skipWaits` (a second SIGTERM) ends both waits at once.
  void CloseAll(base::StopSignalPtr skipWaits = nullptr);

  // Maintenance: a drained app is drained (announced with GRACEFUL_SHUTDOWN, withdrawn after
  // the drain period) and stays withdrawn, its host state and monitors kept, until undrained.
  // The request is kept by name, so it survives re-registration. False: no such app.
  bool Drain(const std::string& appName) override;
  bool Undrain(const std::string& appName) override;

  // SIGHUP: the file's apps become the configured ones. Apps that left the file are removed
  // (drained first), new ones added, changed ones replaced; apps from other sources are left
  // alone. When an app cannot be built nothing changes and the error lists every refusal.
  base::Result<void> ReloadConfiguredApps(const std::vector<config::AppConfig>& apps);

  // The last published status; never waits for a check or the speaker.
  StatusPtr Status() const override { return board_.Snapshot(); }

  // Runs `task` on a thread of its own (the Consul poller). The signal it gets is given when
  // CloseAll begins or the manager is destroyed; the task must return soon after.
  void StartBackground(std::function<void(const base::StopSignal& stop)> task);

  // Calls `beat` every `period` from a check worker, queued behind the checks and once the
  // condition lock is free: while checks run and are acted on, beats come; checks or an
  // action that hang stop them (the service manager's watchdog then restarts the agent).
  // Beats end when CloseAll begins.
  void StartHeartbeat(std::chrono::microseconds period, std::function<void()> beat);

  const config::Config& Config() const { return config_; }

 private:
  // Whether `app` may enter at all (admission.cpp): exec gate, deps_.admit, VIP rules, NAT
  // family. No lock. `host`: the interface addresses read already; null: read them now.
  base::Result<void> mayEnter(const App& app, const std::vector<InterfaceAddress>* host = nullptr,
                              LocalIPs* locals = nullptr);
  AddResult add(AppPtr app, const std::vector<InterfaceAddress>* host, LocalIPs* locals);

  // One condition check of an entry: the app's monitors probed without a lock, the outcome
  // queued for the actor, which keeps each result in the entry's status and acts on it
  // under clMu_.
  struct ProbeResult {
    CheckResult result;
    WallClock::time_point at;
    std::chrono::nanoseconds took;
  };
  void checkCond(const std::shared_ptr<appMon>& am);
  // A check's probes waiting to be acted on, and what acting on them gave.
  struct Outcome {
    std::shared_ptr<appMon> entry;
    std::vector<ProbeResult> probes;
    base::Result<void> result = base::Ok();
    std::string riseReason;  // rising: the reason its announcement gives
  };
  // The actor's rounds: every outcome queued by then, acted on under clMu_, failures
  // logged, until the queue is empty (the caller took actorBusy_).
  void act();
  // Acts on queued outcomes (clMu_ held), in order: each one's state change, the host state
  // of the apps rising among them in one batch, then their announcements.
  void actLocked(const std::vector<std::shared_ptr<Outcome>>& batch);
  // One outcome's state change; true when the app rises and waits for its batch.
  bool decideLocked(Outcome& o);
  std::mutex actMu_;                              // innermost: guards the two below
  std::vector<std::shared_ptr<Outcome>> acting_;  // actMu_: in the order the checks ended
  bool actorBusy_ = false;                        // actMu_: a check worker is acting
  // Port probes of one protocol and port never overlap (a lock per stripe of ports).
  static constexpr std::size_t kPortLocks = 256;
  std::array<std::mutex, kPortLocks> portLocks_;
  std::mutex& portLock(const std::string& protocol, const std::string& port);
  // Runs the monitors in order up to the first failing one.
  std::vector<ProbeResult> runProbes(const App& app);
  // The results into the status (clMu_ held); the check's combined outcome.
  CheckResult recordProbes(appMon& am, std::vector<ProbeResult>& probes);

  // State changes, all with clMu_ held.
  void setState(appMon& am, AppState s, const std::string& reason);
  void publish(appMon& am);
  base::Result<void> announceLocked(appMon& am, const std::string& reason);
  // The loopback addresses and NAT rules of apps coming up, in one exchange each when there
  // are several apps and the batch calls exist (one app: the single calls, its rules after a
  // failing one not tried); result i belongs to ams[i]. Each failure counts as a host
  // command failure.
  std::vector<base::Result<void>> addHostStatesLocked(const std::vector<appMon*>& ams);
  // The announcement and the Up state, the host state being in place.
  base::Result<void> announceRouteLocked(appMon& am, const std::string& reason);
  base::Result<void> failLocked(appMon& am, const std::string& reason);
  // Starts draining an announced app: GRACEFUL_SHUTDOWN now and the withdrawal when the
  // drain period ends (at once without one).
  void drainLocked(const std::shared_ptr<appMon>& am, const std::string& reason,
                   DrainPurpose purpose);
  void finishDrainLocked(const std::shared_ptr<appMon>& am);
  std::optional<std::string> maintenanceLocked(appMon& am);
  int riseOf(const App& app) const;
  int fallOf(const App& app) const;

  bool requestDrain(const std::string& appName, bool drained);
  // Remove with the reason logged for the state change.
  void removeApp(const std::string& appName, const std::string& reason);
  // The host state of a drained, removed app goes after the linger (monMu_ and clMu_ taken).
  void finishRemoval(const std::shared_ptr<appMon>& am);
  // Waits `d` on the timer queue, or until `skip` is given.
  void waitOrSkip(base::Duration d, const base::StopSignalPtr& skip);
  void refreshPeers();
  // The peer records /info and /peers answer from: taken by the once-a-second refresh and
  // again soon after an announcement or withdrawal, so no query waits for the speaker.
  using PeerRecords = base::Result<std::vector<std::optional<speaker::PeerRecord>>>;
  bool recordsFromSnapshot() const { return deps_.peerStatus && deps_.peerInfos; }
  void refreshRecords();
  void recordsChanged();  // queues one refresh (several changes in a row share it)
  void storeRecords(PeerRecords records);
  void stopProbes();

  void startRunLoop(const std::shared_ptr<appMon>& am);  // monMu_ held, runLoopOn set
  // Whether this registration is one of a burst (monMu_ held): beyond kLoneRegistrations run
  // loops started within kBurstWindow, ticks keep their app's phase.
  bool inBurst();
  void runFirst(const std::shared_ptr<RunLoop>& loop);
  void runCheck(const std::shared_ptr<RunLoop>& loop);
  void afterCheck(const std::shared_ptr<RunLoop>& loop);
  void onTick(const std::shared_ptr<RunLoop>& loop);
  void onStop(const std::shared_ptr<RunLoop>& loop);
  // A check out of schedule, as a tick that came early; the grid stays as it is.
  void kick(const std::shared_ptr<RunLoop>& loop);
  void exitRunLoop(const std::shared_ptr<RunLoop>& loop);
  void scheduleTick(const std::shared_ptr<RunLoop>& loop);  // loop's lock held

  // Starts the cleanup timer of `app` with the stop signal `exit` (clMu_ held).
  void Cleanup(const std::string& app, base::StopSignalPtr exit);
  // Stop, withdraw, loopback and NAT deletes of an entry that is leaving the table, each
  // failure logged (monMu_ held; takes clMu_).
  void tearDown(appMon& am, const std::string& reason);
  // Loopback and NAT deletes, failures logged as "Failed to remove app: %s: %v" (clMu_).
  void deleteHostState(appMon& am);
  // The same for many entries, through the batch calls when there are (clMu_).
  void deleteHostStates(const std::vector<appMon*>& entries);
  void initStatus(appMon& am);                      // a new entry's status, published
  void stopCleanupLocked(const std::string& name);  // clMu_ held

  config::Config config_;
  MonitorDeps deps_;

  std::mutex monMu_;
  std::map<std::string, std::shared_ptr<appMon>> monitors_;  // monMu_
  // Canonical VIP text -> name of the entry holding it. Add never lets two names hold one
  // VIP, so this is one to one, and the clash test is a lookup instead of a walk over every
  // entry (which made registering N apps cost N*N/2 comparisons).
  std::map<std::string, std::string, std::less<>> vipOwners_;  // monMu_
  bool closing_ = false;                                       // monMu_
  TimerQueue::Clock::time_point burstStart_;                   // monMu_
  int burstCount_ = 0;                                         // monMu_

  // Entries that left the table while draining or lingering; they keep their VIP in
  // vipOwners_ until their host state is gone.
  std::map<const appMon*, std::shared_ptr<appMon>> leaving_;  // monMu_

  std::mutex clMu_;
  std::map<std::string, base::StopSignalPtr> cleanups_;  // clMu_
  // Names drained by request; its own lock, so that registering an app never waits for a
  // check being acted on.
  mutable std::mutex drainMu_;                        // innermost
  std::set<std::string, std::less<>> drainRequests_;  // drainMu_
  bool drainRequested(const std::string& name) const {
    std::lock_guard lock(drainMu_);
    return drainRequests_.contains(name);
  }
  std::atomic<bool> closingChecks_{false};  // from CloseAll on no check announces anything
  std::atomic<bool> probesStopped_{false};  // checks from here on change nothing

  StatusBoard board_;

  mutable std::mutex recordsMu_;                // innermost: held only to swap the pointer
  std::shared_ptr<const PeerRecords> records_;  // recordsMu_; null until the first refresh
  bool recordsFinal_ = false;                   // recordsMu_: shut down, null from now on
  std::atomic<bool> recordsQueued_{false};

  base::StopSignal backgroundStop_;
  std::vector<std::thread> background_;
  void scheduleBeat(std::chrono::microseconds period, std::shared_ptr<std::function<void()>> beat);

  // Last, so they stop (in the destructor) before anything they use goes away.
  TimerQueue timers_;
  base::WorkerPool checks_{kCheckWorkers};
  base::SerialWorker cleanupWorker_;
  base::SerialWorker peerWorker_;  // the peer refresh, which waits for the speaker's loop
};

// Registers the configured apps in file order with the source "config"; an app that cannot be
// built logs "Failed to add configured app %s: %v" and the next one follows.
void AddConfiguredApps(MonitorMgr& mgr, const config::Config& config);
// Equal compares the definition the grammars give; rise, fall and drain_file must match too,
// or a re-registration with a new policy would be taken for the old app.
bool SamePolicy(const App& a, const App& b);
// The app with the configuration's rise, fall and drain_file.
AppPtr WithPolicy(const AppPtr& app, const config::AppConfig& a);

}  // namespace controller
