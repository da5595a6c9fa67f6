#include "bfd/service.h"

#include <array>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <utility>  // before Boost 1.74, which uses std::exchange without including it

#include <boost/asio.hpp>

#include "logging/logging.h"

namespace bfd {

namespace asio = boost::asio;

namespace {

// Datagrams read per wake-up of a receiver before the loop serves the timers again.
constexpr int kReadBurst = 64;
constexpr Micros kMaxInterval{0xffffffffLL};
constexpr int kDiscriminatorAttempts = 64;

std::string_view HopName(Hop h) {
  return h == Hop::Single ? "single-hop" : "multi-hop";
}

}  // namespace

bool DownEvent::PathFailure() const {
  if (diagnostic == Diagnostic::ControlDetectionTimeExpired) return true;
  if (adminDown) return false;
  switch (remoteDiagnostic) {
    case Diagnostic::ControlDetectionTimeExpired:
    case Diagnostic::EchoFunctionFailed:
    case Diagnostic::ForwardingPlaneReset:
    case Diagnostic::PathDown:
    case Diagnostic::ConcatenatedPathDown:
    case Diagnostic::ReverseConcatenatedPathDown:
      return true;
    default:
      return false;
  }
}

struct Service::Impl {
  struct Entry {
    SessionParams params;
    Hop hop;
    Session session;
    Sender sender;
    asio::steady_timer timer;
  };
  struct Receiver {
    Hop hop;
    asio::posix::stream_descriptor socket;
  };

  // The io_context is declared first so that the sockets and timers below go before it.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  ServiceOptions options;
  std::map<SessionId, std::unique_ptr<Entry>> sessions;
  // By hop kind and local address (the text of the family's wildcard when unset).
  std::map<std::pair<Hop, std::string>, std::unique_ptr<Receiver>> receivers;
  std::array<std::uint8_t, 512> buffer{};
  std::thread thread;

  template <class T>
  T Call(std::function<T()> op) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::post(io, [&] { done.set_value(op()); });
    return result.get();
  }

  base::Result<void> EnsureReceiver(Hop hop, bool ipv6, const base::IPAddr& local) {
    auto key = std::pair(hop, local.IsSet() ? local.String() : (ipv6 ? "::" : "0.0.0.0"));
    if (receivers.contains(key)) return base::Ok();
    auto fd = OpenReceiver(ipv6, local, options.listen.For(hop));
    if (!fd) return base::Fail(fd.error());
    auto r = std::make_unique<Receiver>(
        Receiver{hop, asio::posix::stream_descriptor(io, fd->release())});
    WaitRead(*r);
    receivers.emplace(key, std::move(r));
    return base::Ok();
  }

  void WaitRead(Receiver& r) {
    r.socket.async_wait(asio::posix::descriptor::wait_read,
                        [this, &r](boost::system::error_code ec) {
                          if (ec) return;
                          for (int i = 0; i < kReadBurst; ++i) {
                            auto d = ReceiveDatagram(r.socket.native_handle(), buffer);
                            if (!d) break;
                            Handle(r.hop, *d);
                          }
                          WaitRead(r);
                        });
  }

  // The session a packet arriving on `hop`'s port belongs to: by Your Discriminator, else by
  // the addresses. A session that follows its peer may be found on the other kind too.
  Entry* Select(Hop hop, const Datagram& d, const ControlPacket& p) {
    auto fits = [&](const Entry& e) {
      if (!e.params.peer.Equal(d.source)) return false;
      return e.hop == hop || (e.params.followPeer && e.session.View().state != State::Up);
    };
    if (p.yourDiscriminator != 0) {
      auto it = sessions.find(p.yourDiscriminator);
      if (it == sessions.end() || !fits(*it->second)) return nullptr;
      return Follow(*it->second, hop);
    }
    Entry* other = nullptr;
    for (auto& [_, e] : sessions) {
      if (!fits(*e)) continue;
      if (e->params.local.IsSet() && d.destination.IsSet() && !e->params.local.Equal(d.destination))
        continue;
      if (e->hop == hop) return e.get();
      if (!other) other = e.get();
    }
    return other ? Follow(*other, hop) : nullptr;
  }

