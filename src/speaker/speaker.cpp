/*
 * Runs a BGP speaker whose neighbours, routes and listeners live on one thread, the serve loop of
 * a Boost.Asio io_context. Most public methods wrap their work in a closure, post it to that loop
 * through Impl::Call and block for the result, so this state needs no lock of its own. Start has
 * to succeed before neighbours or paths are accepted. A path change updates the route table first
 * and then goes to the sessions. Stop ends the sessions and lets the loop drain, after which the
 * speaker cannot be started again.
 */
#include "speaker/speaker.h"

#include <unistd.h>

#include <future>
#include <map>
#include <random>
#include <thread>

#include <utility>  // before Boost 1.74, which uses std::exchange without including it

#include <boost/asio.hpp>

#include "logging/logging.h"
#include "speaker/asio_clock.h"
#include "speaker/asio_transport.h"
#include "speaker/bgp_identifier.h"
#include "speaker/route.h"
#include "speaker/session.h"

namespace speaker {

namespace asio = boost::asio;

namespace {

std::string HostName() {
  char buf[256] = {};
  // POSIX leaves open whether a truncated name is terminated. The buffer starts zeroed and its
  // last byte is never offered to the call, so the result ends within it.
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

}  // namespace

// Member order matters: sessions keep references to clock, transport, local and routes, which are
// declared before neighbors and so destroyed after it. io comes first because the clock and the
// transport are built on it.
struct Speaker::Impl {
  asio::io_context io;
  AsioClock clock{io};
  AsioTransport transport{io};
  // Keeps io.run() from returning while nothing is queued. Stop resets it to let the thread
  // finish.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::mutex callMutex;  // orders Stop against the calls of other threads
  bool stopped = false;  // under callMutex

  // Serve-loop state.
  bool started = false;
  LocalSettings local;
  RouteTable routes;
  std::map<base::IPAddr, std::shared_ptr<Session>> neighbors;
  std::map<base::IPAddr, NeighborConfig> configs;
  // Keyed by local address and port, so neighbours that listen on the same pair share one
  // listener.
  std::map<std::pair<base::IPAddr, std::uint16_t>, std::unique_ptr<Listener>> listeners;
  // When a refused address was last logged: once a minute each, a bounded number of them.
  std::map<base::IPAddr, std::int64_t> refusalsLogged;
  static constexpr std::size_t kRefusalsTracked = 1024;

  // Runs `op` on the serve loop and waits for its result. The lock is held only to post:
  // callers from several threads (a check's announcement, the once-a-second peer refresh)
  // then wait side by side instead of one after the other's round trip. An op posted before
  // Stop's own runs before it (the loop runs them in order), so none is left unanswered.
  template <class T>
  base::Result<T> Call(std::function<base::Result<T>()> op) {
    // The posted lambda refers to this promise and to op on the caller's stack, which is sound
    // because the caller blocks in get() until the value is set. For the same reason Call must not
    // be used on the serve loop: it would wait for itself.
    std::promise<base::Result<T>> done;
    auto result = done.get_future();
    {
      std::lock_guard lock(callMutex);
      // Once stopped, the loop no longer runs, so a posted op would leave its caller waiting
      // forever.
      if (stopped) return base::Fail("bgp server has been stopped");
      asio::post(io, [&] { done.set_value(op()); });
    }
    return result.get();
  }

  // AS 0 counts as not started, whatever `started` says.
  base::Result<void> Ready() const {
    if (!started || local.as == 0) return base::Fail("bgp server hasn't started yet");
    return base::Ok();
  }

  std::shared_ptr<Session> Find(const base::IPAddr& address) {
    auto it = neighbors.find(address);
    return it == neighbors.end() ? nullptr : it->second;
  }

