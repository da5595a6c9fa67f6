/*
 * Runs the BFD sessions of a process on one loop thread that owns the sockets, timers and session
 * map. Public calls are posted to that thread and block for the answer, so the shared state needs
 * no lock. A datagram is decoded, matched to a session and fed to its state machine; the resulting
 * step, like that of an expired timer, goes through Apply, which sends, reports and arms the next
 * timer. Export empties the service into text and descriptors, and Resume rebuilds sessions from
 * them, each waiting to be claimed by a matching Add or dropped by RemoveUnclaimed.
 */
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
// The largest interval the packet's 32-bit microsecond fields can carry; Encode would wrap
// anything longer.
constexpr Micros kMaxInterval{0xffffffffLL};
constexpr int kDiscriminatorAttempts = 64;
// Datagrams that queued on a handed-over receiver while no process read it, read at once.
constexpr int kQueuedLimit = 1024;

std::string_view HopName(Hop h) {
  return h == Hop::Single ? "single-hop" : "multi-hop";
}

}  // namespace

// A local detection timeout counts as a path failure even when the remote's last state was
// AdminDown, so it is tested first. Otherwise an administrative shutdown is not a failure, and the
// remote's own diagnostic decides. With NeighborSignaledSessionDown locally and PathDown remotely
// the result is true; with None remotely it is false.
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

// Once the thread runs, everything here is touched on the loop thread, apart from the destructor's
// stopping of the loop.
struct Service::Impl {
  // Built by position in Add and Resume, so a change in the order of the fields must be matched
  // there. Entries live on the heap, which keeps references to them valid while the map changes.
  struct Entry {
    SessionParams params;
    Hop hop;
    Session session;
    Sender sender;
    asio::steady_timer timer;
    bool resumed = false;    // carried over from the previous process
    bool unclaimed = false;  // resumed, and no Add has asked for it yet
  };
  struct Receiver {
    Hop hop;
    bool ipv6;
    base::IPAddr local;  // unset: the wildcard
    asio::posix::stream_descriptor socket;
  };
  using ReceiverKey = std::pair<Hop, std::string>;

  // The io_context is declared first so that the sockets and timers below go before it.
  asio::io_context io;
  // Keeps io.run() from returning while no wait is pending, as in a service without sessions.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  ServiceOptions options;
  std::map<SessionId, std::unique_ptr<Entry>> sessions;
  // By hop kind and local address (the text of the family's wildcard when unset).
  std::map<ReceiverKey, std::unique_ptr<Receiver>> receivers;
  // The latest Down of each session while no handler is set (a service resumed before the
  // BGP side that acts on it exists); handed to the handler once it is set.
  std::map<SessionId, DownEvent> undelivered;
  // Shared by all receivers: each datagram is handled to the end before the next read overwrites
  // it.
  std::array<std::uint8_t, 512> buffer{};
  std::thread thread;