  // Moves a following session to the kind its peer speaks; nullptr when another session of
  // that peer holds it.
  Entry* Follow(Entry& e, Hop hop) {
    if (e.hop == hop) return &e;
    for (const auto& [_, x] : sessions)
      if (x.get() != &e && x->hop == hop && x->params.peer.Equal(e.params.peer)) return nullptr;
    LOG_INFO("BFD session with {}: the peer speaks {}, the session follows it",
             e.params.peer.String(), HopName(hop));
    e.hop = hop;
    e.params.multihop = hop == Hop::Multi;
    return &e;
  }

  void Handle(Hop hop, const Datagram& d) {
    auto p = Decode(d.payload);
    if (!p) {
      VLOG(1, "BFD packet from {} discarded: {}", d.source.String(), PacketErrorText(p.error()));
      return;
    }
    // RFC 5881 5: only a packet that crossed no router can come from a single-hop neighbour.
    if (hop == Hop::Single && d.ttl != kSendTtl) {
      VLOG(1, "BFD packet from {} discarded: TTL {} is not {}", d.source.String(), d.ttl, kSendTtl);
      return;
    }
    Entry* e = Select(hop, d, *p);
    if (e == nullptr) {
      VLOG(1, "BFD packet from {} discarded: no session for discriminator {}", d.source.String(),
           p->yourDiscriminator);
      return;
    }
    if (hop == Hop::Multi && e->params.minTtl > 0 && d.ttl < e->params.minTtl) {
      VLOG(1, "BFD packet from {} discarded: TTL {} is below {}", d.source.String(), d.ttl,
           e->params.minTtl);
      return;
    }
    Apply(*e, e->session.Receive(*p, Clock::now()));
  }

  void Send(Entry& e, std::span<const std::uint8_t> bytes) {
    // A lost packet is what BFD is built to survive; the next one follows on schedule.
    auto sent = SendDatagram(e.sender.fd.get(), e.params.peer, options.remote.For(e.hop), bytes);
    if (!sent) VLOG(1, "BFD packet not sent: {}", sent.error());
  }

  void Apply(Entry& e, const Step& step) {
    for (const auto& p : step.send) Send(e, Encode(p));
    if (step.transition) {
      const Transition& t = *step.transition;
      LOG_INFO("BFD {} session with {}: {} -> {} (diagnostic {}, remote {} with {})",
               HopName(e.hop), e.params.peer.String(), StateName(t.from), StateName(t.to),
               DiagnosticName(t.diagnostic), StateName(t.remoteState),
               DiagnosticName(t.remoteDiagnostic));
      if (t.from == State::Up && t.to == State::Down && options.onDown) {
        options.onDown(DownEvent{e.session.View().localDiscriminator, e.params.peer, t.diagnostic,
                                 t.remoteState == State::AdminDown, t.remoteDiagnostic});
      }
    }
    Arm(e);
  }

  void Arm(Entry& e) {
    TimePoint at = e.session.NextDeadline();
    if (at == TimePoint::max()) {
      e.timer.cancel();
      return;
    }
    e.timer.expires_at(at);
    SessionId id = e.session.View().localDiscriminator;
    e.timer.async_wait([this, id](boost::system::error_code ec) {
      if (ec) return;
      auto it = sessions.find(id);
      if (it == sessions.end()) return;
      Apply(*it->second, it->second->session.Expire(Clock::now()));
    });
  }

  base::Result<SessionId> NewDiscriminator() {
    for (int i = 0; i < kDiscriminatorAttempts; ++i) {
      SessionId id = options.random(0xffffffffu) + 1;  // never 0
      if (!sessions.contains(id)) return id;
    }
    return base::Fail("no free BFD discriminator");
  }