  // The checks come before the maps are touched, so a refused neighbour leaves nothing behind. A
  // listener that cannot be opened is not a refusal: the session is started all the same.
  base::Result<void> AddNeighbor(const NeighborConfig& n) {
    if (auto ok = Ready(); !ok) return ok;
    if (!n.address.IsSet()) return base::Fail("invalid neighbor address: {}", n.address.String());
    if (neighbors.contains(n.address)) {
      return base::Fail("can't overwrite the existing peer: {}", n.address.String());
    }
    if (n.peerAs == 0) return base::Fail("invalid peer AS 0 for neighbor {}", n.address.String());
    auto s = std::make_shared<Session>(clock, transport, local, routes, n);
    // The session works out its families from the configuration, so it is built first and simply
    // dropped when there are none.
    if (s->families().empty())
      return base::Fail("no family of neighbor {} is IPv4 or IPv6 unicast", n.address.String());
    neighbors.emplace(n.address, s);
    configs.emplace(n.address, n);
    if (n.acceptIncoming) Listen(n);
    logging::speaker::Write(logging::speaker::Level::Info, "Add a peer configuration",
                            {{"Key", n.address.String()}, {"Topic", "Peer"}});
    // Comes last, so the session is already in both maps and its listener has been set up when the
    // state machine starts.
    s->Handle(event::ManualStart{});
    return base::Ok();
  }

  // The listener of the neighbour's address and port, opened on first use. A port taken by
  // another program leaves the session connecting on its own.
  void Listen(const NeighborConfig& n) {
    auto key = std::pair{n.listenAddress, n.listenPort};
    auto it = listeners.find(key);
    if (it == listeners.end()) {
      auto l = transport.Listen({n.listenAddress, n.listenPort},
                                [this](std::shared_ptr<MessageStream> s, const base::IPAddr& peer) {
                                  Accepted(std::move(s), peer);
                                });
      if (!l) {
        logging::speaker::Write(
            logging::speaker::Level::Warning, "Unable to accept connections; connecting only",
            {{"Error", l.error().message()}, {"Key", n.address.String()}, {"Topic", "Peer"}});
        // Nothing is stored for the key, so the next neighbour with the same address and port
        // tries to open the listener again.
        return;
      }
      it = listeners.emplace(key, std::move(*l)).first;
      logging::speaker::Write(
          logging::speaker::Level::Info, "Listening",
          {{"Address", n.listenAddress.IsSet() ? n.listenAddress.String() : "*"},
           {"Port", std::to_string(n.listenPort)},
           {"Topic", "Config"}});
    }
    // Runs for a reused listener too, since the options belong to the neighbour and not to the
    // listener. A failure is only logged and the neighbour stays.
    if (auto ok = it->second->Allow(n.address, SocketOptionsFor(n)); !ok) {
      logging::speaker::Write(
          logging::speaker::Level::Warning, "Unable to set the listener's options for a peer",
          {{"Error", ok.error().message()}, {"Key", n.address.String()}, {"Topic", "Peer"}});
    }
  }

  // A connection from a configured neighbour that accepts them goes to its session; any
  // other is closed at once.
  void Accepted(std::shared_ptr<MessageStream> stream, const base::IPAddr& peer) {
    auto cfg = configs.find(peer);
    if (cfg != configs.end() && cfg->second.acceptIncoming) {
      if (auto s = Find(peer)) return s->Handle(event::TcpConnectionConfirmed{std::move(stream)});
    }
    stream->CloseAfterFlush();
    LogRefusal(peer);
  }

  void LogRefusal(const base::IPAddr& peer) {
    const std::int64_t now = clock.WallSeconds();
    // Old entries are purged only when the table is full. An address logged at second 100 stays
    // silent up to 159 and is logged again at 160. If all 1024 entries are younger than a minute,
    // a new address is not logged at all, which bounds both memory and log volume.
    if (refusalsLogged.size() >= kRefusalsTracked) {
      std::erase_if(refusalsLogged, [&](const auto& e) { return now - e.second >= 60; });
    }
    auto it = refusalsLogged.find(peer);
    if (it != refusalsLogged.end() && now - it->second < 60) return;
    if (it == refusalsLogged.end() && refusalsLogged.size() >= kRefusalsTracked) return;
    refusalsLogged[peer] = now;
    logging::speaker::Write(logging::speaker::Level::Info,
                            "Refused a connection from an address that is not an accepting peer",
                            {{"Key", peer.String()}, {"Topic", "Peer"}});
  }