  // Runs `op` on the loop thread and waits for its result. Capturing locals by reference works
  // because the caller stays blocked until the value is set. Called from the loop thread itself it
  // would wait for a task that cannot start, so a down handler must not call the service's public
  // methods directly. T cannot be void, hence the bool results of some callers.
  template <class T>
  T Call(std::function<T()> op) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::post(io, [&] { done.set_value(op()); });
    return result.get();
  }

  // An unset address is spelled out per family, so the IPv4 and IPv6 wildcards get separate keys.
  static ReceiverKey KeyOf(Hop hop, bool ipv6, const base::IPAddr& local) {
    return {hop, local.IsSet() ? local.String() : (ipv6 ? "::" : "0.0.0.0")};
  }

  // Takes over the descriptor but does not start reading; the caller does that with WaitRead when
  // the sessions are ready. The key must be free: emplace would drop a duplicate and leave the
  // returned reference dangling.
  Receiver& AddReceiver(Hop hop, bool ipv6, const base::IPAddr& local, base::UniqueFd fd) {
    auto r = std::make_unique<Receiver>(
        Receiver{hop, ipv6, local, asio::posix::stream_descriptor(io, fd.release())});
    Receiver& ref = *r;
    receivers.emplace(KeyOf(hop, ipv6, local), std::move(r));
    return ref;
  }

  // Sessions with the same hop kind, family and local address share one receiver. It stays open
  // when they are removed, until Export or the end of the service.
  base::Result<void> EnsureReceiver(Hop hop, bool ipv6, const base::IPAddr& local) {
    if (receivers.contains(KeyOf(hop, ipv6, local))) return base::Ok();
    auto fd = OpenReceiver(ipv6, local, options.listen.For(hop));
    if (!fd) return base::Fail(fd.error());
    WaitRead(AddReceiver(hop, ipv6, local, std::move(*fd)));
    return base::Ok();
  }

  void ReadBurst(Receiver& r, int limit) {
    for (int i = 0; i < limit; ++i) {
      auto d = ReceiveDatagram(r.socket.native_handle(), buffer);
      // Any failed read ends the burst, including the usual case of an empty queue.
      if (!d) break;
      Handle(r.hop, *d);
    }
  }

  // The wait is good for one wake-up, so it is renewed after each burst. On an error the handler
  // returns before using `r`, which may be gone by then.
  void WaitRead(Receiver& r) {
    r.socket.async_wait(asio::posix::descriptor::wait_read,
                        [this, &r](boost::system::error_code ec) {
                          if (ec) return;
                          ReadBurst(r, kReadBurst);
                          WaitRead(r);
                        });
  }

  // The session a packet arriving on `hop`'s port belongs to: by Your Discriminator, else by
  // the addresses. A session that follows its peer may be found on the other kind too.
  Entry* Select(Hop hop, const Datagram& d, const ControlPacket& p) {
    // The peer address must match even when the discriminator does. A session of the other hop
    // kind is eligible only if it follows its peer and is not Up, so an established session stays
    // on its kind.
    auto fits = [&](const Entry& e) {
      if (!e.params.peer.Equal(d.source)) return false;
      return e.hop == hop || (e.params.followPeer && e.session.View().state != State::Up);
    };
    // A nonzero discriminator is decisive: if it names no fitting session the packet is dropped,
    // without a second try by address.
    if (p.yourDiscriminator != 0) {
      auto it = sessions.find(p.yourDiscriminator);
      if (it == sessions.end() || !fits(*it->second)) return nullptr;
      return Follow(*it->second, hop);
    }
    // Remembers the first session of the other kind while the search goes on, because one already
    // on this kind takes precedence wherever it stands in the map.
    Entry* other = nullptr;
    for (auto& [_, e] : sessions) {
      if (!fits(*e)) continue;
      // The local address separates sessions only when both sides are known; an unset one matches
      // any destination.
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
    // Keeps the rule that a peer has at most one session per hop kind, which Add and Conflict
    // enforce as well.
    for (const auto& [_, x] : sessions)
      if (x.get() != &e && x->hop == hop && x->params.peer.Equal(e.params.peer)) return nullptr;
    LOG_INFO("BFD session with {}: the peer speaks {}, the session follows it",
             e.params.peer.String(), HopName(hop));
    // From here on Send uses the other kind's remote port. The parameters change too, so an export
    // describes the session as it now runs.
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
    // This check comes after Select because the minimum belongs to the session. With minTtl 254, a
    // packet arriving with TTL 253 is dropped and one with 254 passes; 0 turns the check off.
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

  // The single way in which a step of the state machine takes effect, whether it came from a
  // packet, a timer or a new session. Arming comes last, so the timer follows the deadline the
  // step left behind.
  void Apply(Entry& e, const Step& step) {
    for (const auto& p : step.send) Send(e, Encode(p));
    if (step.transition) {
      const Transition& t = *step.transition;
      LOG_INFO("BFD {} session with {}: {} -> {} (diagnostic {}, remote {} with {})",
               HopName(e.hop), e.params.peer.String(), StateName(t.from), StateName(t.to),
               DiagnosticName(t.diagnostic), StateName(t.remoteState),
               DiagnosticName(t.remoteDiagnostic));
      // Only the loss of an established session is reported; a fall from Init to Down is just
      // logged.
      if (t.from == State::Up && t.to == State::Down) {
        const SessionId id = e.session.View().localDiscriminator;
        DownEvent down{id, e.params.peer, t.diagnostic, t.remoteState == State::AdminDown,
                       t.remoteDiagnostic};
        if (options.onDown) {
          options.onDown(down);
        } else {
          // A later Down of the same session replaces the earlier one.
          undelivered.insert_or_assign(id, down);
        }
      }
    }
    Arm(e);
  }

  // Replaces the session's pending wait with one for its next deadline, or cancels it when there
  // is none.
  void Arm(Entry& e) {
    TimePoint at = e.session.NextDeadline();
    if (at == TimePoint::max()) {
      e.timer.cancel();
      return;
    }
    // Setting a new expiry cancels the earlier wait, whose handler then gets an error and returns.
    e.timer.expires_at(at);
    // The handler captures the discriminator, not the entry: a wait that has already completed can
    // still run after the session is erased, and the lookup then finds nothing.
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
      // The default generator returns 0 to n - 1, here 0 to 0xfffffffe, so adding 1 gives 1 to
      // 0xffffffff. Zero is reserved in the packet for "not known yet".
      SessionId id = options.random(0xffffffffu) + 1;  // never 0
      if (!sessions.contains(id)) return id;
    }
    return base::Fail("no free BFD discriminator");
  }

  // The resumed session nobody has claimed yet that `sp` asks for again, if any.
  Entry* Unclaimed(const SessionParams& sp) {
    for (auto& [_, e] : sessions) {
      const SessionParams& p = e->params;
      if (!e->unclaimed || !p.peer.Equal(sp.peer) || p.followPeer != sp.followPeer) continue;
      // A following session may have moved to the kind its peer speaks.
      if (p.multihop == sp.multihop || sp.followPeer) return e.get();
    }
    return nullptr;
  }

  // Either claims a resumed session or creates a new one. Claiming comes first, since the resumed
  // session would otherwise fail the duplicate check below.
  base::Result<SessionId> Add(const SessionParams& sp) {
    if (Entry* r = Unclaimed(sp)) {
      const SessionParams& p = r->params;
      const SessionId id = r->session.View().localDiscriminator;
      // With equal settings the session goes on untouched under its old discriminator, so an
      // established one stays Up.
      if (p.local == sp.local && p.minTtl == sp.minTtl && p.minTx == sp.minTx &&
          p.minRx == sp.minRx && p.multiplier == sp.multiplier) {
        r->unclaimed = false;
        return id;
      }
      // Logged before Remove, which destroys the entry `p` refers to.
      LOG_INFO("BFD session with {} was resumed with other settings: it starts afresh",
               p.peer.String());
      (void)Remove(id);
    }
    if (!sp.peer.IsSet()) return base::Fail("BFD peer address is not set");
    bool ipv6 = sp.peer.Is6();
    if (sp.local.IsSet() && sp.local.Is6() != ipv6)
      return base::Fail("BFD local address {} is not of the family of {}", sp.local.String(),
                        sp.peer.String());
    // Refuses 0 as well as anything above 4294967295 us, the limits within which Encode keeps the
    // value intact.
    for (Micros v : {sp.minTx, sp.minRx})
      if (v.count() < 1 || v > kMaxInterval)
        return base::Fail("BFD interval {} us is outside 1 us to {} us", v.count(),
                          kMaxInterval.count());
    if (sp.multiplier == 0) return base::Fail("BFD multiplier is 0");
    Hop hop = sp.multihop ? Hop::Multi : Hop::Single;
    // The same peer may still have one single-hop and one multi-hop session side by side.
    for (const auto& [_, e] : sessions)
      if (e->hop == hop && e->params.peer.Equal(sp.peer))
        return base::Fail("a {} BFD session with {} exists", HopName(hop), sp.peer.String());
    auto id = NewDiscriminator();
    if (!id) return id;
    if (auto r = EnsureReceiver(hop, ipv6, sp.local); !r) return base::Fail(r.error());
    // A following session must hear its peer on both kinds' ports, or it could not notice that the
    // peer speaks the other one.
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
    // The entry goes into the map before its first step, because the timer handler looks it up
    // there.
    sessions.emplace(*id, std::move(e));
    // Nothing has arrived yet, so this first call gets the session going: it sends what is due and
    // arms the timer.
    Apply(ref, ref.session.Expire(Clock::now()));
    return *id;
  }

  base::Result<void> Remove(SessionId id) {
    auto it = sessions.find(id);
    if (it == sessions.end()) return base::Fail("no BFD session {}", id);
    Entry& e = *it->second;
    // Tells the peer that the session ends on purpose. It must precede the erase, which closes the
    // sending socket and cancels the timer.
    Send(e, Encode(e.session.AdminDown()));
    sessions.erase(it);
    return base::Ok();
  }

  std::size_t RemoveUnclaimed() {
    // The ids are collected first because Remove erases from the map being walked.
    std::vector<SessionId> ids;
    for (const auto& [id, e] : sessions)
      if (e->unclaimed) ids.push_back(id);
    for (SessionId id : ids) {
      LOG_INFO("BFD session with {} was resumed but is no longer configured: removed",
               sessions.at(id)->params.peer.String());
      (void)Remove(id);
    }
    return ids.size();
  }

  // Leaves the service without sessions or receivers: ownership of every descriptor passes to the
  // returned Handover, while the text refers to each by number.
  Handover Export() {
    // One reading serves both the saved timestamp and each session's saved state, so the next
    // process can measure all of them from the same moment.
    const TimePoint now = Clock::now();
    HandoverState st;
    st.savedAtNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    Handover out;
    for (auto& [_, r] : receivers) {
      // Cancels the pending wait: its handler sees an error and touches nothing.
      int fd = r->socket.release();
      st.receivers.push_back(ReceiverRecord{r->hop, r->ipv6, r->local, fd});
      out.descriptors.emplace_back(fd);
    }
    for (auto& [id, e] : sessions) {
      // The last packet goes out now, so the remote's detection timer starts here and the
      // next process has all of it, however far the schedule had come.
      if (auto last = e->session.TransmitNow(now)) Send(*e, Encode(*last));
      // Released after the last packet, which still needs this socket.
      int fd = e->sender.fd.release();
      st.sessions.push_back(
          SessionRecord{id, e->params, e->hop, fd, e->sender.sourcePort, e->session.Save(now)});
      out.descriptors.emplace_back(fd);
    }
    sessions.clear();
    receivers.clear();
    out.state = FormatHandover(st);
    LOG_INFO("BFD handed over {} sessions and {} receivers", st.sessions.size(),
             st.receivers.size());
    return out;
  }

  // Why `s` cannot go on beside the sessions resumed so far; empty when it can.
  std::string Conflict(const SessionRecord& s) const {
    if (sessions.contains(s.id)) return fmt::format("discriminator {} is taken", s.id);
    for (const auto& [_, e] : sessions)
      if (e->hop == s.hop && e->params.peer.Equal(s.params.peer))
        return fmt::format("a {} session with {} exists", HopName(s.hop), s.params.peer.String());
    return {};
  }

  // Rebuilds in a fixed order: receivers, then sessions, then queued packets, then timers. It runs
  // as one task on the loop, so no read or timer handler can interrupt it halfway. A refused
  // record is logged and skipped without stopping the others.
  void Resume(Handover from) {
    std::map<int, base::UniqueFd> fds;
    // Keyed by number, as the text names them. Whatever is not taken out is closed when this map
    // goes, also on an early return.
    for (auto& fd : from.descriptors)
      if (fd) fds.emplace(fd.get(), std::move(fd));
    // Moves a descriptor out, so a number named twice yields it once and an empty one after that.
    auto take = [&](int n) {
      base::UniqueFd fd;
      if (auto it = fds.find(n); it != fds.end()) {
        fd = std::move(it->second);
        fds.erase(it);
      }
      return fd;
    };
    auto parsed = ParseHandover(from.state);
    if (!parsed) {
      LOG_WARNING("BFD sessions start afresh: the handover is refused: {}", parsed.error());
      return;
    }
    for (const auto& why : parsed->skipped)
      LOG_WARNING("BFD handover {}: left out, the session starts afresh", why);

    // These receivers are not read yet: their queued packets would find no session and be
    // discarded.
    std::vector<Receiver*> adopted;
    for (const ReceiverRecord& r : parsed->state.receivers) {
      const ReceiverKey key = KeyOf(r.hop, r.ipv6, r.local);
      if (receivers.contains(key)) {
        LOG_WARNING("BFD handover: a second {} receiver on {} is left out", HopName(r.hop),
                    key.second);
        continue;
      }
      auto fd = AdoptReceiver(take(r.fd), r.ipv6, r.local, options.listen.For(r.hop));
      if (!fd) {
        LOG_WARNING("BFD handover: the {} receiver on {} is refused: {}", HopName(r.hop),
                    key.second, fd.error());
        continue;
      }
      adopted.push_back(&AddReceiver(r.hop, r.ipv6, r.local, std::move(*fd)));
    }

    // steady_clock is CLOCK_MONOTONIC, one clock for the processes before and after an exec.
    auto sinceExport = [&] {
      return std::chrono::duration_cast<Micros>(Clock::now().time_since_epoch() -
                                                std::chrono::nanoseconds(parsed->state.savedAtNs));
    };
    // Taken once, so that all sessions are restored against the same moment. An export at 5.000 s
    // resumed at 5.250 s gives an elapsed time of 250000 us.
    const TimePoint now = Clock::now();
    const Micros elapsed = sinceExport();
    std::vector<Entry*> resumed;
    for (const SessionRecord& s : parsed->state.sessions) {
      const std::string peer = s.params.peer.String();
      // Checked before the socket is taken, so a refused session's descriptor stays in `fds` and
      // is closed at the end.
      if (auto why = Conflict(s); !why.empty()) {
        LOG_WARNING("BFD handover: the session with {} is refused: {}", peer, why);
        continue;
      }
      const bool ipv6 = s.params.peer.Is6();
      auto sender = AdoptSender(take(s.fd), ipv6, s.params.local, s.sourcePort);
      if (!sender) {
        LOG_WARNING("BFD handover: the session with {} is refused: {}", peer, sender.error());
        continue;
      }
      const Hop other = s.hop == Hop::Single ? Hop::Multi : Hop::Single;
      // Finds the adopted receiver, or opens a new one if it was missing or refused, so losing a
      // receiver need not cost the session.
      auto rx = EnsureReceiver(s.hop, ipv6, s.params.local);
      if (rx && s.params.followPeer) rx = EnsureReceiver(other, ipv6, s.params.local);
      if (!rx) {
        LOG_WARNING("BFD handover: the session with {} is refused: {}", peer, rx.error());
        continue;
      }
      SessionConfig cfg{s.id, s.params.minTx, s.params.minRx, s.params.multiplier};
      // The last two values mark the entry as resumed and unclaimed, open to a matching Add.
      auto e = std::make_unique<Entry>(
          Entry{s.params, s.hop, Session::Restore(cfg, options.random, s.state, elapsed, now),
                std::move(*sender), asio::steady_timer(io), true, true});
      LOG_INFO("BFD {} session with {} resumed {} (discriminators {}/{})", HopName(s.hop), peer,
               StateName(s.state.vars.state), s.id, s.state.vars.remoteDiscriminator);
      resumed.push_back(e.get());
      sessions.emplace(s.id, std::move(e));
    }
    // What the remotes sent meanwhile counts before the timers do; then every session speaks.
    for (Receiver* r : adopted) {
      // The limit is far above the normal burst because packets may have piled up during the
      // restart, and they should count before a detection timer is judged.
      ReadBurst(*r, kQueuedLimit);
      WaitRead(*r);
    }
    for (Entry* e : resumed) Apply(*e, e->session.Expire(Clock::now()));
    LOG_INFO("BFD resumed {} of {} sessions, {} us after their export", resumed.size(),
             parsed->state.sessions.size(), sinceExport().count());
    if (!fds.empty())
      LOG_WARNING("BFD handover: {} descriptors it did not name are closed", fds.size());
  }

  // Events held back so far are delivered at once, in order of discriminator rather than time. The
  // map is emptied before the calls, so each is delivered once. An empty handler makes Apply hold
  // events back again.
  void SetDownHandler(DownHandler handler) {
    options.onDown = std::move(handler);
    if (!options.onDown) return;
    auto events = std::exchange(undelivered, {});
    for (const auto& [_, down] : events) options.onDown(down);
  }

  static SessionSnapshot SnapshotOf(SessionId id, const Entry& e) {
    return SessionSnapshot{id, e.params, e.sender.sourcePort, e.session.View(), e.resumed};
  }
};