  base::Result<SessionId> Add(const SessionParams& sp) {
    if (!sp.peer.IsSet()) return base::Fail("BFD peer address is not set");
    bool ipv6 = sp.peer.Is6();
    if (sp.local.IsSet() && sp.local.Is6() != ipv6)
      return base::Fail("BFD local address {} is not of the family of {}", sp.local.String(),
                        sp.peer.String());
    for (Micros v : {sp.minTx, sp.minRx})
      if (v.count() < 1 || v > kMaxInterval)
        return base::Fail("BFD interval {} us is outside 1 us to {} us", v.count(),
                          kMaxInterval.count());
    if (sp.multiplier == 0) return base::Fail("BFD multiplier is 0");
    Hop hop = sp.multihop ? Hop::Multi : Hop::Single;
    for (const auto& [_, e] : sessions)
      if (e->hop == hop && e->params.peer.Equal(sp.peer))
        return base::Fail("a {} BFD session with {} exists", HopName(hop), sp.peer.String());
    auto id = NewDiscriminator();
    if (!id) return id;
    if (auto r = EnsureReceiver(hop, ipv6, sp.local); !r) return base::Fail(r.error());
    if (sp.followPeer) {
      const Hop other = hop == Hop::Single ? Hop::Multi : Hop::Single;
      if (auto r = EnsureReceiver(other, ipv6, sp.local); !r) return base::Fail(r.error());
    }
    auto sender = OpenSender(ipv6, sp.local, options.random);
    if (!sender) return base::Fail(sender.error());
    SessionConfig cfg{*id, sp.minTx, sp.minRx, sp.multiplier};
    auto e = std::make_unique<Entry>(Entry{sp, hop, Session(cfg, options.random, Clock::now()),
                                           std::move(*sender), asio::steady_timer(io)});
    Entry& ref = *e;
    sessions.emplace(*id, std::move(e));
    Apply(ref, ref.session.Expire(Clock::now()));
    return *id;
  }

  base::Result<void> Remove(SessionId id) {
    auto it = sessions.find(id);
    if (it == sessions.end()) return base::Fail("no BFD session {}", id);
    Entry& e = *it->second;
    Send(e, Encode(e.session.AdminDown()));
    sessions.erase(it);
    return base::Ok();
  }

  static SessionSnapshot SnapshotOf(SessionId id, const Entry& e) {
    return SessionSnapshot{id, e.params, e.sender.sourcePort, e.session.View()};
  }
};

Service::Service(ServiceOptions options) : impl_(std::make_unique<Impl>()) {
  if (!options.random) {
    // Used only on the loop thread.
    auto gen = std::make_shared<std::mt19937>(std::random_device{}());
    options.random = [gen](std::uint32_t n) {
      return n == 0 ? 0 : std::uniform_int_distribution<std::uint32_t>(0, n - 1)(*gen);
    };
  }
  impl_->options = std::move(options);
  impl_->work.emplace(impl_->io.get_executor());
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

Service::~Service() {
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
}

base::Result<SessionId> Service::Add(const SessionParams& params) {
  return impl_->Call<base::Result<SessionId>>([&] { return impl_->Add(params); });
}

base::Result<void> Service::Remove(SessionId id) {
  return impl_->Call<base::Result<void>>([&] { return impl_->Remove(id); });
}

std::vector<SessionSnapshot> Service::Snapshots() {
  return impl_->Call<std::vector<SessionSnapshot>>([&] {
    std::vector<SessionSnapshot> out;
    for (const auto& [id, e] : impl_->sessions) out.push_back(Impl::SnapshotOf(id, *e));
    return out;
  });
}

std::optional<SessionSnapshot> Service::Snapshot(SessionId id) {
  return impl_->Call<std::optional<SessionSnapshot>>([&]() -> std::optional<SessionSnapshot> {
    auto it = impl_->sessions.find(id);
    if (it == impl_->sessions.end()) return std::nullopt;
    return Impl::SnapshotOf(id, *it->second);
  });
}

}  // namespace bfd
