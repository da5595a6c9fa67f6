#pragma once
// The monitor manager: the registry of apps, one run loop per app that keeps the app's VIP
// announced while its monitors pass, and the cleanup timers that remove apps that stay down.
//
// One owner. A serve loop (one thread, the timer queue) holds the registry, every entry's
// state machine, the drain and rise/fall counters, the run loops' schedules and every timer.
// Registrations, removals, drains, reloads, Consul passes and shutdown are posts to it; the
// public calls post and wait for the answer on the caller's thread, never on the loop. The
// loop itself never waits on I/O:
//   - probes run off the loop (a pool of kCheckWorkers threads for the blocking ones, or the
//     asynchronous probe slots) and post their results back;
//   - host commands, journal writes and speaker calls run on one host worker, which takes
//     everything queued as one batch (apps rising together get one address exchange and one
//     NAT transaction, then their announcements) and posts the outcomes back in order.
// The host worker runs its jobs in the order the loop queued them, so the order of the
// changes of one app is the order of its decisions: address and NAT rules before the
// announcement, the withdrawal before the deletes. An app's check lasts until its effect is
// back, so its checks never overlap and it has at most one check effect in flight.
// The status is published to a board readers take snapshots of; the peer records for /info
// and /peers are refreshed on a worker of their own.
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/stop_signal.h"
#include "base/worker_pool.h"
#include "config/config.h"
#include "controller/app/app.h"
#include "controller/host/host_networks.h"
#include "controller/host/interface_addresses.h"
#include "controller/host/nat_batch.h"
#include "controller/monitor/registry.h"
#include "controller/monitor/status.h"
#include "controller/monitor/status_board.h"
#include "controller/monitor/timer_queue.h"
#include "controller/probes/check_result.h"
#include "controller/probes/probe_done.h"
#include "controller/probes/state_change.h"
#include "speaker/peer_record.h"

namespace controller {

inline constexpr base::Duration defaultMonitorInterval = std::chrono::seconds(10);
inline constexpr base::Duration defaultCleanupTimer = std::chrono::seconds(900);
inline constexpr base::Duration defaultShutdownTimeout = std::chrono::seconds(20);
// Threads of the probe pool, which runs the blocking probes (those without an asynchronous
// slot: in the agent only Consul's health requests, each bounded by its time-out), whatever
// the number of apps: as many of them can hang to their limit before a probe of another app
// has to wait.
inline constexpr int kCheckWorkers = 4;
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
  // Probes that do not block: when set they are used instead of the calls above, which run on
  // the probe pool. `done` may be called on any thread, exactly once.
  using ProbeDone = controller::ProbeDone;
  std::function<void(const std::string& protocol, const std::string& port, ProbeDone done)>
      portMonitorAsync;
  std::function<void(const std::string& cmd, std::chrono::nanoseconds limit, ProbeDone done)>
      execMonitorAsync;
  // HTTP, HTTPS and DNS monitors (the network prober); empty: they fail.
  std::function<void(const Monitor& m, std::chrono::nanoseconds limit, ProbeDone done)>
      networkMonitorAsync;
  std::function<base::Result<void>(const std::string& name, const base::IPPrefix& addr)>
      addLoopback;
  std::function<base::Result<void>(const base::IPPrefix& addr)> deleteLoopback;
  std::function<base::Result<void>(NatOp op, const NatRuleSpec& rule)> natRule;
  // Removes the host state an earlier run left that is kept for the app (its first verdict
  // is down); empty: none is kept.
  std::function<void(const std::string& app)> releaseAdopted;
  // Many deletes in one exchange each (shutdown); result i belongs to item i. Empty: the
  // single calls above, one per item.
  DeleteLoopbacksFn deleteLoopbacks;
  DeleteNatRulesFn deleteNatRules;
  // Both batches at once (the rules beside the addresses); empty: the two above in turn.
  DeleteHostStateFn deleteHostState;
  // Many adds in one exchange each (apps coming up together, as at start); empty: the single
  // calls.
  AddLoopbacksFn addLoopbacks;
  AddNatRulesFn addNatRules;
  // The route with the attributes of the app's state (up, degraded, or down when a down route
  // stays announced); an announced route is replaced by the new one.
  std::function<base::Result<void>(const VipRoute& route, RouteState state)> announce;
  // The route again with GRACEFUL_SHUTDOWN (65535:0) added and LOCAL_PREF 0 on iBGP, so
  // routers move traffic away before the withdrawal.
  std::function<base::Result<void>(const VipRoute& route, RouteState state)> announceDraining;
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
  // What a VIP may not collide with, read each time an app enters: the peers' addresses and
  // the snapshot of the host's networks (kept current by notifications: reading it is free).
  // Empty functions stand for none; a null snapshot for networks that could not be read.
  // Also the peers the status names as carrying an announced route.
  std::function<std::vector<base::IPAddr>()> peerAddresses;
  std::function<HostNetworksPtr()> hostNetworks;
  // Installs (or, with null, removes) a hook called whenever the host's networks change, so
  // that an announced VIP an address or route now collides with is withdrawn at once.
  std::function<void(std::function<void()>)> onHostNetworksChange;
  // Whether NAT rules of the family can be installed at all; empty: they can.
  std::function<base::Result<void>(AddrFamily)> natTableReady;
  // The peers' live records for the status (empty: no refresh). The refresh runs on a worker
  // of its own, never on a request's path.
  std::function<std::vector<PeerStatus>()> peerStatus;
  // Stops the probes in progress and makes every later one fail at once (shutdown).
  std::function<void()> cancelProbes;
  // An app's state changed and it has an on_change command (its own, else the agent's):
  // called on the serve loop, so it must return at once; the command runs elsewhere.
  std::function<void(StateChangeEvent change)> onChange;
  // The Consul link's health check of a service; empty when there is no link.
  std::function<base::Result<CheckResult>(const std::string& service)> healthCheck;
  // The clock of every schedule, drain, linger, cleanup and shutdown deadline; null: the
  // steady clock. Not owned: it outlives the manager.
  base::Clock* clock = nullptr;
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

enum class HostJobKind;  // what a HostJob does
struct HostJob;  // a change to the host or the speaker, run on the host worker (host_work.cpp)

// One registry entry. Everything but `host` is the serve loop's.
struct appMon : std::enable_shared_from_this<appMon> {
  // The fields run from the widest to the narrowest (the flags last), so that the entry, one
  // per app, carries no padding between them.
  AppPtr app;
  std::string vipText;  // app->VipText(), rendered once
  StatusRecord status;  // what is published, kept up to date by every change
  // The local address its NAT rules were added with, so that the status shows the rules as
  // they are (unset: none added by this entry).
  base::IPAddr natLocal;
  std::uint64_t drainEpoch = 0;  // a drain's withdrawal acts only when nothing changed since

