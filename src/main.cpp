// vipagent's entry point: start-up in a fixed order (logger, command line, configuration,
// monitor manager, HTTP control API), the signal watcher and the orderly shutdown.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/build_info.h"
#include "base/errno_text.h"
#include "base/fd.h"
#include "base/stop_signal.h"
#include "base/subprocess.h"
#include "base/worker_pool.h"
#include "bfd/service.h"
#include "check_config.h"
#include "config/config.h"
#include "controller/app/vip_policy.h"
#include "controller/host/host_networks.h"
#include "controller/host/host_state.h"
#include "controller/new_monitor.h"
#include "flags/flags.h"
#include "logging/logging.h"
#include "restart/exec_self.h"
#include "restart/handover.h"
#include "server/server.h"
#include "systemd/notifier.h"

namespace {

// The journal's entries pass the rules of every app's VIP before anything is removed for them.
controller::VipCheck JournalVipCheck(const config::Config& conf) {
  const controller::VipRules rules{conf.Agent.AllowShortVips, conf.Agent.AllowedVips};
  std::vector<base::IPAddr> peers;
  for (const auto& p : config::EffectivePeers(conf.Bgp))
    if (auto a = base::ParseIP(p.PeerIP); a.IsSet()) peers.push_back(a);
  // The host's networks are read once, at the first entry (the journal is read at start).
  auto host = std::make_shared<std::optional<base::Result<controller::HostNetworksPtr>>>();
  return [rules, peers, host](const base::IPPrefix& vip) -> base::Result<void> {
    if (!*host) *host = controller::ReadHostNetworks();
    const auto& read = **host;
    if (!read) return base::Fail("Unable to read the host's addresses: {}", read.error());
    return controller::CheckVip(vip, rules, peers, **read);
  };
}

// The configured apps keep the host state an earlier run left for them, for as long as a router
// keeps that run's routes stale (the longest restart time of the peers with graceful restart;
// 60 s without it); after a restart in place, so do the control API's apps it handed over and
// the Consul apps it had announced.
controller::Adoption AdoptionFor(const config::Config& conf, const restart::Handover* handover) {
  controller::Adoption adopt;
  for (const auto& app : conf.Apps) adopt.apps.insert(app.Name);
  if (handover) {
    for (const auto& app : handover->apps) adopt.apps.insert(app.name);
    adopt.apps.insert(handover->awaitedApps.begin(), handover->awaitedApps.end());
  }
  base::Duration longest{0};
  for (const auto& p : config::EffectivePeers(conf.Bgp))
    if (p.Settings.GracefulRestart.Enabled)
      longest = std::max(longest, p.Settings.GracefulRestart.RestartTime);
  if (longest > base::Duration{0})
    adopt.grace = std::chrono::ceil<std::chrono::milliseconds>(longest);
  return adopt;
}

// ---------------------------------------------------------------------------------------------
// The services the agent runs. Start-up builds them (steps 5 and 6), the main thread serves
// them (step 9) and the signal watcher closes them before it raises the shutdown signal.
// ---------------------------------------------------------------------------------------------
class Services {
 public:
  // Steps 5 and 6. A fatal error in either ends the process with status 1 there.
  // The apps of `conf` are registered here and dropped with it: the registry holds them.
  // After a restart in place, `handover` is what the process before it passed on, and `bfd`
  // the service that resumed its BFD sessions (ResumeBfd), which the BGP controller takes.
  Services(config::Config conf, std::string file, const restart::Handover* handover,
           std::shared_ptr<bfd::Service> bfd)
      : settings_{conf.Agent, conf.Bgp, {}}, file_(std::move(file)) {
    // The token file is read before anything is started, so a bad one ends the start cleanly.
    auto api = server::ApiOptionsFrom(conf.Agent);
    if (!api) LOG_FATAL("Control API: {}", api.error());
    // An earlier run's host state goes before anything is registered.
    auto host = controller::HostState::Open(conf.Agent.StateDir, controller::RealHostOps(),
                                            JournalVipCheck(conf), AdoptionFor(conf, handover));
    if (!host) LOG_FATAL("{}", host.error());
    host_ = std::move(*host);
    std::optional<controller::Resume> resume;
    if (handover)
      resume = ResumeOf(*handover, host_->Kept(), std::move(bfd));
    else
      resume = ResumeAfterUncleanStop(conf, host_->Kept());
    mon_ = controller::NewMonitor(conf, host_, resume ? &*resume : nullptr, &restartHooks_);
    srv_ = std::make_unique<server::Server>(std::move(*api), *mon_);
    if (handover) {
      Resume(*handover);
    } else if (resume) {
      LOG_INFO(
          "Resuming after an unclean stop: the host state of the earlier run was adopted, {} "
          "peers with graceful restart are told our forwarding state was kept",
          resume->bgp.forwardingKept.size());
      HoldEndOfRib(std::chrono::system_clock::now(), {}, "after the unclean stop");
    }
  }
  ~Services() {
    stopEndOfRibWait_.Give();
    if (endOfRib_.joinable()) endOfRib_.join();
  }