  // Stop may come between a caller's look at `stopped` and its call: a stopped speaker has
  // forgotten its neighbours, which is no error.
  bool Stopped() {
    // Stop holds this mutex while it ends the sessions, so a caller arriving meanwhile waits and
    // then sees true.
    std::lock_guard lock(callMutex);
    return stopped;
  }
};

// The settings are written directly, without a post, because the thread starts only on the last
// line. The work guard must exist before that, or run() could find nothing to do and return at
// once.
Speaker::Speaker(Timing timing, std::function<std::uint32_t(std::uint32_t)> random)
    : impl_(std::make_unique<Impl>()) {
  impl_->local.timing = timing;
  if (random) {
    impl_->local.random = std::move(random);
  } else {
    // Used only on the serve loop.
    auto gen = std::make_shared<std::mt19937>(std::random_device{}());
    // Zero is handled apart because n - 1 would wrap to the largest value; n = 5 gives 0 to 4. The
    // generator is shared, so copies of the function continue one sequence.
    impl_->local.random = [gen](std::uint32_t n) {
      return n == 0 ? 0 : std::uniform_int_distribution<std::uint32_t>(0, n - 1)(*gen);
    };
  }
  impl_->local.hostname = HostName();
  impl_->work.emplace(impl_->io.get_executor());
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// The thread must be joined before its std::thread is destroyed, or the program terminates. Stop
// does that, and a repeated Stop does no harm.
Speaker::~Speaker() {
  (void)Stop();
}

base::Result<void> Speaker::Start(const StartConfig& cfg) {
  return impl_->Call<void>([&]() -> base::Result<void> {
    const base::IPAddr& id = cfg.routerId;
    if (!id.IsSet()) return base::Fail("invalid router-id format: {}", id.String());
    // Only a negative port passes. Listening is set up per neighbour, from its own listen address
    // and port.
    if (cfg.listenPort >= 0)
      return base::Fail("listening is not supported (port {})", cfg.listenPort);
    if (impl_->started) return base::Fail("bgp server has already started");
    impl_->local.as = cfg.as;
    impl_->local.bgpId = BgpIdentifier(id);
    impl_->local.endOfRibHeld = cfg.holdEndOfRib;
    impl_->started = true;
    logging::speaker::Write(
        logging::speaker::Level::Info, "Add BGP server",
        {{"AS", std::to_string(cfg.as)}, {"RouterId", id.String()}, {"Topic", "Config"}});
    return base::Ok();
  });
}

base::Result<std::vector<PeerRecord>> Speaker::Neighbors() {
  if (impl_->Stopped()) return std::vector<PeerRecord>{};
  auto records =
      impl_->Call<std::vector<PeerRecord>>([&]() -> base::Result<std::vector<PeerRecord>> {
        std::vector<PeerRecord> out;
        for (const auto& [_, s] : impl_->neighbors) out.push_back(s->Record());
        return out;
      });
  // Stop may have run between the first check and the call. Asking again turns that failure into
  // the empty answer and leaves other errors as they are.
  if (!records && impl_->Stopped()) return std::vector<PeerRecord>{};
  return records;
}

base::Result<std::optional<PeerRecord>> Speaker::Neighbor(const base::IPAddr& address) {
  using Found = std::optional<PeerRecord>;
  if (impl_->Stopped()) return Found{};
  auto record = impl_->Call<Found>([&]() -> base::Result<Found> {
    auto s = impl_->Find(address);
    // An unknown address is a success with an empty optional, the same answer a stopped speaker
    // gives.
    if (!s) return Found{};
    return Found{s->Record()};
  });
  if (!record && impl_->Stopped()) return Found{};
  return record;
}

base::Result<void> Speaker::AddNeighbor(const NeighborConfig& n) {
  return impl_->Call<void>([&]() -> base::Result<void> { return impl_->AddNeighbor(n); });
}

// Neighbours in `ensure` that already exist keep their present configuration. Nothing is rolled
// back: those added before a later failure, including a route that does not pass its check,
// remain.
base::Result<void> Speaker::AddPath(const Route& r, std::span<const NeighborConfig> ensure) {
  return impl_->Call<void>([&]() -> base::Result<void> {
    if (auto ok = impl_->Ready(); !ok) return ok;
    for (const auto& n : ensure) {
      if (impl_->neighbors.contains(n.address)) continue;
      if (auto added = impl_->AddNeighbor(n); !added) return added;
    }
    if (auto ok = CheckRoute(r); !ok) return ok;
    impl_->routes.Put(r);
    for (const auto& [_, s] : impl_->neighbors) s->Announce(r);
    return base::Ok();
  });
}

base::Result<void> Speaker::DeletePath(const wire::Prefix& p) {
  return impl_->Call<void>([&]() -> base::Result<void> {
    if (auto ok = impl_->Ready(); !ok) return ok;
    // Deleting a path that is not held is not an error: nothing was announced for it.
    if (!impl_->routes.Erase(p)) return base::Ok();
    for (const auto& [_, s] : impl_->neighbors) s->Withdraw(p);
    return base::Ok();
  });
}

// The neighbour stays in the maps after its session is shut down, so it is still listed and adding
// the same address again fails.
base::Result<void> Speaker::ShutdownNeighbor(const base::IPAddr& address) {
  return impl_->Call<void>([&]() -> base::Result<void> {
    if (auto ok = impl_->Ready(); !ok) return ok;
    auto s = impl_->Find(address);
    if (!s) return base::Fail("neighbor that has {} doesn't exist", address.String());
    s->Handle(event::ManualStop{wire::CeaseSubcode::AdministrativeShutdown});
    return base::Ok();
  });
}

// Posts without waiting, so it can be called from the serve loop as well. The arguments are
// captured by value because the caller may be gone when the closure runs. An unknown address is
// ignored.
void Speaker::ResetNeighbor(const base::IPAddr& address, wire::CeaseSubcode subcode) {
  asio::post(impl_->io, [impl = impl_.get(), address, subcode] {
    if (auto s = impl->Find(address)) s->Handle(event::AutomaticStop{subcode});
  });
}

// The callback is swapped on the loop that invokes it, so no lock is needed. On a stopped speaker
// the new one is discarded.
void Speaker::OnStateChange(std::function<void()> fn) {
  (void)impl_->Call<void>([&]() -> base::Result<void> {
    impl_->local.onStateChange = std::move(fn);
    return base::Ok();
  });
}

// The mutex is held until the sessions have been told to stop, so a new call either posted before
// this closure or finds `stopped` set. Must not be called on the serve loop, which would then wait
// for itself.
base::Result<void> Speaker::Stop() {
  {
    std::lock_guard lock(impl_->callMutex);
    if (impl_->stopped) return base::Ok();
    std::promise<void> done;
    auto finished = done.get_future();
    asio::post(impl_->io, [&] {
      for (auto& [_, s] : impl_->neighbors) {
        s->Handle(event::ManualStop{wire::CeaseSubcode::PeerDeconfigured});
      }
      impl_->neighbors.clear();
      impl_->listeners.clear();
      // The loop ends once the last queued NOTIFICATION is out or its grace time is over.
      impl_->work.reset();
      done.set_value();
    });
    finished.wait();
    impl_->stopped = true;
  }
  // Joined without the mutex, so other callers get their answer while the loop is still draining.
  if (impl_->thread.joinable()) impl_->thread.join();
  return base::Ok();
}

// Every session is closed, but only those that return families to keep appear in the result. The
// sessions stay in the map, where CancelRestart finds them.
base::Result<std::vector<RestartHandoff>> Speaker::PrepareRestart() {
  return impl_->Call<std::vector<RestartHandoff>>(
      [&]() -> base::Result<std::vector<RestartHandoff>> {
        std::vector<RestartHandoff> out;
        for (auto& [address, s] : impl_->neighbors) {
          if (auto kept = s->CloseForRestart()) out.push_back({address, std::move(*kept)});
        }
        return out;
      });
}

void Speaker::CancelRestart() {
  (void)impl_->Call<void>([&]() -> base::Result<void> {
    for (auto& [_, s] : impl_->neighbors) s->ReopenAfterRestart();
    return base::Ok();
  });
}

void Speaker::ReleaseEndOfRib() {
  (void)impl_->Call<void>([&]() -> base::Result<void> {
    if (!impl_->local.endOfRibHeld) return base::Ok();
    // Cleared before the sessions are called, as they share these settings by reference. It also
    // makes a second release do nothing.
    impl_->local.endOfRibHeld = false;
    for (auto& [_, s] : impl_->neighbors) s->SendHeldEndOfRib();
    return base::Ok();
  });
}

}  // namespace speaker