  // The run loop: its checks on their schedule (its flags below).
  TimerQueue::Clock::time_point origin;
  TimerQueue::Clock::duration period{};
  TimerQueue::Id tick;
  TimerQueue::Id cleanup;  // the cleanup timer, while one runs

  // The degraded verdict with its own hysteresis: set after `fall` checks in a row whose
  // monitors pass and a degraded monitor fails, cleared after `rise` checks in a row that
  // pass every one.
  base::SharedText degradedReason;
  int degradedChecks = 0;
  int cleanChecks = 0;

  // The host worker's own view: what it has done for this entry.
  struct HostSide {
    base::IPAddr natLocal;
    bool announced = false;
  } host;

  DrainPurpose drainPurpose = DrainPurpose::Maintenance;
  // The attributes the announcement carries (or the one under way will): Up, Degraded, or
  // Down for a down app whose route stays announced.
  RouteState routeState = RouteState::Up;

  bool announced = false;  // the last announcement stands (as the host worker reported it)
  bool runLoopOn = false;
  bool hostHeld = false;    // loopback and NAT rules added and not deleted since
  bool removed = false;     // left the registry: later outcomes change nothing
  bool downLogged = false;  // the first failing check of a Down app was logged
  bool degraded = false;    // the verdict above
  // The run loop's flags.
  bool stopped = false;  // the run loop must end
  bool busy = false;     // a check (probes, then its effect) is under way
  bool tickPending = false;
  bool exited = true;
  bool first = true;  // the next check is the first one
  // Given by the loop when the entry is torn down or the agent shuts down; read by the host
  // worker, which then makes no addition or announcement of it that is still queued.
  std::atomic<bool> cancelled{false};
};
using EntryPtr = std::shared_ptr<appMon>;

// Orders the registry's entries by their app's name (which the entry holds, so the registry's
// node is the entry's pointer alone) and finds them by a name.
struct EntryByName {
  using is_transparent = void;
  bool operator()(const EntryPtr& a, const EntryPtr& b) const {
    return a->app->Name < b->app->Name;
  }
  bool operator()(const EntryPtr& a, std::string_view b) const { return a->app->Name < b; }
  bool operator()(std::string_view a, const EntryPtr& b) const { return a < b->app->Name; }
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
  // `skipWaits` ends both waits at once. Every step ends within agent.shutdown_timeout of
  // the start: past it an ERROR names what was not confirmed and the answer is false (the
  // work still queued goes on, and the journal keeps what is not removed). True: every step
  // was confirmed in time.
  bool CloseAll(base::StopSignalPtr skipWaits = nullptr);