  // SIGUSR2 or /restart: executes the agent's binary again in place, handing over what
  // the new process takes (restart/handover.h). Nothing is withdrawn, drained or removed:
  // the sessions whose peers take part in graceful restart close without a NOTIFICATION, so
  // the routers keep our routes as stale; the others close with a Cease. Returns only when
  // the restart failed, with everything running as before.
  void Restart(const std::string& binary, char** argv) {
    if (binary.empty()) {
      LOG_ERROR("Restart refused: the agent's binary path was not known at start");
      return;
    }
    LOG_INFO("Restarting in place: executing {} again", binary);
    restart::Handover h;
    h.restartedAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    h.apiListener = srv_->ListenerFd();
    const base::UniqueFd binaryHeld = restart::HoldOwnBinary();
    h.replacedBinary = binaryHeld.get();
    h.apiListenAddr = srv_->ListenAddr;
    const auto registered = srv_->ApiRegistrations();
    for (const auto& a : mon_->Status()->apps) {
      // Consul's apps come back from Consul: the End-of-RIB waits for the announced ones.
      if (a->source() == "consul" && a->state != controller::AppState::Down)
        h.awaitedApps.push_back(a->name());
      if (a->drainRequested) h.drainRequests.push_back(a->name());
      if (a->source() != "http") continue;
      if (auto it = registered.find(a->name()); it != registered.end())
        h.apps.push_back({it->first, it->second});
    }
    auto handoffs = restartHooks_.prepare();
    if (!handoffs) {
      LOG_ERROR("Restart failed: closing the BGP sessions: {}; the agent goes on as before",
                handoffs.error());
      restartHooks_.cancel();
      return;
    }
    // The log so far is written out now: after the export only a few lines are left to write
    // before the exec.
    logging::Flush();
    // BFD's sessions send once more and stop; the new process resumes them as its first step,
    // well within their detection time, so the routers never see them Down.
    bfd::Handover bfd = restartHooks_.exportBfd();
    h.bfdState = bfd.state;
    for (const auto& fd : bfd.descriptors) h.bfdFds.push_back(fd.get());
    for (const auto& off : *handoffs) {
      restart::PeerKept kept{off.address.String(), {}};
      for (const auto& f : off.families)
        kept.families.push_back(f == speaker::kIPv4Unicast ? "ipv4" : "ipv6");
      h.peers.push_back(std::move(kept));
    }
    auto memfd = restart::WriteHandover(h);
    base::Error failure;
    if (!memfd) {
      failure = memfd.error();
    } else if (auto released = restart::ReleaseForExec(memfd->get(), h); !released) {
      failure = released.error();
    } else {
      logging::Flush();
      failure = restart::ExecAgain(binary, argv);
      restart::RestoreAfterFailedExec(memfd->get(), h);
    }
    LOG_ERROR("Restart failed: {}; the agent goes on as before, its BGP sessions connect again",
              failure);
    restartHooks_.cancel();
  }