Service::Service(ServiceOptions options) : impl_(std::make_unique<Impl>()) {
  if (!options.random) {
    // Used only on the loop thread.
    auto gen = std::make_shared<std::mt19937>(std::random_device{}());
    options.random = [gen](std::uint32_t n) {
      // The test for 0 is needed because n - 1 would wrap to 0xffffffff.
      return n == 0 ? 0 : std::uniform_int_distribution<std::uint32_t>(0, n - 1)(*gen);
    };
  }
  impl_->options = std::move(options);
  // The guard must exist before the thread starts, or run() could find no work and return, leaving
  // later calls waiting forever.
  impl_->work.emplace(impl_->io.get_executor());
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// The delegated constructor has already started the loop. Waiting for Resume here means the first
// Add can already find the resumed sessions.
Service::Service(ServiceOptions options, Handover from) : Service(std::move(options)) {
  impl_->Call<bool>([&] {
    impl_->Resume(std::move(from));
    return true;
  });
}

// Pending handlers are abandoned, and peers get no AdminDown packet as they do from Remove. The
// join comes before the members are destroyed, since the thread still uses them.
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

std::size_t Service::RemoveUnclaimed() {
  return impl_->Call<std::size_t>([&] { return impl_->RemoveUnclaimed(); });
}

// The handler runs on the loop thread. Events held back are delivered before this call returns.
void Service::OnDown(DownHandler handler) {
  impl_->Call<bool>([&] {
    impl_->SetDownHandler(std::move(handler));
    return true;
  });
}

Handover Service::Export() {
  return impl_->Call<Handover>([&] { return impl_->Export(); });
}

// The copies are made in one task on the loop, so they show all sessions at one point between
// steps, in order of discriminator.
std::vector<SessionSnapshot> Service::Snapshots() {
  return impl_->Call<std::vector<SessionSnapshot>>([&] {
    std::vector<SessionSnapshot> out;
    for (const auto& [id, e] : impl_->sessions) out.push_back(Impl::SnapshotOf(id, *e));
    return out;
  });
}

std::optional<SessionSnapshot> Service::Snapshot(SessionId id) {
  // The return type is spelled out because the two returns have different types, nullopt and a
  // snapshot.
  return impl_->Call<std::optional<SessionSnapshot>>([&]() -> std::optional<SessionSnapshot> {
    auto it = impl_->sessions.find(id);
    if (it == impl_->sessions.end()) return std::nullopt;
    return Impl::SnapshotOf(id, *it->second);
  });
}

}  // namespace bfd