  // Maintenance: a drained app is drained (announced with GRACEFUL_SHUTDOWN, withdrawn after
  // the drain period) and stays withdrawn, its host state and monitors kept, until undrained.
  // The request is kept by name, so it survives re-registration. False: no such app.
  bool Drain(const std::string& appName) override;
  bool Undrain(const std::string& appName) override;
  // A restart in place: the drains requested before it, kept by name before any app enters.
  void KeepDrainRequests(const std::vector<std::string>& names);

  // SIGHUP: the file's apps become the configured ones. Apps that left the file are removed
  // (drained first), new ones added, changed ones replaced; apps from other sources are left
  // alone. When an app cannot be built nothing changes and the error lists every refusal.
  base::Result<void> ReloadConfiguredApps(const std::vector<config::AppConfig>& apps);

  // Whether the host worker is running a batch now (a host command or speaker call that may
  // hang).
  bool HostWorkUnderWay() const { return hostRunning_; }

  // The last published status; never waits for a check or the speaker.
  StatusPtr Status() const override { return board_.Snapshot(); }
  std::shared_ptr<const AppStatus> AppStatusOf(std::string_view name) const override {
    return board_.App(name);
  }

  // Runs `task` on a thread of its own (the Consul poller). The signal it gets is given when
  // CloseAll begins or the manager is destroyed; the task must return soon after.
  void StartBackground(std::function<void(const base::StopSignal& stop)> task);

  // Calls `beat` every `period` on the serve loop: while the loop turns, beats come; a loop
  // that stops turning stops them (the service manager's watchdog then restarts the agent).
  // Beats end when CloseAll begins.
  void StartHeartbeat(std::chrono::microseconds period, std::function<void()> beat);

  const config::Config& Config() const { return config_; }