  // Called by the signal watcher on SIGINT or SIGTERM, while the HTTP server still serves,
  // and by the logger before it ends the process for a log file it cannot write; once.
  // Giving `skipWaits` ends the drain and linger waits at once. True when every step was
  // confirmed within agent.shutdown_timeout.
  bool CloseAll(base::StopSignalPtr skipWaits = nullptr) {
    std::call_once(closed_,
                   [this, &skipWaits] { confirmed_ = mon_->CloseAll(std::move(skipWaits)); });
    return confirmed_;
  }
  // What /restart calls (before Serve).
  void OnRestartRequest(std::function<bool()> fn) { srv_->OnRestart(std::move(fn)); }
  // Whether a host change or speaker call is running now (one that may hang).
  bool HostWorkUnderWay() const { return mon_->HostWorkUnderWay(); }

  // SIGHUP: the file's apps are applied; other changed settings wait for a restart. A file
  // that cannot be used changes nothing.
  void Reload() {
    LOG_INFO("Reloading {}", file_);
    srv_->ReloadToken();
    auto next = config::LoadConfig(file_);
    // The checks a start makes: an empty or cut-off file decodes with AS 0 and no apps, and
    // must not withdraw every app.
    if (next && next->Bgp.LocalAS == 0)
      next = base::Fail("bgp.local_as is missing or 0: the agent needs its own AS number");
    if (!next) {
      LOG_ERROR("Reload of {} refused, nothing changed: {}", file_, next.error());
      return;
    }
    // Each refused app is logged by the registry as an ERROR of its own.
    if (auto r = mon_->ReloadConfiguredApps(next->Apps); !r) {
      LOG_ERROR("Reload refused: nothing changed");
      return;
    }
    for (const auto& key : config::ChangedSettings(settings_, *next))
      LOG_WARNING("{} changed: takes effect after a restart", key);
  }

  // Step 9: serves until the shutdown signal is raised and the requests in progress are done.
  void Serve(const base::StopSignalPtr& shutdown) { srv_->Serve(*shutdown); }

  // After Serve: an orderly end that holds no host state leaves no journal behind.
  void Finish() { host_->Finish(); }

  // Whether the control API listens, once it has tried (bounded by `limit`).
  bool WaitListening(std::chrono::milliseconds limit) const {
    return srv_->WaitListening(limit).has_value();
  }
  // "12 apps, 11 up, 2 peers established", from the published status.
  std::string Summary() const {
    auto s = mon_->Status();
    std::size_t up = 0, established = 0;
    for (const auto& a : s->apps)
      if (a->state == controller::AppState::Up || a->state == controller::AppState::Degraded ||
          a->state == controller::AppState::Draining)
        ++up;
    for (const auto& p : s->peers)
      if (p.state == "established") ++established;
    return fmt::format("{} apps, {} up, {} peers established", s->apps.size(), up, established);
  }
  void StartHeartbeat(std::chrono::microseconds period, std::function<void()> beat) {
    mon_->StartHeartbeat(period, std::move(beat));
  }

 private:
  // The F bit of a family says its forwarding state was kept: the process before offered it
  // and this one adopted the host state (the VIPs on lo, their NAT rules) of that family.
  static controller::Resume ResumeOf(const restart::Handover& h, controller::KeptFamilies kept,
                                     std::shared_ptr<bfd::Service> bfd) {
    controller::Resume resume;
    resume.drainRequests = h.drainRequests;
    controller::BgpResume& r = resume.bgp;
    for (const auto& p : h.peers) {
      auto& families = r.forwardingKept[base::ParseIP(p.address)];
      for (const auto& f : p.families) {
        const bool v4 = f == "ipv4";
        if (v4 ? kept.ipv4 : kept.ipv6)
          families.push_back(v4 ? speaker::kIPv4Unicast : speaker::kIPv6Unicast);
      }
    }
    r.bfd = std::move(bfd);
    return resume;
  }

