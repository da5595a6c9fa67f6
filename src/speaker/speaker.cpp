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
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

}  // namespace

struct Speaker::Impl {
  asio::io_context io;
  AsioClock clock{io};
  AsioTransport transport{io};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::mutex callMutex;  // orders Stop against the calls of other threads
  bool stopped = false;  // under callMutex

  // Serve-loop state.
  bool started = false;
  LocalSettings local;
  RouteTable routes;
  std::map<std::string, std::shared_ptr<Session>> neighbors;  // by address text form

  // Runs `op` on the serve loop and waits for its result.
  template <class T>
  base::Result<T> Call(std::function<base::Result<T>()> op) {
    std::lock_guard lock(callMutex);
    if (stopped) return base::Fail("bgp server has been stopped");
    std::promise<base::Result<T>> done;
    auto result = done.get_future();
    asio::post(io, [&] { done.set_value(op()); });
    return result.get();
  }

  base::Result<void> Ready() const {
    if (!started || local.as == 0) return base::Fail("bgp server hasn't started yet");
    return base::Ok();
  }

  std::shared_ptr<Session> Find(const std::string& address) {
    base::IPAddr a = base::ParseIP(address);
    if (!a.IsSet()) return nullptr;
    auto it = neighbors.find(a.String());
    return it == neighbors.end() ? nullptr : it->second;
  }
};

Speaker::Speaker(Timing timing, std::function<std::uint32_t(std::uint32_t)> random)
    : impl_(std::make_unique<Impl>()) {
  impl_->local.timing = timing;
  if (random) {
    impl_->local.random = std::move(random);
  } else {
    // Used only on the serve loop.
    auto gen = std::make_shared<std::mt19937>(std::random_device{}());
    impl_->local.random = [gen](std::uint32_t n) {
      return n == 0 ? 0 : std::uniform_int_distribution<std::uint32_t>(0, n - 1)(*gen);
    };
  }
  impl_->local.hostname = HostName();
  impl_->work.emplace(impl_->io.get_executor());
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

Speaker::~Speaker() {
  (void)Stop();
}

base::Result<void> Speaker::Start(const StartConfig& cfg) {
  return impl_->Call<void>([&]() -> base::Result<void> {
    base::IPAddr id = base::ParseIP(cfg.routerId);
    if (!id.IsSet()) return base::Fail("invalid router-id format: {}", cfg.routerId);
    if (cfg.listenPort >= 0)
      return base::Fail("listening is not supported (port {})", cfg.listenPort);
    if (impl_->started) return base::Fail("bgp server has already started");
    impl_->local.as = cfg.as;
    impl_->local.bgpId = BgpIdentifier(id);
    impl_->started = true;
    logging::speaker::Write(
        logging::speaker::Level::Info, "Add BGP server",
        {{"AS", std::to_string(cfg.as)}, {"RouterId", id.String()}, {"Topic", "Config"}});
    return base::Ok();
  });
}

base::Result<void> Speaker::ListNeighbors(const std::function<void(const PeerRecord&)>& fn) {
  {
    // A stopped speaker has forgotten its neighbours: it lists none, and that is no error.
    std::lock_guard lock(impl_->callMutex);
    if (impl_->stopped) return base::Ok();
  }
  auto records =
      impl_->Call<std::vector<PeerRecord>>([&]() -> base::Result<std::vector<PeerRecord>> {
        std::vector<PeerRecord> out;
        for (const auto& [_, s] : impl_->neighbors) out.push_back(s->Record());
        return out;
      });
  if (!records) {
    // Stop may have come between the check above and the call: still no error.
    std::lock_guard lock(impl_->callMutex);
    if (impl_->stopped) return base::Ok();
    return base::Fail(records.error());
  }
  for (const auto& r : *records) fn(r);
  return base::Ok();
}

base::Result<void> Speaker::AddNeighbor(const NeighborConfig& n) {
  return impl_->Call<void>([&]() -> base::Result<void> {
    if (auto ok = impl_->Ready(); !ok) return ok;
    base::IPAddr a = base::ParseIP(n.address);
    if (!a.IsSet()) return base::Fail("invalid neighbor address: {}", n.address);
    if (impl_->neighbors.contains(a.String())) {
      return base::Fail("can't overwrite the existing peer: {}", n.address);
    }
    if (n.peerAs == 0) return base::Fail("invalid peer AS 0 for neighbor {}", n.address);
    auto s = std::make_shared<Session>(impl_->clock, impl_->transport, impl_->local, impl_->routes,
                                       n, a);
    impl_->neighbors.emplace(a.String(), s);
    logging::speaker::Write(logging::speaker::Level::Info, "Add a peer configuration",
                            {{"Key", n.address}, {"Topic", "Peer"}});
    s->Handle(event::ManualStart{});
    return base::Ok();
  });
}

base::Result<void> Speaker::AddPath(const Path& p) {
  return impl_->Call<void>([&]() -> base::Result<void> {
    if (auto ok = impl_->Ready(); !ok) return ok;
    auto r = RouteFromPath(p);
    if (!r) return base::Fail(r.error());
    if (r->communities.size() > kMaxCommunities) {
      return base::Fail("too many communities: {} (at most {} fit an UPDATE)",
                        r->communities.size(), kMaxCommunities);
    }
    impl_->routes.Put(*r);
    for (const auto& [_, s] : impl_->neighbors) s->Announce(*r);
    return base::Ok();
  });
}

base::Result<void> Speaker::DeletePath(const Path& p) {
  return impl_->Call<void>([&]() -> base::Result<void> {
    if (auto ok = impl_->Ready(); !ok) return ok;
    auto r = RouteFromPath(p);
    if (!r) return base::Fail(r.error());
    // Deleting a path that is not held is not an error: nothing was announced for it.
    if (!impl_->routes.Erase(r->prefix)) return base::Ok();
    for (const auto& [_, s] : impl_->neighbors) s->Withdraw(r->prefix);
    return base::Ok();
  });
}

base::Result<void> Speaker::ShutdownNeighbor(const std::string& address) {
  return impl_->Call<void>([&]() -> base::Result<void> {
    if (auto ok = impl_->Ready(); !ok) return ok;
    auto s = impl_->Find(address);
    if (!s) return base::Fail("neighbor that has {} doesn't exist", address);
    s->Handle(event::ManualStop{wire::CeaseSubcode::AdministrativeShutdown});
    return base::Ok();
  });
}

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
      // The loop ends once the last queued NOTIFICATION is out or its grace time is over.
      impl_->work.reset();
      done.set_value();
    });
    finished.wait();
    impl_->stopped = true;
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  return base::Ok();
}

}  // namespace speaker