  // Tests: waits (up to `limit`) until the loop has run everything due, no probe is out and
  // the host worker is idle. False when that did not happen in time.
  bool WaitIdle(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  // Whether `app` may enter at all (admission.cpp): exec gate, deps_.admit, VIP rules, NAT
  // family. Runs on the caller's thread.
  base::Result<void> mayEnter(const App& app, LocalIPs* locals = nullptr);
  // The registry part of Add, on the loop.
  AddResult add(AppPtr app);
  // An Equal app of the same name already held: AlreadyExists (its run loop restarted when it
  // was stopped). On the loop.
  std::optional<AddResult> keepEqual(const AppPtr& app);

  // Runs `fn` on the loop and returns its answer; on the loop itself, at once. After the loop
  // has stopped, on the caller's thread (nothing else runs then).
  template <class F>
  auto onLoop(F fn) -> decltype(fn());

  // Probes (run_loop.cpp). What one monitor found, when and how long it took.
  struct ProbeResult {
    CheckResult result;
    WallClock::time_point at;
    std::chrono::nanoseconds took;
  };
  struct Probed {
    std::vector<ProbeResult> probes;
    bool drainFilePresent = false;
  };
  // Runs the app's monitors in order up to the first failing one, off the loop, then posts
  // `done` to the loop with what they found.
  void probe(const AppPtr& app, std::function<void(Probed)> done);
  struct ProbeChain;
  void probeNext(const std::shared_ptr<ProbeChain>& chain);
  // Hands the chain's results to the loop (after looking at the drain file, when there is one).
  void finishChain(const std::shared_ptr<ProbeChain>& chain);
  CheckResult probeSync(const App& app, const Monitor& m);
  // Port probes of one protocol and port never overlap: they take turns. `probe` runs now
  // when no probe of `key` runs, else once the ones before it have ended (on the probe pool);
  // its caller ends its turn with endPortTurn. No lock is held across a probe.
  void takePortTurn(const std::string& key, std::function<void()> probe);
  void endPortTurn(const std::string& key);
  std::mutex portMu_;  // innermost: only for the table below
  std::map<std::string, std::deque<std::function<void()>>> portTurns_;  // busy keys, waiters
  // The results into the status; the check's combined outcome.
  // `degraded`: the reason of the degraded monitor that failed, when one ran and failed. A
  // failed check's reason is left empty (failureText writes it).
  CheckResult recordProbes(appMon& am, std::vector<ProbeResult>& probes,
                           std::optional<std::string>& degraded);
  // "port monitor port:tcp:80: tcp port 80 is free (nothing listens)": the failing monitor
  // (the last of `probes`) and its reason.
  static std::string failureText(const App& app, const std::vector<ProbeResult>& probes);

  // The run loop of an entry, all on the serve loop.
  void startRunLoop(const EntryPtr& am);
  bool inBurst();
  void startCheck(const EntryPtr& am);
  void onProbed(const EntryPtr& am, Probed probed);
  void finishCheck(const EntryPtr& am);
  void onTick(appMon& am);
  void stopRunLoop(const EntryPtr& am);
  // A check out of schedule, as a tick that came early; the grid stays as it is.
  void kick(const EntryPtr& am);
  // The host's networks changed: the apps whose announced VIP they now collide with are
  // checked at once (on the loop).
  void hostNetworksChanged();
  void exitRunLoop(const EntryPtr& am);
  void scheduleTick(const EntryPtr& am);

  // The state machine (app_state.cpp). `then` runs once the change's effect is back.
  void decide(const EntryPtr& am, Probed probed, std::function<void()> then);
  void setState(appMon& am, AppState s, const std::string& reason);
  // The app's on_change command for a change from `was` to its state now, when it has one.
  void runOnChange(const appMon& am, AppState was);
  void publish(appMon& am);
  // Host state and announcement of a Down app whose check passed; `rising`: from a check.
  void rise(const EntryPtr& am, std::string reason, std::function<void()> then);
  // The job (Rise, or Announce when the host state is in place), and the state of `route`
  // once the host worker confirms it.
  void announce(const EntryPtr& am, HostJobKind kind, RouteState route, std::string reason,
                std::function<void()> then);
  void fail(const EntryPtr& am, std::string reason, std::function<void()> then);
  // A failing announced app: withdrawn (fail), or kept announced with the down attributes
  // when its policy says so and `mayStay` (no collision).
  void goDown(const EntryPtr& am, std::string reason, bool mayStay, std::function<void()> then);
  // An announced app whose degraded verdict changed: the route again with the new state's
  // attributes (no withdrawal in between), or the state alone when they are the same.
  void regrade(const EntryPtr& am, RouteState to, std::string reason, std::function<void()> then);
  // The state after an announcement the host worker confirmed: Up, Degraded or Down, after
  // the attributes it carries.
  void announced(appMon& am, const std::string& reason, RouteState route);
  // Whether a down app of this route stays announced (its route.down or bgp.route.down).
  bool keepsDownAnnounced(const App& app) const;
  // The attributes an app that passes its monitors announces: degraded or up.
  RouteState healthyRoute(const appMon& am) const {
    return am.degraded ? RouteState::Degraded : RouteState::Up;
  }
  // The degraded verdict after a check whose monitors passed; `why` is the failing degraded
  // monitor's reason, or nothing. `rising`: the app is not announced yet, so the verdict is
  // this check's own.
  void gradeCheck(appMon& am, std::optional<std::string> why, bool rising);
  // Starts draining an announced app: GRACEFUL_SHUTDOWN now and the withdrawal when the
  // drain period ends (at once without one).
  void drain(const EntryPtr& am, const std::string& reason, DrainPurpose purpose);
  void finishDrain(const EntryPtr& am, std::function<void()> then = nullptr);
  std::optional<std::string> maintenance(appMon& am, bool drainFilePresent);
  int riseOf(const App& app) const;
  int fallOf(const App& app) const;

  bool requestDrain(const std::string& appName, bool drained);
  // Remove with the reason logged for the state change; `then` runs once the host state is
  // gone (or the drain that precedes it has begun).
  void removeApp(const std::string& appName, const std::string& reason,
                 std::function<void()> then = nullptr);
  // removeApp from the caller's thread, answered when it is done.
  void removeAndWait(const std::string& appName, const std::string& reason);
  // The host state of a drained, removed app goes after the linger.
  void finishRemoval(const EntryPtr& am);
  // Stop, withdraw, loopback and NAT deletes of an entry that is leaving the table; `then`
  // once they are done.
  void tearDown(const EntryPtr& am, const std::string& reason, std::function<void()> then);
  void initStatus(appMon& am);  // a new entry's status, published
  void startCleanup(const EntryPtr& am);
  void stopCleanup(appMon& am);

  // Host work (host_work.cpp): jobs queued on the loop, run in order in batches on the host
  // worker, their outcomes handed to each job's continuation back on the loop.
  void queueHost(std::shared_ptr<HostJob> job);
  void flushHost();
  void runHostBatch(std::vector<std::shared_ptr<HostJob>>& batch);  // on the host worker
  void runRises(std::vector<std::shared_ptr<HostJob>>& rises);
  void runDeletes(std::vector<std::shared_ptr<HostJob>>& deletes);
  void runHostJob(HostJob& job);
  // The deletes of an entry's loopback address and NAT rules, `then` with nothing.
  void deleteHostState(const EntryPtr& am, bool bulk, std::function<void()> then);
  void releaseAdoptedHostState(const EntryPtr& am);
  // Runs `then` on the loop once every host job queued so far is done.
  void afterHostWork(std::function<void()> then);
  std::vector<std::shared_ptr<HostJob>> hostQueue_;
  bool hostBusy_ = false;
  bool flushQueued_ = false;
  std::atomic<bool> hostRunning_{false};  // the host worker's: inside a batch

  // Waits until `until` on the loop's clock, or until `skip` is given (caller's thread).
  void waitOrSkip(TimerQueue::Clock::time_point until, const base::StopSignalPtr& skip);
  void refreshPeers();
  // The peer records /info and /peers answer from: taken by the once-a-second refresh and
  // again soon after an announcement or withdrawal, so no query waits for the speaker.
  using PeerRecords = base::Result<std::vector<std::optional<speaker::PeerRecord>>>;
  bool recordsFromSnapshot() const { return deps_.peerStatus && deps_.peerInfos; }
  void refreshRecords();
  void recordsChanged();  // queues one refresh (several changes in a row share it)
  void storeRecords(PeerRecords records);
  void stopProbes();
  void scheduleBeat(std::chrono::microseconds period, std::shared_ptr<std::function<void()>> beat);

  config::Config config_;
  MonitorDeps deps_;
  RoutePolicy routeDefaults_;  // bgp.route, for the down policy and the degraded attributes

  // The loop's own from here on.
  std::set<EntryPtr, EntryByName> monitors_;  // by name
  // Canonical VIP text -> name of the entry holding it. Add never lets two names hold one
  // VIP, so this is one to one, and the clash test is a lookup instead of a walk over every
  // entry (which made registering N apps cost N*N/2 comparisons).
  std::map<std::string, std::string, std::less<>> vipOwners_;
  bool closing_ = false;
  bool closingChecks_ = false;  // from CloseAll on no check announces anything
  TimerQueue::Clock::time_point burstStart_;
  int burstCount_ = 0;
  // Entries that left the table while draining or lingering; they keep their VIP in
  // vipOwners_ until their host state is gone.
  std::map<const appMon*, EntryPtr> leaving_;
  // Names drained by request, kept by name so that they survive re-registration.
  std::set<std::string, std::less<>> drainRequests_;
  // Probe chains and host batches out: the loop is idle when none is.
  int inFlight_ = 0;

  std::atomic<bool> probesStopped_{false};  // checks from here on change nothing
  StatusBoard board_;
  base::TextInterner reasons_;  // the records' reason texts, each distinct text kept once

  mutable std::mutex recordsMu_;                // innermost: held only to swap the pointer
  std::shared_ptr<const PeerRecords> records_;  // recordsMu_; null until the first refresh
  bool recordsFinal_ = false;                   // recordsMu_: shut down, null from now on
  std::atomic<bool> recordsQueued_{false};

  base::StopSignal backgroundStop_;
  std::vector<std::thread> background_;

  // Last, so they stop (in the destructor) before anything they use goes away.
  TimerQueue loop_;
  base::WorkerPool probes_{kCheckWorkers};
  base::SerialWorker hostWorker_;
  base::SerialWorker peerWorker_;  // the peer refresh, which waits for the speaker's loop
};

template <class F>
auto MonitorMgr::onLoop(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (loop_.OnThread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto answer = task->get_future();
  if (!loop_.Post([task] { (*task)(); })) (*task)();
  return answer.get();
}

// Registers the configured apps in file order with the source "config"; an app that cannot be
// built logs "Failed to add configured app %s: %v" and the next one follows.
void AddConfiguredApps(MonitorMgr& mgr, const config::Config& config);
// The same, consuming the file's entries: each is freed once its app is built, and the heap's
// free pages are returned once all are registered (at 100,000 apps the decode peaks at
// hundreds of megabytes).
void AddConfiguredApps(MonitorMgr& mgr, std::vector<config::AppConfig>&& file);
// Equal compares the definition the grammars give; rise, fall, drain_file and on_change must
// match too, or a re-registration with a new policy would be taken for the old app.
bool SamePolicy(const App& a, const App& b);
// The app with the configuration's rise, fall, drain_file and on_change.
AppPtr WithPolicy(const AppPtr& app, const config::AppConfig& a);

}  // namespace controller