  // A start that adopted an earlier run's host state followed an unclean stop (an orderly one
  // leaves none): the peers with graceful restart get R, and F for the adopted families, so
  // that they keep our routes stale until the End-of-RIB. Nothing without adopted state or
  // without such a peer.
  static std::optional<controller::Resume> ResumeAfterUncleanStop(const config::Config& conf,
                                                                  controller::KeptFamilies kept) {
    if (!kept.ipv4 && !kept.ipv6) return std::nullopt;
    std::vector<speaker::Family> families;
    if (kept.ipv4) families.push_back(speaker::kIPv4Unicast);
    if (kept.ipv6) families.push_back(speaker::kIPv6Unicast);
    controller::Resume resume;
    resume.bgp.connectAtOnce = false;
    for (const auto& p : config::EffectivePeers(conf.Bgp))
      if (p.Settings.GracefulRestart.Enabled)
        resume.bgp.forwardingKept[base::ParseIP(p.PeerIP)] = families;
    if (resume.bgp.forwardingKept.empty()) return std::nullopt;
    return resume;
  }

  // The new process's side of a restart: the handed-over listener, the API's apps again, and
  // the End-of-RIB once every app has its first verdict (or most of the restart time passed).
  void Resume(const restart::Handover& h) {
    if (h.apiListener >= 0) srv_->AdoptListener(h.apiListener, h.apiListenAddr);
    for (const auto& app : h.apps) {
      auto r = srv_->Replay(app.query);
      if (r.status != 200)
        LOG_ERROR("App {} of the control API not registered again after the restart: {}", app.name,
                  r.body);
    }
    LOG_INFO(
        "Resumed after a restart in place: {} apps of the control API registered again, {} "
        "peers keep our routes as stale",
        h.apps.size(), h.peers.size());
    HoldEndOfRib(std::chrono::system_clock::time_point(std::chrono::milliseconds(h.restartedAtMs)),
                 h.awaitedApps, "after the restart");
  }

  // The End-of-RIB held since start goes out once every app has its first verdict and the
  // `awaited` apps are back, or at three quarters of the routers' wait counted from
  // `stoppedAt`: it must reach them before they drop our stale routes. `which` names the
  // restart in the log.
  void HoldEndOfRib(std::chrono::system_clock::time_point stoppedAt,
                    std::vector<std::string> awaited, std::string which) {
    const auto deadline = stoppedAt + restartHooks_.restartTime * 3 / 4;
    endOfRib_ =
        std::thread([this, deadline, awaited = std::move(awaited), which = std::move(which)] {
          while (!stopEndOfRibWait_.Given() && std::chrono::system_clock::now() < deadline &&
                 !InitialStateConfirmed(awaited))
            stopEndOfRibWait_.WaitFor(std::chrono::milliseconds(50));
          if (stopEndOfRibWait_.Given()) return;
          LOG_INFO("Initial state {} {}: sending End-of-RIB", which,
                   InitialStateConfirmed(awaited) ? "confirmed"
                                                  : "not confirmed within the restart time");
          restartHooks_.releaseEndOfRib();
        });
  }

  // Every app has its first verdict (announced, or otherwise past Down, or failed), and the
  // `awaited` ones (Consul's, announced before the restart) are registered again.
  bool InitialStateConfirmed(const std::vector<std::string>& awaited) const {
    auto status = mon_->Status();
    std::set<std::string, std::less<>> present;
    for (const auto& a : status->apps) {
      if (a->state == controller::AppState::Down && a->consecutiveFailures == 0) return false;
      present.insert(a->name());
    }
    return std::all_of(awaited.begin(), awaited.end(),
                       [&](const std::string& name) { return present.contains(name); });
  }

  controller::BgpRestartHooks restartHooks_;
  base::StopSignal stopEndOfRibWait_;
  std::thread endOfRib_;
  config::Config settings_;  // the file's settings at start (its apps are in the registry)
  std::string file_;
  std::shared_ptr<controller::HostState> host_;
  std::unique_ptr<controller::MonitorMgr> mon_;
  std::unique_ptr<server::Server> srv_;
  std::once_flag closed_;
  std::atomic<bool> confirmed_{false};
};

// ---------------------------------------------------------------------------------------------
// Signals. SIGINT, SIGHUP and SIGTERM are caught from step 7 on by a handler that works
// whatever a thread's signal mask is (threads started earlier keep theirs). The handler keeps
// at most one signal waiting for the watcher, drops the rest, and wakes the watcher through a
// pipe.
// ---------------------------------------------------------------------------------------------
std::atomic<int> g_pendingSignal{0};
int g_wakeFd = -1;
// The pending SIGUSR2 came from /restart, whose answer must leave before the exec.
std::atomic<bool> g_restartFromApi{false};

void OnSignal(int sig) {
  int saved = errno;
  int empty = 0;
  if (g_pendingSignal.compare_exchange_strong(empty, sig)) {
    char b = 1;
    (void)!::write(g_wakeFd, &b, 1);
  }
  errno = saved;
}

class SignalWatcher {
 public:
  // Step 7: the queue of one signal, subscribed to SIGINT, SIGHUP and SIGTERM.
  SignalWatcher() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      LOG_FATAL("Failed to create the signal pipe: {}", base::ErrnoText(errno));
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    ::fcntl(write_.get(), F_SETFL, O_NONBLOCK);
    g_wakeFd = write_.get();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGUSR2}) ::sigaction(sig, &sa, nullptr);
  }

  // /restart: the same as SIGUSR2. False when a signal is waiting already.
  static bool RequestRestart() {
    int empty = 0;
    if (!g_pendingSignal.compare_exchange_strong(empty, SIGUSR2)) return false;
    g_restartFromApi = true;
    char b = 1;
    (void)!::write(g_wakeFd, &b, 1);
    return true;
  }

  // Step 8: waits for SIGINT or SIGTERM (SIGHUP reloads the file's apps), closes the services
  // and raises the shutdown signal. A second SIGINT or SIGTERM while closing skips the drain and
  // linger waits; one that comes while a host change hangs (still under way a second later)
  // abandons the cleanup (the journal keeps what is not removed). Other signals that come later
  // are caught and dropped.
  // SIGUSR2 restarts the agent in place (Services::Restart), from this thread: it returns only
  // when the restart failed.
  void Start(Services& services, base::StopSignalPtr shutdown, const systemd::Notifier& notifier,
             std::string binary, char** argv) {
    thread_ = std::thread([this, &services, shutdown, &notifier, binary, argv] {
      for (;;) {
        int sig = Next();
        if (sig == SIGINT || sig == SIGTERM) break;
        if (sig == SIGUSR2) {
          // A reload under way finishes first: its apps are what the new process reads.
          auto done = std::make_shared<std::promise<void>>();
          auto reloaded = done->get_future();
          reloads_.Post([done] { done->set_value(); });
          reloaded.wait();
          // The 202 of /restart is written by the HTTP server's thread once its handler
          // returned: a moment for it before the exec closes the connection.
          if (g_restartFromApi.exchange(false))
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          services.Restart(binary, argv);
          continue;
        }
        // The reload reads the file and waits for the registry: on a worker of its own, so
        // this thread stays free for a SIGTERM. Reloads never overlap.
        if (sig == SIGHUP) reloads_.Post([&services] { services.Reload(); });
      }
      notifier.Stopping();
      auto skip = base::NewStopSignal();
      auto state = std::make_shared<Closing>();
      std::thread closer([this, &services, skip, state] {
        state->confirmed = services.CloseAll(skip);
        state->closed = true;
        Wake();
      });
      bool abandoned = false;
      while (!state->closed && !abandoned) {
        int sig = Next();
        if (sig != SIGINT && sig != SIGTERM) continue;
        if (!skip->Given()) {
          LOG_INFO("Second signal: ending the drain and linger waits now");
          skip->Give();
        }
        // A host change in progress is not yet a hanging one (its commands take
        // milliseconds): only one still under way a second later is given up on.
        for (int i = 0; i < 100 && !state->closed && services.HostWorkUnderWay(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!state->closed && services.HostWorkUnderWay()) {
          LOG_WARNING(
              "Signal during a host change that has not ended: abandoning the cleanup; the "
              "journal keeps what is not removed for the next start");
          abandoned = true;
        }
      }
      if (abandoned) {
        closer.detach();  // the process ends without it
      } else {
        closer.join();
      }
      clean_ = state->closed && state->confirmed;
      shutdown->Give();
    });
  }

  // After Join: whether the shutdown completed with every step confirmed.
  bool Clean() const { return clean_; }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  // The next signal, or 0 when woken without one (Wake).
  int Next() {
    for (;;) {
      char b;
      ssize_t n = ::read(read_.get(), &b, 1);
      if (n < 0 && errno == EINTR) continue;
      return g_pendingSignal.exchange(0);
    }
  }

  void Wake() {
    char b = 0;
    (void)!::write(write_.get(), &b, 1);
  }

  struct Closing {
    std::atomic<bool> closed{false};
    std::atomic<bool> confirmed{false};
  };

  base::UniqueFd read_;
  base::UniqueFd write_;
  std::atomic<bool> clean_{false};
  base::SerialWorker reloads_;
  std::thread thread_;
};

// Every API connection, probe and host command takes descriptors: the soft limit (often
// 1,024) goes up to the hard one, so only the hard limit bounds them.
void RaiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  LOG_INFO("Open file limit: {}",
           rl.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(rl.rlim_cur));
}

// After a restart in place: the BFD sessions the process before exported go on at once, before
// the configuration is read and the host state adopted (which may take longer than a router's
// detection time). Null without BFD sessions to resume. The BGP controller takes the service
// over: the configured peers claim their sessions, the others end with AdminDown.
std::shared_ptr<bfd::Service> ResumeBfd(const restart::Handover& h) {
  if (h.bfdState.empty() && h.bfdFds.empty()) return nullptr;
  bfd::Handover from;
  from.state = h.bfdState;
  for (int fd : h.bfdFds) from.descriptors.emplace_back(fd);
  return std::make_shared<bfd::Service>(bfd::ServiceOptions{}, std::move(from));
}

// The process ends here on every orderly way out: the log files are written out first, and
// no static destructor runs under threads that may still be logging.
[[noreturn]] void Exit(int status) {
  logging::Flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Two malloc heaps for all threads instead of up to eight per core: each heap keeps free
  // pages of its own (at 10,000 apps the default took 2.2 MiB more than one heap, 1.3 MiB
  // more than two), and the threads' own caches serve most small allocations without a lock.
  // One heap alone cut /info's throughput at 16 connections by a third; two, by a quarter.
  // Before the first thread starts.
  ::mallopt(M_ARENA_MAX, 2);
  // A restart request (SIGUSR2) before the signal watcher takes it is dropped, not fatal: the
  // process a restart has just executed must survive a second one that comes early.
  ::signal(SIGUSR2, SIG_IGN);
  // 1. The logger: identity and the flush thread.
  logging::Init(argc > 0 ? argv[0] : "vipagent");
  // 2. The command line; an error or -help ends the process there.
  flags::CommandLine cmd = flags::ParseOrExit(argc, argv);
  if (cmd.version) {
    std::printf("vipagent %s (build %s)\n", base::kVersion, base::kBuild);
    Exit(0);
  }
  if (cmd.checkConfig) {
    cmd.log.logtostderr = true;  // what the checks log goes with their verdict, not to files
    logging::Configure(cmd.log);
    Exit(vipagent::RunCheckConfig(cmd.config));
  }
  logging::Configure(cmd.log);
  // Read now: after a package upgrade the file at this path is the new binary.
  const std::string binary = restart::OwnBinaryPath();
  // After a restart in place, what the process before it handed over.
  std::optional<restart::Handover> handover;
  std::shared_ptr<bfd::Service> bfdResumed;
  if (auto taken = restart::TakeHandover(); !taken) {
    LOG_WARNING("Ignoring the handover of a restart, starting afresh: {}", taken.error());
  } else if (*taken) {
    handover = std::move(**taken);
    if (handover->apiListener >= 0 && !restart::IsListeningSocket(handover->apiListener)) {
      LOG_WARNING(
          "Handed-over descriptor {} is not a listening socket: the control API binds again",
          handover->apiListener);
      handover->apiListener = -1;
    }
    LOG_INFO("Starting after a restart in place");
    bfdResumed = ResumeBfd(*handover);
  }
  // 3. The BGP speaker's own logger.
  if (V_ON(4)) logging::speaker::SetLevel(logging::speaker::Level::Debug);
  // 4. The configuration file; a failure ends the process with status 1.
  config::Config conf = config::GetConfig(cmd.config);
  // Orphans of exec monitors come to the agent, which kills what a check left behind.
  if (auto r = base::BecomeSubreaper(); !r) LOG_WARNING("{}", r.error());
  RaiseDescriptorLimit();
  // 5 and 6. The monitor manager and the HTTP control API; the shutdown signal.
  Services services(std::move(conf), cmd.config, handover ? &*handover : nullptr,
                    std::move(bfdResumed));
  // Its start no longer waits: the old binary, if a package upgrade replaced it, is freed now.
  if (handover) restart::ReleaseReplacedBinary(handover->replacedBinary);
  // A log file that cannot be written ends the process with status 2, after this.
  logging::SetShutdownHook([&services] {
    services.CloseAll();
    services.Finish();
  });
  // The decoder's YAML tree is freed by now but its pages stay with the heap; hand them back
  // so the resident size is what the agent holds (with 10,000 apps, about half of it).
  ::malloc_trim(0);
  auto shutdown = base::NewStopSignal();
  // 7. From here on SIGINT, SIGHUP and SIGTERM are caught.
  SignalWatcher watcher;
  // 8. The signal watcher.
  systemd::Notifier notifier;
  watcher.Start(services, shutdown, notifier, binary, argv);
  services.OnRestartRequest([] { return SignalWatcher::RequestRestart(); });
  // WATCHDOG=1 comes from the monitor's serve loop, so a loop that stops turning stops it.
  if (auto period = notifier.watchdogPeriod())
    services.StartHeartbeat(*period, [&notifier, &services] {
      notifier.Watchdog();
      notifier.Status(services.Summary());
    });
  // The service manager hears of readiness once the configured apps are registered (they
  // were, in step 5) and the control API listens.
  // An API address that cannot be listened on yet is tried again every second: READY=1 waits
  // for it however long that takes (the service manager's start time-out then decides), and
  // STATUS= says why after 30 s.
  std::thread ready([&] {
    if (!notifier.enabled()) return;
    const auto start = std::chrono::steady_clock::now();
    bool told = false;
    while (!shutdown->Given()) {
      if (services.WaitListening(std::chrono::seconds(1))) {
        notifier.Ready(services.Summary());
        return;
      }
      if (!told && std::chrono::steady_clock::now() - start >= std::chrono::seconds(30)) {
        notifier.Status("the control API is not listening yet");
        told = true;
      }
      shutdown->WaitFor(std::chrono::milliseconds(100));  // settled without a port: shutting down
    }
  });
  // 9. Serve until the watcher has closed everything and raised the shutdown signal.
  services.Serve(shutdown);
  // 10. The orderly end.
  ready.join();
  watcher.Join();
  // A cleanup that did not complete keeps the journal for the next start, and the orderly end
  // is skipped: it would wait for the host layer, which a hanging command may still hold.
  if (!watcher.Clean()) Exit(1);
  services.Finish();
  Exit(0);
}
